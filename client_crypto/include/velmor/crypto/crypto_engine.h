#pragma once

#include "velmor/domain/envelope.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace velmor::crypto {

// One peer's published keys as the service hands them out.
struct PeerPrekeyBundle {
    QString userId;
    QString username;
    QString displayName;
    QString deviceId;
    QByteArray identityKey;
    qint64 registrationId = 0;
    std::optional<qint64> signedPrekeyId;
    std::optional<QByteArray> signedPrekeyPublicKey;
    std::optional<QByteArray> signedPrekeySignature;
    std::optional<qint64> kyberPrekeyId;
    std::optional<QByteArray> kyberPrekeyPublicKey;
    std::optional<QByteArray> kyberPrekeySignature;
    std::optional<qint64> oneTimePrekeyId;
    std::optional<QByteArray> oneTimePrekeyPublicKey;

    // All signed and Kyber parts present and a registration id that is not negative.
    bool isCompleteForPqxdh() const;

    bool operator==(const PeerPrekeyBundle&) const = default;
};

// Peers' bundles and one opaque session blob per peer user id, with the peer's identity key.
class SessionStore {
public:
    virtual ~SessionStore();
    virtual QCoro::Task<std::optional<QByteArray>> loadSessionBlob(QString peerUserId) = 0;
    // Writes the blob; an identity key stored with it stays.
    virtual QCoro::Task<void> saveSessionBlob(QString peerUserId, QByteArray blob) = 0;
    // The identity key stored with the peer's session; none when none was (rows of older files).
    virtual QCoro::Task<std::optional<QByteArray>> loadPeerIdentity(QString peerUserId) = 0;
    // The session blob and the peer's serialized identity key, in one write.
    virtual QCoro::Task<void> saveSession(QString peerUserId, QByteArray blob, QByteArray identityKey) = 0;
    virtual QCoro::Task<std::optional<PeerPrekeyBundle>> loadPeerBundle(QString userId) = 0;
    virtual QCoro::Task<std::optional<PeerPrekeyBundle>> loadPeerBundleByUsername(QString username) = 0;
    virtual QCoro::Task<void> savePeerBundle(PeerPrekeyBundle bundle) = 0;
};

// What opening a message may do when it carries another identity than the one stored for its
// sender. Over the mesh nobody vouches for the sender id, so a change is refused; over the cloud the
// service authenticated the sending account, so a change (a reinstall) is taken.
enum class IdentityChangePolicy { refuse, accept };

// The one seam through which one-to-one messages are sealed and opened.
class CryptoEngine {
public:
    virtual ~CryptoEngine();
    // Ciphertext in the packed one-to-one form.
    virtual QCoro::Task<QByteArray> encryptDm(QByteArray plaintext, QString peerUserId) = 0;
    virtual QCoro::Task<QByteArray> decryptDm(Envelope envelope, QString peerUserId,
                                              IdentityChangePolicy policy = IdentityChangePolicy::refuse) = 0;
    virtual QCoro::Task<bool> hasSession(QString peerUserId) = 0;
    virtual QCoro::Task<void> ensureSessionFromBundle(PeerPrekeyBundle bundle) = 0;
    virtual bool isReady() const = 0;
};

// The session blob the placeholder engine stores: "P2", 0x00, then up to 32 bytes of the identity key.
struct PlaceholderSessionBlob {
    static QByteArray build(const QByteArray& identityKey);
    static bool isPlaceholder(const QByteArray& blob);
};

// The engine of a device without Signal material: it records bundles but refuses to seal or open.
class PreparingCryptoEngine final : public CryptoEngine {
public:
    explicit PreparingCryptoEngine(SessionStore& sessions);
    QCoro::Task<QByteArray> encryptDm(QByteArray plaintext, QString peerUserId) override;
    QCoro::Task<QByteArray> decryptDm(Envelope envelope, QString peerUserId,
                                      IdentityChangePolicy policy = IdentityChangePolicy::refuse) override;
    QCoro::Task<bool> hasSession(QString peerUserId) override;
    QCoro::Task<void> ensureSessionFromBundle(PeerPrekeyBundle bundle) override;
    bool isReady() const override { return false; }

private:
    SessionStore& m_sessions;
};

}  // namespace velmor::crypto
