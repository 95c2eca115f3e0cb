// The cloud outbox: own rows still pending upload, and the move of mesh-only conversations to the cloud.

#include "data/local/app_database.h"
#include "network/api_client.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "transport/cloud_transport.h"

namespace velmor {

namespace {

EnvelopeType cloudEnvelopeTypeForConversation(const std::optional<LocalConversation>& row) {
    if (row && row->type == QLatin1String("group")) return EnvelopeType::group;
    if (row && row->type == QLatin1String("channel")) return EnvelopeType::channel;
    return EnvelopeType::dm;
}

}  // namespace

QCoro::Task<void> MessagingController::flushNearbyOutbox() {
    QPointer<MessagingController> self(this);
    const std::optional<Session> session = m_scope.currentSession();
    if (!session || !cloudStarted()) co_return;
    AppDatabase& db = m_scope.database();

    const QString meshOnly = QStringLiteral(
        "SELECT %1 FROM local_conversations WHERE id LIKE 'nearby:%' "
        "AND (server_conversation_id IS NULL OR server_conversation_id = '')")
                                 .arg(LocalConversationsTable::selectColumns());
    auto readingMeshOnly = db.customSelect(meshOnly);
    const SqlResult meshRows = co_await readingMeshOnly;
    if (!self) co_return;
    for (const LocalConversation& row : LocalConversationsTable::mapAll(meshRows)) {
        try {
            auto remapping = remapNearbyConversationToCloud(row);
            co_await remapping;
        } catch (...) {
        }
        if (!self) co_return;
    }

    auto readingPending = db.localMessages.select(SqlSelect().where(LocalMessagesTable::pendingCloudUpload.eq(true)));
    const std::vector<LocalMessage> pending = co_await readingPending;
    if (!self) co_return;
    for (const LocalMessage& message : pending) {
        if (!message.sealedCiphertext || message.sealedCiphertext->isEmpty()) continue;
        try {
            auto readingRow = db.localConversations.selectByKey(message.conversationId);
            const std::optional<LocalConversation> row = co_await readingRow;
            if (!self) co_return;
            QString target = message.conversationId;
            if (row && isNearbyConversationId(row->id)) {
                auto remapping = remapNearbyConversationToCloud(*row);
                target = co_await remapping;
            } else if (row && row->serverConversationId && !row->serverConversationId->isEmpty()) {
                target = *row->serverConversationId;
            }
            if (!self || !cloudStarted()) co_return;
            // In turn with unsends, read again: an unsend before this turn has taken the sealed original
            // out of the outbox, and one that is still coming holds its claim.
            SerialQueue::Guard turn = co_await m_outboxTurn.acquire();
            if (!self || !cloudStarted()) co_return;
            if (m_unsendClaims.count(message.id)) continue;
            auto readingAgain = db.localMessages.selectByKey(message.id);
            const std::optional<LocalMessage> current = co_await readingAgain;
            if (!self || !cloudStarted()) co_return;
            if (m_unsendClaims.count(message.id) || !current || !current->pendingCloudUpload ||
                !current->sealedCiphertext || current->sealedCiphertext->isEmpty())
                continue;
            OutgoingEnvelope outgoing;
            outgoing.envelope.id = message.id;
            outgoing.envelope.type = cloudEnvelopeTypeForConversation(row);
            outgoing.envelope.senderDeviceId = message.senderDeviceId;
            outgoing.envelope.ciphertext = *current->sealedCiphertext;
            outgoing.envelope.createdAt = message.createdAt;
            outgoing.envelope.conversationId = target;
            auto sending = m_cloud->send(outgoing);
            turn.release();  // the post has begun: an unsend from here on follows it
            co_await sending;
            if (!self) co_return;
            auto clearing = clearPendingUpload(message.id);
            co_await clearing;
        } catch (...) {
            // Stays pending for the next run.
        }
        if (!self) co_return;
    }
}

QCoro::Task<QString> MessagingController::remapNearbyConversationToCloud(LocalConversation row) {
    if (!isNearbyConversationId(row.id)) {
        const QString kept = row.serverConversationId && !row.serverConversationId->isEmpty() ? *row.serverConversationId : row.id;
        co_return kept;
    }
    if (row.serverConversationId && !row.serverConversationId->isEmpty()) {
        const QString server = *row.serverConversationId;
        co_return server;
    }
    const std::optional<Session> session = m_scope.currentSession();
    if (!session || !row.peerUsername || row.peerUsername->isEmpty())
        throw StateError(QStringLiteral("cannot remap Nearby DM without peer username"));
    auto creating = m_scope.apiClient().createDm(*session, *row.peerUsername);
    const OrderedJson answer = co_await creating;
    const std::optional<QString> newId = jsonString(answer, "id");
    if (!newId || newId->isEmpty()) throw FormatError(QStringLiteral("unexpected answer: \"id\" is missing"));
    const OrderedJson peer = answer.contains("peer") && answer["peer"].is_object() ? answer["peer"] : OrderedJson::object();

    AppDatabase& db = m_scope.database();
    LocalConversationsCompanion c = LocalConversationsCompanion::insert(*newId, QStringLiteral("dm"));
    const std::optional<QString> title = jsonString(peer, "display_name");
    const std::optional<QString> username = jsonString(peer, "username");
    const std::optional<QString> peerId = jsonString(peer, "id");
    c.title = title ? title : row.title;
    c.peerUsername = username ? username : row.peerUsername;
    c.peerUserId = peerId ? peerId : row.peerUserId;
    c.transportHint = QStringLiteral("both");
    // The new row, the move and the delete in one transaction, in a turn of the incoming chain: an
    // envelope the chain is storing under the old id lands before the move, never after the delete.
    QPointer<MessagingController> self(this);
    SerialQueue::Guard turn = co_await m_persistChain.acquire();
    if (!self) throw StateError(QStringLiteral("messaging not ready"));
    std::function<void(Transaction&)> remap = [&db, c, oldId = row.id, newId = *newId](Transaction& tx) {
        db.localConversations.insertOnConflictUpdate(tx, c);
        LocalMessagesCompanion moved;
        moved.conversationId = newId;
        db.localMessages.update(tx, LocalMessagesTable::conversationId.eq(oldId), moved);
        db.localConversations.deleteWhere(tx, LocalConversationsTable::id.eq(oldId));
    };
    auto moving = db.run<void>(std::move(remap), true);
    co_await moving;
    const QString result = *newId;
    if (self && result != row.id) emit self->conversationMoved(row.id, result);
    co_return result;
}

}  // namespace velmor
