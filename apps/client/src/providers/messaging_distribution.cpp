// Sender-key distribution to a group's members.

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

// Sends this device's group sender key to the other listed members, each copy sealed inside a
// one-to-one message, so that finishDm on the receiving side can install it and open later group
// envelopes. The key and the member list are fetched first, and a failure there reaches the
// caller. Inside the loop a failure costs only that member, and m_distributedSenderKeys carries
// the successes over to later calls.
QCoro::Task<void> MessagingController::distributeSenderKey(QString conversationId) {
    QPointer<MessagingController> self(this);
    const std::optional<Session> session = m_scope.currentSession();
    if (!session || !cloudStarted()) co_return;
    CloudTransport* transport = m_cloud.get();
    crypto::GroupMessageService& groups = m_scope.groupMessageService();
    auto ensuring = groups.ensureOutgoingKey(conversationId, session->deviceId, session->userId);
    const crypto::SenderKeyRecord own = co_await ensuring;
    auto listing = m_scope.apiClient().listConversationMembers(*session, conversationId);
    const std::vector<OrderedJson> members = co_await listing;
    if (!self) co_return;
    // Encoded once, since the same bytes go to every member. The receiver's finishDm discards a
    // distribution whose user or device differs from the envelope's sender, so both ids must be
    // this session's.
    const QByteArray payload = crypto::SenderKeyDistribution::encode(
        conversationId, crypto::SenderKeyDistribution::blobForPeers(own), session->deviceId, session->userId);
    for (const OrderedJson& member : members) {
        if (!member.is_object()) continue;
        const std::optional<QString> id = jsonString(member, "id");
        const std::optional<QString> username = jsonString(member, "username");
        // Compares user ids, so the account's own entry is skipped whichever device is running.
        if (!id || !username || username->isEmpty() || *id == session->userId) continue;
        // Keyed per group and member: "g1|u2" being present does not stop u2 from getting the key
        // of g2.
        const QString pair = conversationId + QLatin1Char('|') + *id;
        if (m_distributedSenderKeys.contains(pair)) continue;
        try {
            auto starting = startDm(*username);
            const QString dmId = co_await starting;
            if (!self) co_return;
            auto reading = m_scope.database().localConversations.selectByKey(dmId);
            const std::optional<LocalConversation> dm = co_await reading;
            // The stored chat's peer wins; the listed member id stands in when the row is missing
            // or names no peer.
            const QString peer = dm && dm->peerUserId && !dm->peerUserId->isEmpty() ? *dm->peerUserId : *id;
            // Held as a shared pointer so the engine outlives the suspension while sealing.
            std::shared_ptr<crypto::CryptoEngine> engine = m_scope.cryptoEngine().state();
            crypto::MessageService service(*engine, m_scope.clock());
            auto sealing = service.sealDm(dmId, newMessageId(), payload, peer, session->deviceId);
            const Envelope envelope = co_await sealing;
            if (!self) co_return;
            // The transport of this distribution's start, even if a restart replaced it meanwhile.
            if (m_cloud.get() != transport || !transport) throw StateError(kNotReady);
            OutgoingEnvelope outgoing;
            outgoing.envelope = envelope;
            auto sending = transport->send(outgoing);
            co_await sending;
            if (!self) co_return;
            // Recorded only once the send has finished without throwing; any earlier, a failed
            // member would be skipped from then on and never get the key.
            m_distributedSenderKeys.insert(pair);
        } catch (...) {
            // Tried again at the next send.
        }
    }
}

}  // namespace velmor
