// The send path: the plaintext of texts, stickers, edits and unsends, and the way out over the mesh or the cloud.

#include "providers/messaging_controller.h"

#include "providers/messaging_internal.h"
#include "data/local/app_database.h"
#include "conversations/conversation_prefs.h"
#include "conversations/conversation_roles.h"
#include "conversations/sticker_catalog.h"
#include "network/api_client.h"
#include "network/api_exception.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_bundle.h"
#include "providers/provider_scope.h"
#include "push/push_settings.h"
#include "transport/cloud_transport.h"
#include "velmor/crypto/media_cipher.h"
#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/username.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QCoroSignal>

#include <QScopeGuard>
#include <QUuid>

#include <chrono>

namespace velmor {

using namespace messaging_detail;

// --- Plaintext of a text -----------------------------------------------------------------------

std::optional<qint64> MessagingController::disappearExpireUnix(const QString& conversationId) const {
    // Zero or less means that messages in this conversation do not expire. A setting of 3600 gives
    // a Unix time one hour after the scope clock's present time.
    const qint64 after = m_scope.conversationPrefs().state().disappearAfter(conversationId);
    if (after <= 0) return std::nullopt;
    return DisappearingPayload::expireUnixAfter(std::chrono::seconds(after), m_scope.clock()->now());
}

// Chooses between bare UTF-8 and the encoded form. An expiry or a quote needs the encoded form,
// since bare text has no place for them.
QCoro::Task<QByteArray> MessagingController::outgoingTextBytes(QString conversationId, QString text,
                                                               std::optional<MessageQuote> quote) {
    // The timer is read from the preferences, so they must be loaded first; otherwise a text sent
    // early could go out without its expiry.
    auto loading = m_scope.conversationPrefs().whenLoaded();
    co_await loading;
    const std::optional<qint64> expiry = disappearExpireUnix(conversationId);
    if (expiry || quote) co_return DisappearingPayload::encodeText(text, expiry, quote);
    // Only this copy is trimmed, for the test below; the text sent keeps its leading spaces. For
    // example, "  {hi}" is encoded, while "hi {x}" goes out as bare UTF-8.
    QString trimmedStart = text;
    while (!trimmedStart.isEmpty() && trimmedStart.front().isSpace()) trimmedStart.remove(0, 1);
    if (trimmedStart.startsWith(QLatin1Char('{'))) co_return DisappearingPayload::encodeText(text, std::nullopt, std::nullopt);
    co_return text.toUtf8();
}

// Asks for a local echo, so a text that cannot be uploaded now is kept as a pending row.
QCoro::Task<void> MessagingController::sendText(QString conversationId, QString text, std::optional<MessageQuote> quote) {
    auto building = outgoingTextBytes(conversationId, text, quote);
    const QByteArray plaintext = co_await building;
    auto delivering = deliverPlaintext(conversationId, plaintext, true);
    co_await delivering;
}

QCoro::Task<void> MessagingController::sendSticker(QString conversationId, QString packId, QString stickerId) {
    // Checked before anything is sealed or stored, so an unknown sticker leaves no row behind.
    if (!StickerCatalog::lookup(packId, stickerId)) throw StateError(QStringLiteral("unknown sticker"));
    StickerPayload sticker;
    sticker.pack = packId;
    sticker.id = stickerId;
    auto delivering = deliverPlaintext(conversationId, sticker.encode(), true);
    co_await delivering;
}

// Rewrites the own row first, then sends the peer a control message that names the edited message.
// The control is sent without an echo, so it gets no row of its own and is not queued: a failed
// send is thrown to the caller.
QCoro::Task<void> MessagingController::editMessage(QString conversationId, QString messageId, QString newText) {
    const QString trimmed = newText.trimmed();
    // An edit to nothing but spaces is silently ignored; it neither clears nor unsends the
    // message.
    if (trimmed.isEmpty()) co_return;
    AppDatabase& db = m_scope.database();
    auto reading = db.localMessages.selectByKey(messageId);
    const std::optional<LocalMessage> row = co_await reading;
    if (!row) throw StateError(QStringLiteral("message not found"));
    if (!MessageActions::canEdit(row->createdAt, row->decryptFailed, row->isOutgoing, row->payload, m_scope.clock()->now()))
        throw StateError(QStringLiteral("that message can no longer be edited"));
    LocalMessagesCompanion change;
    // The stored body is built from the old payload and the new text, while the control below
    // carries just the new text and the message id.
    change.payload = MessageActions::encodeEditedBody(row->payload, trimmed);
    auto writing = db.localMessages.update(LocalMessagesTable::id.eq(messageId), change);
    co_await writing;
    auto delivering = deliverPlaintext(conversationId, MessageActions::encodeEditControl(trimmed, messageId), false);
    co_await delivering;
}

// Has two stages. Inside the block, holding the outbox turn, the own row becomes a tombstone and
// leaves the outbox. After the block the turn and the claim are free again, and the control
// message goes to the peer.
QCoro::Task<void> MessagingController::unsendMessage(QString conversationId, QString messageId) {
    QPointer<MessagingController> self(this);
    AppDatabase& db = m_scope.database();
    {
        // Claimed before the first wait: an outbox run that has not posted the original yet skips it.
        ++m_unsendClaims[messageId];
        // Claims are counted because two unsends of one message can overlap: the count goes 1, 2,
        // 1, 0 and the entry is erased only at 0. The guard also runs when a throw leaves the
        // block, so a failed unsend does not keep the message out of the outbox.
        const auto unclaim = qScopeGuard([self, messageId] {
            if (!self) return;
            auto claim = self->m_unsendClaims.find(messageId);
            if (claim != self->m_unsendClaims.end() && --claim->second <= 0) self->m_unsendClaims.erase(claim);
        });
        // If an outbox run holds the turn, this waits until that run has begun its post or skipped
        // the message. The control sent later therefore follows the original.
        SerialQueue::Guard turn = co_await m_outboxTurn.acquire();
        if (!self) throw StateError(kNotReady);
        auto reading = db.localMessages.selectByKey(messageId);
        const std::optional<LocalMessage> row = co_await reading;
        if (!row) throw StateError(QStringLiteral("message not found"));
        if (!MessageActions::canUnsend(row->createdAt, row->isOutgoing, row->payload, m_scope.clock()->now()))
            throw StateError(QStringLiteral("that message can no longer be unsent"));
        // The sealed original leaves the outbox with it: the peer must never get what was unsent.
        LocalMessagesCompanion change;
        change.payload = MessageActions::encodeUnsentTombstone();
        // An empty optional is written as NULL, whereas a field left unset in the companion keeps
        // its column unchanged.
        change.sealedCiphertext = std::optional<QByteArray>();
        change.pendingCloudUpload = false;
        auto writing = db.localMessages.update(LocalMessagesTable::id.eq(messageId), change);
        co_await writing;
    }
    if (!self) throw StateError(kNotReady);
    // Sent outside the block, so outbox runs need not wait for this delivery.
    auto delivering = deliverPlaintext(conversationId, MessageActions::encodeUnsendControl(messageId), false);
    co_await delivering;
}

// --- The way out -------------------------------------------------------------------------------

QCoro::Task<void> MessagingController::deliverPlaintext(QString conversationId, QByteArray plaintext, bool echoLocal) {
    // Checks the right to post, then takes one of four routes: groups and channels through the
    // cloud, a direct message through the cloud, a direct message through the cloud under a
    // remapped id, or the mesh with a cloud copy after it.
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    // Sampled before the first wait, so the whole route rests on one view of the transports. The
    // mesh transport may still go away during the waits, hence the guarded pointer and its test
    // before use.
    const bool cloudWasStarted = cloudStarted();
    const bool meshWasStarted = meshStarted();
    QPointer<BleMeshTransport> mesh = m_mesh;

    AppDatabase& db = m_scope.database();
    auto reading = db.localConversations.selectByKey(conversationId);
    const std::optional<LocalConversation> row = co_await reading;
    // Both checks throw before anything is sealed or echoed, so a refused message leaves no local
    // row.
    auto posting = assertCanPost(conversationId, row);
    co_await posting;
    auto blocking = assertNotBlockedPeer(row);
    co_await blocking;

    if (isGroupLike(row)) {
        // The sender key goes out before the message that is sealed for the group. Without the
        // cloud this step is skipped, and an echoed message waits in the outbox.
        if (cloudWasStarted) {
            auto distributing = distributeSenderKey(conversationId);
            co_await distributing;
        }
        // This id must be the one in the envelope: the echo stores the row under envelope.id, and
        // tryCloudSend later clears or deletes the row by messageId.
        const QString messageId = newMessageId();
        auto sealing = m_scope.groupMessageService().sealGroup(conversationId, messageId, plaintext, session->deviceId,
                                                               session->userId);
        const Envelope envelope = co_await sealing;
        auto sending = echoThenCloudSend(messageId, envelope, plaintext, echoLocal);
        co_await sending;
        co_return;
    }

    const QString peerUserId = row ? row->peerUserId.value_or(QString()) : QString();
    // The mesh is used only for a known peer who is nearby while the mesh runs. In all other cases
    // the message takes a cloud route, even if the cloud is down.
    const bool viaMesh = !peerUserId.isEmpty() && isPeerNearby(peerUserId) && meshWasStarted;
    // Must come before sealing, which needs a session with the peer. It also throws for a missing
    // row or an empty peer id, so neither gets past this point.
    auto ensuring = ensureDmSession(row);
    co_await ensuring;
    const QString messageId = newMessageId();
    // The service works on *engine, so this local shared pointer keeps the engine alive while the
    // sealing is awaited.
    std::shared_ptr<crypto::CryptoEngine> engine = m_scope.cryptoEngine().state();
    crypto::MessageService service(*engine, m_scope.clock());
    auto sealing = service.sealDm(conversationId, messageId, plaintext, peerUserId, session->deviceId);
    const Envelope envelope = co_await sealing;

    // The plain cloud route also takes a nearby: conversation while the cloud is down, as no remap
    // is possible then. The message is echoed, tryCloudSend finds the cloud stopped, and the row
    // stays pending until the outbox moves and posts it.
    if (!viaMesh && !(cloudWasStarted && row && isNearbyConversationId(conversationId))) {
        auto sending = echoThenCloudSend(messageId, envelope, plaintext, echoLocal);
        co_await sending;
        co_return;
    }
    // The condition above leaves only the case where the cloud was started and the row exists, so
    // *row is valid here.
    if (!viaMesh) {
        auto sending = echoThenRemappedCloudSend(messageId, envelope, plaintext, echoLocal, *row);
        co_await sending;
        co_return;
    }

    // Recipient, sender and hop limit are set on a copy, so the envelope used for the echo and the
    // cloud stays as it was sealed.
    Envelope meshCopy = envelope;
    meshCopy.recipientUserIds = QStringList{peerUserId};
    meshCopy.senderUserId = session->userId;
    meshCopy.ttl = kMeshHopLimit;
    if (!mesh) throw StateError(kNotReady);
    OutgoingEnvelope outgoing;
    outgoing.envelope = meshCopy;
    // Here the echo comes after the send, unlike on the cloud routes. If the mesh send throws, no
    // row has been stored and the caller gets the error.
    auto meshSending = mesh->send(outgoing);
    co_await meshSending;
    if (echoLocal) {
        auto echoing = echoOutgoing(envelope, plaintext);
        co_await echoing;
    }
    // Has to precede the remap below, which deletes the row with a nearby: id; after that the
    // update would match nothing.
    auto hinting = setTransportHint(conversationId, cloudWasStarted ? QStringLiteral("both") : QStringLiteral("nearby"));
    co_await hinting;
    if (!cloudWasStarted) co_return;
    try {
        QString cloudId = conversationId;
        // The remap also moves the message just echoed under the old id, so the row and the cloud
        // copy end up under the same conversation.
        if (isNearbyConversationId(conversationId) && row) {
            auto remapping = remapNearbyConversationToCloud(*row);
            cloudId = co_await remapping;
        }
        Envelope cloudCopy = envelope;
        cloudCopy.conversationId = cloudId;
        cloudCopy.recipientUserIds.clear();
        // The peer already has it: a refusal must not delete the own copy of a delivered message.
        auto sending = tryCloudSend(messageId, cloudCopy, echoLocal, true);
        co_await sending;
    } catch (...) {
        // Already carried over the mesh; an echoed row stays pending for the outbox.
    }
}

// Stores the plaintext for display next to the sealed bytes, so the outbox can post the same
// ciphertext later without sealing again. The pending flag and the bytes belong together, as the
// outbox skips a row that lacks either.
QCoro::Task<void> MessagingController::echoOutgoing(Envelope envelope, QByteArray plaintext) {
    const std::optional<Session> session = m_scope.currentSession();
    AppDatabase& db = m_scope.database();
    LocalMessagesCompanion row = LocalMessagesCompanion::insert(envelope.id, envelope.conversationId.value_or(QString()),
                                                                envelope.senderDeviceId, plaintext, envelope.createdAt);
    row.decryptFailed = false;
    row.isOutgoing = true;
    row.sealedCiphertext = std::optional<QByteArray>(envelope.ciphertext);
    row.pendingCloudUpload = true;
    // An upsert, so echoing the same message id twice leaves one row.
    auto writing = db.localMessages.insertOnConflictUpdate(row);
    co_await writing;
    auto touching = touchConversation(envelope.conversationId.value_or(QString()), envelope.createdAt);
    co_await touching;
}

QCoro::Task<void> MessagingController::echoThenCloudSend(QString messageId, Envelope envelope, QByteArray plaintext,
                                                         bool echoLocal) {
    // The echo must be stored before the send, because the outcome of the send clears, keeps or
    // deletes that row.
    if (echoLocal) {
        auto echoing = echoOutgoing(envelope, plaintext);
        co_await echoing;
    }
    auto sending = tryCloudSend(messageId, envelope, echoLocal);
    co_await sending;
}

QCoro::Task<void> MessagingController::echoThenRemappedCloudSend(QString messageId, Envelope envelope,
                                                                 QByteArray plaintext, bool echoLocal,
                                                                 LocalConversation row) {
    // The service knows no mesh-only id: post under the cloud conversation, as the outbox would.
    if (echoLocal) {
        // Stored under the nearby: id on purpose: the remap that follows moves the conversation's
        // messages, this one included, to the cloud id.
        auto echoing = echoOutgoing(envelope, plaintext);
        co_await echoing;
    }
    QString cloudId;
    try {
        auto remapping = remapNearbyConversationToCloud(row);
        cloudId = co_await remapping;
    } catch (...) {
        if (echoLocal) co_return;  // stays pending; the outbox remaps and posts it later
        throw;
    }
    Envelope cloudCopy = envelope;
    cloudCopy.conversationId = cloudId;
    auto sending = tryCloudSend(messageId, cloudCopy, echoLocal);
    co_await sending;
}

// Settles the echoed row by the outcome. Success or a duplicate clears it from the outbox, a
// refusal deletes it and throws, and any other failure leaves it pending and returns quietly.
// Without an echo there is nothing to retry from, so a failure other than a duplicate goes to the
// caller.
QCoro::Task<void> MessagingController::tryCloudSend(QString messageId, Envelope envelope, bool echoed,
                                                    bool keepOnRefusal) {
    QPointer<MessagingController> self(this);
    if (!cloudStarted()) {
        if (echoed) co_return;
        throw StateError(kNotReady);
    }
    AppDatabase& db = m_scope.database();
    // C++ allows no co_await inside a catch handler, so the exception is kept here and dealt with
    // after the block.
    std::exception_ptr failure;
    try {
        OutgoingEnvelope outgoing;
        outgoing.envelope = envelope;
        auto sending = m_cloud->send(outgoing);
        co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // A duplicate means the service already has this message, for example because an outbox run
    // posted the echoed row while this send was waiting. It counts as delivered.
    if (!failure || isDuplicateEnvelopeError(failure)) {
        if (echoed) {
            auto clearing = clearPendingUpload(messageId);
            co_await clearing;
        }
        co_return;
    }
    if (!echoed) std::rethrow_exception(failure);
    try {
        // Thrown again only to sort it by type. With an echo, a 403 falls through to the delete
        // below, while a 500 without the forbidden code returns and the row stays pending. With
        // keepOnRefusal the 403 returns as well.
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        if (!isRefusal(e) || keepOnRefusal) co_return;
    } catch (...) {
        co_return;  // stays pending for the outbox
    }
    // A refused row left pending would be posted again by later outbox runs, so it is removed and
    // the caller learns why.
    auto deleting = db.localMessages.deleteWhere(LocalMessagesTable::id.eq(messageId));
    co_await deleting;
    std::rethrow_exception(failure);
}

// Drops the flag and the sealed bytes in one update, so no reader sees one without the other. The
// payload is untouched and the message stays in the chat.
QCoro::Task<void> MessagingController::clearPendingUpload(QString messageId) {
    LocalMessagesCompanion change;
    change.sealedCiphertext = std::optional<QByteArray>();
    change.pendingCloudUpload = false;
    auto writing = m_scope.database().localMessages.update(LocalMessagesTable::id.eq(messageId), change);
    co_await writing;
}

QCoro::Task<void> MessagingController::touchConversation(QString conversationId, QDateTime at) {
    // echoOutgoing passes an empty string when the envelope has no conversation id.
    if (conversationId.isEmpty()) co_return;
    LocalConversationsCompanion change;
    change.updatedAt = at;
    auto writing = m_scope.database().localConversations.update(LocalConversationsTable::id.eq(conversationId), change);
    co_await writing;
}

// An update, not an upsert: if no conversation has this id, nothing is written.
QCoro::Task<void> MessagingController::setTransportHint(QString conversationId, QString hint) {
    LocalConversationsCompanion change;
    change.transportHint = hint;
    auto writing = m_scope.database().localConversations.update(LocalConversationsTable::id.eq(conversationId), change);
    co_await writing;
}

// Looks for an existing session before it needs the network, so a known peer can be written to
// offline. Only first contact needs the cloud, to fetch the peer's prekey bundle.
QCoro::Task<void> MessagingController::ensureDmSession(std::optional<LocalConversation> row) {
    const QString peerUserId = row ? row->peerUserId.value_or(QString()) : QString();
    const QString peerUsername = row ? row->peerUsername.value_or(QString()) : QString();
    // Both are required even if a session exists: the user id finds the session, the username
    // fetches the bundle.
    if (peerUserId.isEmpty() || peerUsername.isEmpty())
        throw StateError(QStringLiteral("DM peer not ready \u2014 reopen the chat and try again"));
    std::shared_ptr<crypto::CryptoEngine> engine = m_scope.cryptoEngine().state();
    auto checking = engine->hasSession(peerUserId);
    const bool has = co_await checking;
    if (has) co_return;
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    if (!cloudStarted())
        throw StateError(QStringLiteral("Need to be online once to establish encryption keys with @") + peerUsername);
    auto fetching = m_scope.apiClient().fetchPrekeyBundle(*session, peerUsername);
    const OrderedJson bundle = co_await fetching;
    auto building = engine->ensureSessionFromBundle(bundleFromJson(bundle));
    co_await building;
}

// Restricts channels only; a missing row or another type passes. The role is asked from the server
// for each post, and a failed request counts as a refusal. A channel post made offline is
// therefore thrown back and never reaches the outbox.
QCoro::Task<void> MessagingController::assertCanPost(QString conversationId, std::optional<LocalConversation> row) {
    if (!row || row->type != QLatin1String("channel")) co_return;
    const std::optional<Session> session = m_scope.currentSession();
    if (!session) throw StateError(kNotSignedIn);
    const QString refused = QStringLiteral("Only channel admins can post.");
    Role role;
    try {
        auto listing = m_scope.apiClient().listConversationMembers(*session, conversationId);
        const std::vector<OrderedJson> members = co_await listing;
        role = roleOfMember(members, session->userId);
    } catch (...) {
        throw StateError(refused);
    }
    if (!canPostInConversation(role, QStringLiteral("channel"))) throw StateError(refused);
}

// Either match is enough to block. With both values given, the query asks for the user id or the
// normalized name; with an empty id, for the name alone.
QCoro::Task<void> MessagingController::assertNotBlocked(QString username, std::optional<QString> userId) {
    const QString id = userId.value_or(QString()).trimmed();
    const QString name = VelmorUsername::normalize(username);
    // This return also guarantees that at least one condition is set below, so *where is valid.
    if (id.isEmpty() && name.isEmpty()) co_return;
    std::optional<SqlCondition> where;
    if (!id.isEmpty()) where = LocalBlockedUsersTable::userId.eq(id);
    if (!name.isEmpty()) {
        SqlCondition byName = LocalBlockedUsersTable::username.eq(name);
        where = where ? (*where || byName) : byName;
    }
    auto reading = m_scope.database().localBlockedUsers.select(SqlSelect().where(*where).limit(1));
    const std::vector<LocalBlockedUser> hits = co_await reading;
    if (!hits.empty()) throw StateError(QStringLiteral("You blocked this person on this device. Unblock them to send."));
}

// Only direct messages are checked. A missing username is passed as empty, which leaves the
// decision to the user id.
QCoro::Task<void> MessagingController::assertNotBlockedPeer(std::optional<LocalConversation> row) {
    if (!row || row->type != QLatin1String("dm")) co_return;
    auto checking = assertNotBlocked(row->peerUsername.value_or(QString()), row->peerUserId);
    co_await checking;
}

}  // namespace velmor
