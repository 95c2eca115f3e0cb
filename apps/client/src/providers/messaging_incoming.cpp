// The incoming chain of the messaging engine and the thread sync that feeds it.

#include "data/local/app_database.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/mesh/nearby_discovery.h"
#include "velmor/signal/errors.h"

namespace velmor {

namespace {

QCoro::Task<void> dropFailure(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

bool isGroupLike(const std::optional<LocalConversation>& row) {
    return row && (row->type == QLatin1String("group") || row->type == QLatin1String("channel"));
}

std::optional<QString> nonEmpty(const std::optional<QString>& v) {
    if (!v || v->isEmpty()) return std::nullopt;
    return v;
}

// "created_at" of a listed envelope; a text without a zone is local time.
std::optional<QDateTime> parseCreatedAt(const QString& text) {
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid()) return std::nullopt;
    return t.toUTC();
}

}  // namespace

void MessagingController::enqueueDetached(const IncomingEnvelope& envelope) {
    auto step = dropFailure(enqueuePersist(envelope));
    Q_UNUSED(step);
}

QCoro::Task<void> MessagingController::enqueuePersist(IncomingEnvelope envelope) {
    QPointer<MessagingController> self(this);
    SerialQueue::Guard turn = co_await m_persistChain.acquire();
    if (!self) co_return;
    auto handling = persistOpened(envelope);
    co_await handling;
}

QCoro::Task<void> MessagingController::createGroupRow(QString conversationId) {
    LocalConversationsCompanion row = LocalConversationsCompanion::insert(conversationId, QStringLiteral("group"));
    row.title = std::optional<QString>(QStringLiteral("Group"));
    row.peerUserId = std::optional<QString>();
    row.peerUsername = std::optional<QString>();
    auto writing = m_scope.database().localConversations.insertOnConflictUpdate(row);
    co_await writing;
}

QCoro::Task<void> MessagingController::persistOpened(IncomingEnvelope incoming) {
    QPointer<MessagingController> self(this);
    const Envelope& env = incoming.envelope;
    AppDatabase& db = m_scope.database();
    const std::optional<Session> session = m_scope.currentSession();
    const bool fromMesh = incoming.transport == TransportKind::nearby;
    const QString sender = env.senderUserId.value_or(QString());

    // The conversation: a mesh envelope's is chosen here, never taken from the envelope.
    QString conversationId;
    if (fromMesh) {
        if (!session || env.type != EnvelopeType::dm || sender.isEmpty()) co_return;
        const QString destination = env.recipientUserIds.isEmpty() ? QString() : env.recipientUserIds.first();
        if (!destination.isEmpty() && destination != session->userId) co_return;
        auto reading = db.localConversations.select(SqlSelect().where(LocalConversationsTable::peerUserId.eq(sender)));
        const std::vector<LocalConversation> rows = co_await reading;
        if (!self) co_return;
        for (const LocalConversation& r : rows)
            if (!isNearbyConversationId(r.id)) {
                conversationId = r.id;
                break;
            }
        if (conversationId.isEmpty())
            conversationId = rows.empty() ? nearbyConversationId(session->userId, sender) : rows.front().id;
    } else {
        conversationId = env.conversationId.value_or(QString());
        if (conversationId.isEmpty()) co_return;
    }

    // The message and its conversation in one trip to the database thread.
    using Rows = std::pair<std::optional<LocalMessage>, std::optional<LocalConversation>>;
    std::function<Rows(Transaction&)> readBoth = [&db, id = env.id, conversationId](Transaction& tx) {
        return Rows(db.localMessages.selectByKey(tx, id), db.localConversations.selectByKey(tx, conversationId));
    };
    auto readingRows = db.run<Rows>(std::move(readBoth), false);
    const Rows found = co_await readingRows;
    if (!self) co_return;
    const std::optional<LocalMessage> existing = found.first;
    if ((existing && !existing->decryptFailed) || (session && env.senderDeviceId == session->deviceId)) {
        auto touching = touchConversation(conversationId, env.createdAt);
        co_await touching;
        co_return;
    }
    std::optional<LocalConversation> row = found.second;
    if (!row && env.type == EnvelopeType::group) {
        auto creating = createGroupRow(conversationId);
        co_await creating;
        auto again = db.localConversations.selectByKey(conversationId);
        row = co_await again;
        if (!self) co_return;
    }
    if (!row && env.type == EnvelopeType::dm) {
        std::optional<NearbyPeer> peer;
        if (m_discovery && !sender.isEmpty()) peer = m_discovery->peerForUserId(sender);
        LocalConversationsCompanion c = LocalConversationsCompanion::insert(conversationId, QStringLiteral("dm"));
        c.title = peer ? std::optional<QString>(peer->displayName) : std::optional<QString>();
        c.peerUserId = nonEmpty(env.senderUserId);
        c.peerUsername = peer ? nonEmpty(peer->username) : std::optional<QString>();
        c.transportHint = fromMesh ? QStringLiteral("nearby") : QStringLiteral("cloud");
        auto creating = db.localConversations.insertOnConflictUpdate(c);
        co_await creating;
        if (!fromMesh && session) {
            std::vector<OrderedJson> listed;
            try {
                auto listing = m_scope.apiClient().listConversations(*session);
                listed = co_await listing;
            } catch (...) {
                listed.clear();
            }
            if (!self) co_return;
            for (const OrderedJson& entry : listed) {
                if (!entry.is_object() || jsonString(entry, "id") != conversationId) continue;
                const OrderedJson peerJson =
                    entry.contains("peer") && entry["peer"].is_object() ? entry["peer"] : OrderedJson::object();
                LocalConversationsCompanion named = LocalConversationsCompanion::insert(conversationId, QStringLiteral("dm"));
                named.title = jsonString(peerJson, "display_name");
                named.peerUserId = jsonString(peerJson, "id");
                named.peerUsername = jsonString(peerJson, "username");
                named.transportHint = QStringLiteral("cloud");
                auto naming = db.localConversations.insertOnConflictUpdate(named);
                co_await naming;
                break;
            }
        }
        auto again = db.localConversations.selectByKey(conversationId);
        row = co_await again;
        if (!self) co_return;
    }
    if (row && !nonEmpty(row->peerUserId) && !sender.isEmpty()) {
        std::optional<NearbyPeer> peer;
        if (m_discovery) peer = m_discovery->peerForUserId(sender);
        LocalConversationsCompanion c;
        c.peerUserId = std::optional<QString>(sender);
        if (peer) c.title = std::optional<QString>(peer->displayName);
        if (peer && nonEmpty(peer->username)) c.peerUsername = peer->username;
        auto updating = db.localConversations.update(LocalConversationsTable::id.eq(conversationId), c);
        co_await updating;
        auto again = db.localConversations.selectByKey(conversationId);
        row = co_await again;
        if (!self) co_return;
    }

    QString openingUserId = row ? row->peerUserId.value_or(QString()) : QString();
    if (openingUserId.isEmpty()) openingUserId = sender;

    // Channel envelopes arrive typed dm: the row's type makes them group messages too.
    if (openingUserId.isEmpty() && env.type != EnvelopeType::group && !isGroupLike(row)) {
        // A one-to-one envelope from a sender nobody can name.
        if (!existing) {
            LocalMessagesCompanion failure =
                LocalMessagesCompanion::insert(env.id, conversationId, env.senderDeviceId, env.ciphertext, env.createdAt);
            failure.decryptFailed = true;
            failure.isOutgoing = false;
            auto storing = db.localMessages.insertOnConflictUpdate(failure);
            co_await storing;
        }
        auto touching = touchConversation(conversationId, env.createdAt);
        co_await touching;
        co_return;
    }

    const bool groupRoad = env.type == EnvelopeType::group || isGroupLike(row);
    bool failed = false;
    bool alreadyOpened = false;
    QByteArray payload;
    try {
        if (!groupRoad) {
            std::shared_ptr<crypto::CryptoEngine> engine = m_scope.cryptoEngine().state();
            crypto::MessageService service(*engine, m_scope.clock());
            // Mesh sender ids are nobody's word: a changed identity is taken only from the cloud.
            const crypto::IdentityChangePolicy policy =
                fromMesh ? crypto::IdentityChangePolicy::refuse : crypto::IdentityChangePolicy::accept;
            auto opening = service.openDm(env, openingUserId, policy);
            payload = co_await opening;
            if (!self) co_return;
            if (const auto distribution = crypto::SenderKeyDistribution::tryParse(payload)) {
                if (distribution->userId != openingUserId || distribution->deviceId != env.senderDeviceId) co_return;
                auto installing = m_scope.groupMessageService().installPeerKey(
                    distribution->groupId, distribution->keyBlob, distribution->deviceId, distribution->userId);
                co_await installing;
                auto reading = db.localConversations.selectByKey(distribution->groupId);
                const std::optional<LocalConversation> group = co_await reading;
                if (!group) {
                    auto creating = createGroupRow(distribution->groupId);
                    co_await creating;
                }
                co_return;
            }
        } else {
            const QString groupSender = openingUserId.isEmpty() ? env.senderDeviceId : openingUserId;
            auto opening = m_scope.groupMessageService().openGroup(env, env.senderDeviceId, groupSender);
            payload = co_await opening;
        }
    } catch (const signal::DuplicateMessageError&) {
        // Opened before: its message, control or key was handled then.
        alreadyOpened = true;
    } catch (...) {
        failed = true;
        payload = env.ciphertext;
    }
    if (!self) co_return;
    // Mesh packets name their sender unchecked: one that does not open is dropped, never stored (a
    // real one also travels through the cloud outbox).
    if (failed && fromMesh) co_return;

    if (!alreadyOpened) {
        bool control = false;
        if (!failed) {
            auto applying = applyIncomingControl(payload, conversationId, env.senderDeviceId);
            control = co_await applying;
            if (!self) co_return;
        }
        if (!control) {
            LocalMessagesCompanion message =
                LocalMessagesCompanion::insert(env.id, conversationId, env.senderDeviceId, payload, env.createdAt);
            message.decryptFailed = failed;
            message.isOutgoing = false;
            std::optional<QString> nextHint;
            if (fromMesh && row) {
                const QString hint = row->transportHint;
                if (hint == QLatin1String("cloud"))
                    nextHint = QStringLiteral("both");
                else if (hint != QLatin1String("both") && hint != QLatin1String("nearby"))
                    nextHint = QStringLiteral("nearby");
            }
            // Row, hint and touch in one transaction: one trip per stored envelope.
            std::function<void(Transaction&)> store = [&db, message, nextHint, conversationId,
                                                       at = env.createdAt](Transaction& tx) {
                db.localMessages.insertOnConflictUpdate(tx, message);
                LocalConversationsCompanion change;
                change.updatedAt = at;
                if (nextHint) change.transportHint = *nextHint;
                db.localConversations.update(tx, LocalConversationsTable::id.eq(conversationId), change);
            };
            auto storing = db.run<void>(std::move(store), true);
            co_await storing;
            co_return;
        }
    }
    auto touching = touchConversation(conversationId, env.createdAt);
    co_await touching;
}

QCoro::Task<bool> MessagingController::applyIncomingControl(QByteArray plaintext, QString conversationId,
                                                            QString senderDeviceId) {
    const PayloadView control(plaintext);
    if (!MessageActions::isControl(control)) co_return false;
    const std::optional<QString> targetId = MessageActions::controlTargetId(control);
    const std::optional<QString> kind = MessageActions::controlType(control);
    if (!targetId || !kind) co_return false;
    AppDatabase& db = m_scope.database();
    const SqlCondition where = LocalMessagesTable::id.eq(*targetId) &&
                               LocalMessagesTable::conversationId.eq(conversationId) &&
                               LocalMessagesTable::senderDeviceId.eq(senderDeviceId);
    auto reading = db.localMessages.select(SqlSelect().where(where).limit(1));
    const std::vector<LocalMessage> targets = co_await reading;
    if (targets.empty()) co_return true;
    const LocalMessage& target = targets.front();
    LocalMessagesCompanion change;
    if (*kind == QLatin1String("unsend")) {
        change.payload = MessageActions::encodeUnsentTombstone();
    } else if (*kind == QLatin1String("edit")) {
        const QString body = MessageActions::controlBody(control).value_or(QString()).trimmed();
        const PayloadView old(target.payload);
        if (body.isEmpty() || MessageActions::isUnsent(old) || MediaDescriptor::tryParse(old)) co_return true;
        change.payload = MessageActions::encodeEditedBody(old, body);
    } else {
        co_return true;
    }
    auto writing = db.localMessages.update(where, change);
    co_await writing;
    co_return true;
}

QCoro::Task<void> MessagingController::syncThread(QString conversationId) {
    QPointer<MessagingController> self(this);
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) co_return;
    AppDatabase& db = m_scope.database();
    auto reading = db.localConversations.selectByKey(conversationId);
    const std::optional<LocalConversation> row = co_await reading;
    const bool groupLike = isGroupLike(row);
    auto listing = m_scope.apiClient().listEnvelopes(*session, conversationId);
    const std::vector<OrderedJson> entries = co_await listing;
    if (!self) co_return;
    for (const OrderedJson& entry : entries) {
        if (!entry.is_object()) continue;
        const std::optional<QString> id = jsonString(entry, "id");
        if (!id || id->isEmpty()) continue;
        auto readingMessage = db.localMessages.selectByKey(*id);
        const std::optional<LocalMessage> stored = co_await readingMessage;
        if (!self) co_return;
        if (stored && !stored->decryptFailed) continue;
        // An entry the service garbled is dropped; the others go on.
        const std::optional<QString> ciphertext = jsonString(entry, "ciphertext");
        const std::optional<QByteArray> bytes =
            ciphertext ? decodeBase64Strict(ciphertext->toUtf8()) : std::optional<QByteArray>();
        const std::optional<QString> createdText = jsonString(entry, "created_at");
        const std::optional<QDateTime> createdAt = createdText ? parseCreatedAt(*createdText) : std::nullopt;
        if (!bytes || !createdAt) continue;
        IncomingEnvelope incoming;
        incoming.transport = TransportKind::cloud;
        incoming.envelope.id = *id;
        incoming.envelope.type = groupLike ? EnvelopeType::group : EnvelopeType::dm;
        incoming.envelope.senderDeviceId = jsonString(entry, "sender_device_id").value_or(QString());
        incoming.envelope.ciphertext = *bytes;
        incoming.envelope.createdAt = *createdAt;
        incoming.envelope.conversationId = conversationId;
        auto step = enqueuePersist(incoming);
        co_await step;
        if (!self) co_return;
    }
}

}  // namespace velmor
