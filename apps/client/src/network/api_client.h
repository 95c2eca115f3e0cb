#pragma once

#include "network/api_exception.h"
#include "network/api_models.h"
#include "network/http_client.h"
#include "network/session.h"
#include "network/tls_pinning.h"
#include "velmor/domain/secret_store.h"
#include "velmor/domain/text.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

namespace velmor {

// Time limits of the REST client by kind of call, and the clock they run on. Each deadline bounds
// the whole call, from the request to the last byte of the answer.
struct ApiClientOptions {
    std::shared_ptr<Clock> clock;  // the system clock when empty
    std::chrono::milliseconds signInDeadline{std::chrono::seconds(60)};
    std::chrono::milliseconds jsonDeadline{std::chrono::seconds(60)};
    std::chrono::milliseconds avatarDeadline{std::chrono::minutes(3)};
    // Media and backup contents.
    std::chrono::milliseconds contentDeadline{std::chrono::minutes(15)};
};

// The one client of the service's REST interface. Every HTTPS connection is pinned. Operations
// marked "mapped" fail with ApiException for every HTTP failure; the others let the HttpClientError
// through. Malformed answers fail with FormatError in both cases.
class ApiClient {
public:
    // Used when the profile answer names no positive upload limit.
    static constexpr qint64 kDefaultMaxUploadBytes = 100LL * 1024 * 1024;
    static constexpr qint64 kMaxAvatarBytes = 2097152;
    // The largest answer of a JSON call (and of an avatar): far above any answer the service gives.
    static constexpr qint64 kMaxJsonAnswerBytes = 16LL * 1024 * 1024;
    // What the media cipher adds to an attachment (its tag).
    static constexpr qint64 kMediaCipherOverhead = 16;
    static constexpr qint64 kMaxBackupAnswerBytes = 256LL * 1024 * 1024;

    // The build's base URL and pins.
    explicit ApiClient(VelmorSecretStore& secrets);
    // Fails with a StateError when `baseUrl` is HTTPS and `pins` holds none.
    ApiClient(VelmorSecretStore& secrets, QString baseUrl, QStringList pins, ApiClientOptions options = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const QString& baseUrl() const { return m_baseUrl; }
    const QStringList& pins() const { return m_pinList; }
    // The largest media answer accepted: the service's upload limit (as the last profile answer gave
    // it) plus the cipher's overhead.
    qint64 maxMediaAnswerBytes() const { return m_maxUploadBytes + kMediaCipherOverhead; }
    // The WebSocket address: wss for an https base URL (ws otherwise), its host and port, "/v1/ws".
    QUrl wsUrl() const;

    // Session storage (token first on write and delete).
    QCoro::Task<void> saveSession(Session session);
    QCoro::Task<std::optional<Session>> loadSession();
    QCoro::Task<void> clearSession();

    // Sign-in calls (no bearer token).
    QCoro::Task<AuthConfig> authConfig();
    QCoro::Task<AuthStartResult> authStart(QString channel, QString destination);
    QCoro::Task<AuthVerifyResult> authVerify(QString challengeId, QString code);
    // `register` on the wire; saves the session before returning it. Mapped.
    QCoro::Task<Session> registerAccount(QString accountProof, QString displayName, QByteArray identityKey,
                                         qint64 registrationId, QString username);
    QCoro::Task<Session> linkDevice(QString accountProof, QByteArray identityKey, qint64 registrationId);  // mapped
    QCoro::Task<Session> linkDeviceByCode(QByteArray identityKey, QString linkCode, qint64 registrationId);  // mapped
    QCoro::Task<OrderedJson> authOAuth(QString idToken, QString nonce, QString provider);  // mapped

    // Account and devices.
    QCoro::Task<void> logout(Session session);
    QCoro::Task<MeProfile> fetchMe(Session session);  // mapped
    QCoro::Task<QString> updateDisplayName(Session session, QString name);  // mapped
    QCoro::Task<void> deleteAccount(Session session, QString username);  // mapped
    QCoro::Task<void> uploadAvatar(Session session, QByteArray bytes, QString contentType);
    QCoro::Task<void> deleteAvatar(Session session);
    // Nothing for an empty body or a 404.
    QCoro::Task<std::optional<QByteArray>> fetchUserAvatar(Session session, QString userId);
    QCoro::Task<QList<UserSearchHit>> searchUsers(Session session, QString query);
    QCoro::Task<void> registerPushToken(Session session, QString token);
    QCoro::Task<void> revokeDevice(Session session, QString deviceId);
    QCoro::Task<DeviceLinkCode> createDeviceLinkCode(Session session);  // mapped

    // Conversations, members and envelopes; conversation objects are returned as the service sent them.
    QCoro::Task<std::vector<OrderedJson>> listConversations(Session session);  // mapped
    QCoro::Task<OrderedJson> createDm(Session session, QString peerUsername);
    QCoro::Task<OrderedJson> createGroup(Session session, QStringList memberUsernames, QString title);
    QCoro::Task<OrderedJson> createChannel(Session session, QStringList memberUsernames, QString title);  // mapped
    QCoro::Task<OrderedJson> patchConversation(Session session, QString conversationId, QString title);  // mapped
    QCoro::Task<std::vector<OrderedJson>> listConversationMembers(Session session, QString conversationId);
    QCoro::Task<void> addConversationMember(Session session, QString conversationId, QString username);  // mapped
    QCoro::Task<void> removeConversationMember(Session session, QString conversationId, QString userId);  // mapped
    QCoro::Task<void> setConversationMemberRole(Session session, QString conversationId, QString userId,
                                                QString role);  // mapped
    QCoro::Task<void> uploadConversationAvatar(Session session, QString conversationId, QByteArray bytes,
                                               QString contentType);
    QCoro::Task<void> deleteConversationAvatar(Session session, QString conversationId);
    QCoro::Task<std::optional<QByteArray>> fetchConversationAvatar(Session session, QString conversationId);
    QCoro::Task<std::vector<OrderedJson>> listEnvelopes(Session session, QString conversationId);
    QCoro::Task<OrderedJson> postEnvelope(Session session, QByteArray ciphertext, QString conversationId,
                                          QString envelopeId);  // mapped

    // Keys.
    QCoro::Task<void> uploadPrekeys(Session session, std::vector<OrderedJson> oneTimeForms, OrderedJson kyberForm,
                                    OrderedJson signedForm);
    QCoro::Task<OrderedJson> fetchPrekeyBundle(Session session, QString username);
    QCoro::Task<QByteArray> fetchPeerIdentityKey(Session session, QString username);  // mapped

    // Media and backups.
    QCoro::Task<MediaUploadIntent> uploadIntent(Session session, QString contentType, qint64 size);
    QCoro::Task<void> putMediaContent(Session session, QString mediaId, QByteArray bytes);
    QCoro::Task<QByteArray> getMediaContent(Session session, QString mediaId);
    QCoro::Task<BackupUploadIntent> backupUploadIntent(Session session, qint64 size);
    QCoro::Task<void> putBackupContent(Session session, QString backupId, QByteArray bytes);  // mapped
    QCoro::Task<QByteArray> getBackupContent(Session session, QString backupId);  // mapped
    QCoro::Task<QList<BackupListItem>> listBackups(Session session);  // mapped

private:
    enum class Mapping { raw, mapped };
    struct Call {
        QByteArray method;
        QString path;
        std::optional<OrderedJson> json;
        QByteArray binary;
        QString contentType;  // binary uploads only
        HttpTimeouts timeouts;
        bool jsonCall = false;
        qint64 maxAnswerBytes = kMaxJsonAnswerBytes;
    };

    QUrl endpoint(const QString& path) const;
    QCoro::Task<HttpResponse> signInCall(QByteArray method, QString path, std::optional<OrderedJson> body,
                                         Mapping mapping);
    QCoro::Task<HttpResponse> authed(Session session, Call call, Mapping mapping);
    QCoro::Task<HttpResponse> authedJson(Session session, QByteArray method, QString path,
                                         std::optional<OrderedJson> body, Mapping mapping);
    QCoro::Task<Session> signInAndSave(QString path, OrderedJson body);
    std::unique_ptr<HttpClient> newClient() const;

    VelmorSecretStore& m_secrets;
    QString m_baseUrl;
    QStringList m_pinList;
    std::optional<TlsPinSet> m_pins;
    ApiClientOptions m_options;
    qint64 m_maxUploadBytes = kDefaultMaxUploadBytes;
    std::unique_ptr<HttpClient> m_plain;
};

// A path segment percent-encoded as a URI component.
QString encodePathSegment(const QString& segment);

}  // namespace velmor
