// Conversation operations of the messaging engine: the list, new chats, rename and photo, hiding,
// the expiry sweep, attachments and the nearby mesh attachment.

#include "data/local/app_database.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_bundle.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/size_label.h"
#include "velmor/crypto/media_cipher.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/username.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/nearby_discovery.h"
#include "velmor/platform/files.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <cmath>

namespace velmor {

namespace {

const QString kNotSignedIn = QStringLiteral("not signed in");
constexpr qint64 kMaxConversationPhotoBytes = 2097152;

OrderedJson peerObject(const OrderedJson& entry) {
    if (entry.contains("peer") && entry["peer"].is_object()) return entry["peer"];
    return OrderedJson();
}

QCoro::Task<void> dropFailure(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

}  // namespace

QCoro::Task<void> MessagingController::refreshConversations() {
    QPointer<MessagingController> self(this);
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) co_return;
    std::exception_ptr failure;
    try {
        auto listing = m_scope.apiClient().listConversations(*session);
        const std::vector<OrderedJson> entries = co_await listing;
        // The engine may have gone (sign-out, the scope disposed) while the service answered.
        if (!self) co_return;
        AppDatabase& db = m_scope.database();
        for (const OrderedJson& entry : entries) {
            if (!entry.is_object()) continue;
            const std::optional<QString> id = jsonString(entry, "id");
            const std::optional<QString> type = jsonString(entry, "type");
            if (!id || !type) continue;
            const OrderedJson peer = peerObject(entry);
            LocalConversationsCompanion c = LocalConversationsCompanion::insert(*id, *type);
            std::optional<QString> title = jsonString(entry, "title");
            if (!title && peer.is_object()) title = jsonString(peer, "display_name");
            c.title = title;
            c.peerUsername = peer.is_object() ? jsonString(peer, "username") : std::nullopt;
            c.peerUserId = peer.is_object() ? jsonString(peer, "id") : std::nullopt;
            auto writing = db.localConversations.insertOnConflictUpdate(c);
            co_await writing;
            if (!self) co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        if (self) publish(m_state.copyWith(std::nullopt, true));
        co_return;
    }
    bool unauthorized = false;
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        unauthorized = e.statusCode() == 401;
    } catch (...) {
    }
    if (unauthorized) {
        auto signingOut = m_scope.session().signOut();
        co_await signingOut;
        co_return;
    }
    if (self) publish(m_state.copyWith(failureText(failure)));
}

QCoro::Task<QString> MessagingController::startDm(QString username) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    ApiClient& api = m_scope.apiClient();
    AppDatabase& db = m_scope.database();
    std::shared_ptr<crypto::CryptoEngine> engine = m_scope.cryptoEngine().state();

    auto checking = assertNotBlocked(username, std::nullopt);
    co_await checking;
    auto creating = api.createDm(*session, VelmorUsername::normalize(username));
    const OrderedJson answer = co_await creating;
    const std::optional<QString> id = jsonString(answer, "id");
    if (!id || id->isEmpty()) throw FormatError(QStringLiteral("unexpected answer: \"id\" is missing"));
    const OrderedJson peer = peerObject(answer);
    const std::optional<QString> peerId = peer.is_object() ? jsonString(peer, "id") : std::nullopt;
    const QString peerUsername = (peer.is_object() ? jsonString(peer, "username") : std::nullopt).value_or(username);
    const std::optional<QString> displayName = peer.is_object() ? jsonString(peer, "display_name") : std::nullopt;

    auto checkingPeer = assertNotBlocked(peerUsername, peerId);
    co_await checkingPeer;

    LocalConversationsCompanion c = LocalConversationsCompanion::insert(*id, QStringLiteral("dm"));
    c.title = displayName;
    c.peerUsername = std::optional<QString>(peerUsername);
    c.peerUserId = peerId;
    c.transportHint = QStringLiteral("cloud");
    auto writing = db.localConversations.insertOnConflictUpdate(c);
    co_await writing;

    if (peerId && !peerId->isEmpty()) {
        auto readingContact = db.localContacts.selectByKey(*peerId);
        const std::optional<LocalContact> contact = co_await readingContact;
        if (contact) {
            LocalContactsCompanion change;
            change.username = VelmorUsername::normalize(peerUsername);
            const QString trimmed = displayName.value_or(QString()).trimmed();
            change.displayName = trimmed.isEmpty() ? contact->displayName : trimmed;
            auto updating = db.localContacts.update(LocalContactsTable::userId.eq(*peerId), change);
            co_await updating;
        }
    }

    try {
        auto fetching = api.fetchPrekeyBundle(*session, peerUsername);
        const OrderedJson bundle = co_await fetching;
        auto building = engine->ensureSessionFromBundle(bundleFromJson(bundle));
        co_await building;
    } catch (...) {
        // The first send tries again.
    }
    const QString result = *id;
    co_return result;
}

namespace {

QStringList normalisedMembers(const QStringList& usernames) {
    QStringList out;
    for (const QString& u : usernames) out << VelmorUsername::normalize(u);
    return out;
}

}  // namespace

QCoro::Task<QString> MessagingController::startGroup(QStringList memberUsernames, QString title) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    auto creating = m_scope.apiClient().createGroup(*session, normalisedMembers(memberUsernames), title);
    const OrderedJson answer = co_await creating;
    auto keeping = keepNewGroupLike(*session, answer, QStringLiteral("group"), title);
    const QString id = co_await keeping;
    co_return id;
}

QCoro::Task<QString> MessagingController::startChannel(QStringList memberUsernames, QString title) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    auto creating = m_scope.apiClient().createChannel(*session, normalisedMembers(memberUsernames), title);
    const OrderedJson answer = co_await creating;
    auto keeping = keepNewGroupLike(*session, answer, QStringLiteral("channel"), title);
    const QString id = co_await keeping;
    co_return id;
}

// The row of a group or channel the service just made, and its own sender key handed to the members.
QCoro::Task<QString> MessagingController::keepNewGroupLike(Session session, OrderedJson answer, QString type,
                                                           QString title) {
    const std::optional<QString> id = jsonString(answer, "id");
    if (!id || id->isEmpty()) throw FormatError(QStringLiteral("unexpected answer: \"id\" is missing"));
    LocalConversationsCompanion c = LocalConversationsCompanion::insert(*id, type);
    c.title = std::optional<QString>(jsonString(answer, "title").value_or(title));
    auto writing = m_scope.database().localConversations.insertOnConflictUpdate(c);
    co_await writing;
    try {
        auto keying = m_scope.groupMessageService().createOutgoingKey(*id, session.deviceId, session.userId);
        co_await keying;
        auto distributing = distributeSenderKey(*id);
        co_await distributing;
    } catch (...) {
    }
    const QString result = *id;
    co_return result;
}

QCoro::Task<void> MessagingController::renameConversation(QString conversationId, QString title) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty()) throw StateError(QStringLiteral("name required"));
    if (trimmed.size() > 128) throw StateError(QStringLiteral("name is too long"));
    auto patching = m_scope.apiClient().patchConversation(*session, conversationId, trimmed);
    const OrderedJson answer = co_await patching;
    LocalConversationsCompanion change;
    change.title = std::optional<QString>(jsonString(answer, "title").value_or(trimmed));
    auto writing =
        m_scope.database().localConversations.update(LocalConversationsTable::id.eq(conversationId), change);
    co_await writing;
}

QCoro::Task<void> MessagingController::uploadConversationPhoto(QString conversationId, QByteArray bytes,
                                                               QString contentType) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    if (bytes.size() > kMaxConversationPhotoBytes)
        throw StateError(QStringLiteral("Picture must be under ") + formatMb(kMaxConversationPhotoBytes));
    auto uploading = m_scope.apiClient().uploadConversationAvatar(*session, conversationId, bytes, contentType);
    co_await uploading;
    m_scope.conversationAvatarBytes(conversationId).invalidate();
}

QCoro::Task<void> MessagingController::removeConversationPhoto(QString conversationId) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    auto deleting = m_scope.apiClient().deleteConversationAvatar(*session, conversationId);
    co_await deleting;
    m_scope.conversationAvatarBytes(conversationId).invalidate();
}

QCoro::Task<void> MessagingController::hideMessagesLocally(QStringList messageIds) {
    QStringList ids;
    QSet<QString> seen;
    for (const QString& id : messageIds) {
        if (id.isEmpty() || seen.contains(id)) continue;
        seen.insert(id);
        ids << id;
    }
    if (ids.isEmpty()) co_return;
    LocalMessagesCompanion change;
    change.hiddenLocally = true;
    auto writing = m_scope.database().localMessages.update(LocalMessagesTable::id.isIn(ids), change);
    co_await writing;
}

QCoro::Task<int> MessagingController::sweepExpiredMessages(QString conversationId) {
    QPointer<MessagingController> self(this);
    AppDatabase& db = m_scope.database();
    auto reading = db.localMessages.select(SqlSelect().where(LocalMessagesTable::conversationId.eq(conversationId)));
    const std::vector<LocalMessage> rows = co_await reading;
    // A sweep a screen started may end after the scope went (sign-out, the program closing).
    if (!self) co_return 0;
    const qint64 now = m_scope.clock()->nowSecs();
    QStringList expired;
    // Rows read by the previous sweep of this conversation are not read again unless changed.
    m_expiryMemo.begin(conversationId);
    for (const LocalMessage& m : rows) {
        const std::optional<qint64> expiry = m_expiryMemo.expiry(m.id, m.payload);
        if (expiry && now >= *expiry) expired << m.id;
    }
    m_expiryMemo.end();
    if (expired.isEmpty()) co_return 0;
    auto deleting = db.localMessages.deleteWhere(LocalMessagesTable::id.isIn(expired));
    const int deleted = co_await deleting;
    co_return deleted;
}

QCoro::Task<OpenedAttachment> MessagingController::openAttachment(QByteArray payload) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    const std::optional<MediaDescriptor> media = MediaDescriptor::tryParse(payload);
    if (!media) throw StateError(QStringLiteral("not a media attachment"));
    auto downloading = m_scope.apiClient().getMediaContent(*session, media->mediaId);
    const QByteArray uploaded = co_await downloading;
    crypto::MediaCipher cipher;
    crypto::MediaKeyMaterial material;
    material.key = media->mediaKey;
    material.nonce = media->mediaNonce;
    auto decrypting = cipher.decrypt(uploaded, material);
    const QByteArray bytes = co_await decrypting;
    OpenedAttachment opened;
    opened.bytes = bytes;
    opened.contentType = media->contentType;
    opened.fileName = media->fileName;
    co_return opened;
}

QCoro::Task<QString> MessagingController::saveAttachmentToDocuments(OpenedAttachment attachment,
                                                                    QString documentsFolder) {
    const QString documents = documentsFolder.isEmpty()
                                  ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                                  : documentsFolder;
    const QString folder = QDir(documents).filePath(QStringLiteral("velmor_media"));
    if (!QDir().mkpath(folder)) throw StateError(QStringLiteral("cannot create the folder for attachments"));
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch()) + QLatin1Char('_');
    const int stampBytes = int(stamp.toUtf8().size());
    // The whole name is one component the file system takes: at most 255 bytes, the " (n)" of a
    // name that is taken included.
    const auto nameFor = [&](int attempt) {
        const QString taken = attempt == 0 ? QString() : QStringLiteral(" (%1)").arg(attempt);
        QString leaf = cleanAttachmentName(attachment.fileName, 255 - stampBytes - int(taken.size()));
        const qsizetype dot = leaf.lastIndexOf(QLatin1Char('.'));
        leaf.insert(dot > 0 ? dot : leaf.size(), taken);
        return std::filesystem::path((stamp + leaf).toStdU16String());
    };
    std::string error;
    const std::filesystem::path written = platform::writeNewFileInFolder(
        std::filesystem::path(folder.toStdU16String()), nameFor,
        std::string_view(attachment.bytes.constData(), size_t(attachment.bytes.size())), error);
    if (written.empty()) throw StateError(QStringLiteral("cannot write the attachment"));
    const QString path = QDir(folder).filePath(QString::fromStdU16String(written.u16string()));
    co_return path;
}

namespace {

// Windows drops trailing dots and spaces, so "a.exe." would be opened as "a.exe".
QString withoutDroppedEnd(QString name) {
    for (qsizetype i = name.size() - 1; i >= 0 && (name.at(i) == QLatin1Char('.') || name.at(i) == QLatin1Char(' ')); --i)
        name[i] = QLatin1Char('_');
    return name;
}

}  // namespace

QString cleanAttachmentName(const QString& fileName, int maxBytes) {
    QString clean;
    clean.reserve(fileName.size());
    for (qsizetype i = 0; i < fileName.size(); ++i) {
        const QChar c = fileName.at(i);
        if (c.isHighSurrogate() && i + 1 < fileName.size() && fileName.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, fileName.at(i + 1));
            if (QChar::category(code) == QChar::Other_Format) clean.append(QLatin1Char('_'));
            else clean.append(fileName.mid(i, 2));
            ++i;
            continue;
        }
        // Invisible format characters (bidirectional overrides, isolates and marks, zero-width
        // spaces and joiners, byte order marks) let a name show another type than it has.
        const bool refused = QStringView(u"\\/:*?\"<>|").contains(c) || c.category() == QChar::Other_Control ||
                             c.category() == QChar::Other_Format || c.isSurrogate();
        clean.append(refused ? QLatin1Char('_') : c);
    }
    clean = clean.trimmed();
    if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String(".."))
        clean = QStringLiteral("attachment.bin");
    maxBytes = std::max(maxBytes, 16);
    if (clean.toUtf8().size() <= maxBytes) return withoutDroppedEnd(clean);
    // Cut the stem between characters (never inside a surrogate pair) and keep the extension.
    QString extension;
    const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && clean.size() - dot <= 16) extension = clean.mid(dot);
    const QString stem = clean.left(clean.size() - extension.size());
    const qsizetype room = maxBytes - extension.toUtf8().size();
    QString kept;
    qsizetype used = 0;
    for (qsizetype i = 0; i < stem.size();) {
        const qsizetype width = stem.at(i).isHighSurrogate() && i + 1 < stem.size() ? 2 : 1;
        const qsizetype bytes = stem.mid(i, width).toUtf8().size();
        if (used + bytes > room) break;
        kept.append(stem.mid(i, width));
        used += bytes;
        i += width;
    }
    return withoutDroppedEnd(kept + extension);
}

QCoro::Task<QString> MessagingController::startNearbyDm(QString displayName, QString userId, QString username) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    if (userId.isEmpty() || username.isEmpty())
        throw StateError(QStringLiteral("peer identity incomplete \u2014 wait for Nearby beacon"));
    auto checking = assertNotBlocked(username, userId);
    co_await checking;
    AppDatabase& db = m_scope.database();
    auto reading = db.localConversations.select(SqlSelect().where(LocalConversationsTable::peerUserId.eq(userId)));
    const std::vector<LocalConversation> rows = co_await reading;
    for (const LocalConversation& row : rows) {
        if (isNearbyConversationId(row.id)) continue;
        LocalConversationsCompanion change;
        change.title = std::optional<QString>(displayName);
        change.peerUsername = std::optional<QString>(username);
        if (meshStarted() && isPeerNearby(userId)) change.transportHint = QStringLiteral("both");
        auto writing = db.localConversations.update(LocalConversationsTable::id.eq(row.id), change);
        co_await writing;
        const QString id = row.id;
        co_return id;
    }
    if (!rows.empty()) {
        const QString id = rows.front().id;
        co_return id;
    }
    const QString id = nearbyConversationId(session->userId, userId);
    LocalConversationsCompanion c = LocalConversationsCompanion::insert(id, QStringLiteral("dm"));
    c.title = std::optional<QString>(displayName);
    c.peerUserId = std::optional<QString>(userId);
    c.peerUsername = std::optional<QString>(username);
    c.transportHint = QStringLiteral("nearby");
    auto writing = db.localConversations.insertOnConflictUpdate(c);
    co_await writing;
    co_return id;
}

QCoro::Task<void> MessagingController::attachNearby(MutableNearbyDiscovery* discovery, IdentityBeacon beacon,
                                                    BleMeshTransport* transport) {
    QPointer<MessagingController> self(this);
    QPointer<BleMeshTransport> mesh(transport);
    auto detaching = detachNearby();
    co_await detaching;
    if (!self || !mesh) co_return;
    m_mesh = mesh;
    m_discovery = discovery;
    mesh->setLocalBeacon(beacon);
    m_meshSubscription = connect(mesh.data(), &MessageTransport::incoming, this,
                                 [this](const IncomingEnvelope& envelope) { enqueueDetached(envelope); });
    m_beaconSubscription = connect(mesh.data(), &BleMeshTransport::identityBeacons, this,
                                   [this](const IdentityBeacon& b) { onIdentityBeacon(b); });
    if (mesh->isStarted()) {
        auto announcing = mesh->announceIdentity();
        co_await announcing;
    } else {
        auto starting = mesh->start();
        co_await starting;
    }
    if (!self || !mesh) co_return;
    m_beaconTimer = std::make_unique<PeriodicTimer>(m_scope.clock(), BleMeshTransport::beaconInterval, [this] {
        if (!m_mesh) return;
        auto announcing = dropFailure(m_mesh->announceIdentity());
        Q_UNUSED(announcing);
    });
    auto flushing = flushNearbyOutbox();
    co_await flushing;
}

QCoro::Task<void> MessagingController::detachNearby() {
    m_beaconTimer.reset();
    disconnect(m_beaconSubscription);
    disconnect(m_meshSubscription);
    m_discovery = nullptr;
    QPointer<BleMeshTransport> mesh = m_mesh;
    m_mesh = nullptr;
    if (mesh) mesh->setLocalBeacon(std::nullopt);
    co_return;
}

void MessagingController::onIdentityBeacon(const IdentityBeacon& beacon) {
    const std::optional<Session> session = m_scope.currentSession();
    if (session && beacon.userId == session->userId) return;
    if (!m_discovery) return;
    BeaconIdentity identity;
    identity.deviceId = beacon.deviceId;
    identity.displayName = beacon.displayName;
    identity.identityPublicKeyB64 = beacon.identityPublicKeyB64;
    identity.userId = beacon.userId;
    identity.username = beacon.username;
    m_discovery->applyIdentityBeacon(QStringLiteral("user:") + beacon.userId, identity);
}

}  // namespace velmor
