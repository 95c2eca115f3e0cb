// Attachments: encrypted, uploaded, then sent as a payload.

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

// --- Attachments -------------------------------------------------------------------------------

QCoro::Task<void> MessagingController::sendAttachment(QString conversationId, QByteArray bytes,
                                                      std::optional<QString> caption, QString contentType,
                                                      QString fileName) {
    const std::optional<Session> session = m_scope.currentSession();
    if (!session || !cloudStarted()) throw StateError(kNotReady);
    if (bytes.isEmpty()) throw ArgumentError(QStringLiteral("attachment bytes must not be empty"));
    AppDatabase& db = m_scope.database();
    auto reading = db.localConversations.selectByKey(conversationId);
    const std::optional<LocalConversation> row = co_await reading;
    auto posting = assertCanPost(conversationId, row);
    co_await posting;
    auto blocking = assertNotBlockedPeer(row);
    co_await blocking;

    qint64 limit = ApiClient::kDefaultMaxUploadBytes;
    std::optional<MeProfile> me;
    try {
        auto loadingMe = m_scope.me().get();
        me = co_await loadingMe;
    } catch (...) {
        me.reset();
    }
    if (me && me->maxUploadBytes > 0) limit = me->maxUploadBytes;
    if (bytes.size() > limit) throw AttachmentTooLargeError(bytes.size(), limit);

    crypto::MediaCipher cipher;
    auto encrypting = cipher.encrypt(bytes);
    const crypto::MediaCiphertext sealed = co_await encrypting;
    if (sealed.bytes.size() > limit) throw AttachmentTooLargeError(sealed.bytes.size(), limit);
    if (!cloudStarted()) throw StateError(kNotReady);
    auto intending = m_scope.apiClient().uploadIntent(*session, contentType, sealed.bytes.size());
    const MediaUploadIntent intent = co_await intending;
    auto putting = m_scope.apiClient().putMediaContent(*session, intent.mediaId, sealed.bytes);
    co_await putting;

    OrderedJson media = OrderedJson::object();
    media["t"] = "media";
    media["v"] = 1;
    media["id"] = toStd(intent.mediaId);
    media["ct"] = toStd(contentType);
    media["name"] = toStd(fileName);
    media["k"] = toStd(encodeBase64(sealed.material.key));
    media["n"] = toStd(encodeBase64(sealed.material.nonce));
    const QString cap = caption.value_or(QString()).trimmed();
    if (!cap.isEmpty()) media["cap"] = toStd(cap);
    auto loading = m_scope.conversationPrefs().whenLoaded();
    co_await loading;
    if (const std::optional<qint64> expiry = disappearExpireUnix(conversationId)) media["exp"] = *expiry;
    const QByteArray plaintext = toJsonBytes(media);

    const QString messageId = newMessageId();
    Envelope envelope;
    if (isGroupLike(row)) {
        auto distributing = distributeSenderKey(conversationId);
        co_await distributing;
        auto sealing = m_scope.groupMessageService().sealGroup(conversationId, messageId, plaintext, session->deviceId,
                                                               session->userId);
        envelope = co_await sealing;
    } else {
        auto ensuring = ensureDmSession(row);
        co_await ensuring;
        const QString peerUserId = row ? row->peerUserId.value_or(QString()) : QString();
        std::shared_ptr<crypto::CryptoEngine> engine = m_scope.cryptoEngine().state();
        crypto::MessageService service(*engine, m_scope.clock());
        auto sealing = service.sealDm(conversationId, messageId, plaintext, peerUserId, session->deviceId);
        envelope = co_await sealing;
        if (row && isNearbyConversationId(conversationId)) {
            auto sending = echoThenRemappedCloudSend(messageId, envelope, plaintext, true, *row);
            co_await sending;
            co_return;
        }
    }
    auto sending = echoThenCloudSend(messageId, envelope, plaintext, true);
    co_await sending;
}

}  // namespace velmor
