#pragma once

#include "velmor/domain/envelope.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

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

// For a peer with no identity stored yet, the one serialized identity key a first message may carry.
// None takes any key (nobody can vouch for one); an empty key takes none.
using FirstIdentity = std::optional<QByteArray>;

// One message to open within a batch.
struct DmOpening {
    Envelope envelope;
    QString peerUserId;
    IdentityChangePolicy policy = IdentityChangePolicy::refuse;
    FirstIdentity firstIdentity{};
};

// What opening one message gave: the plaintext, or the failure it would have thrown.
struct DmOpened {
    std::optional<QByteArray> plaintext;
    std::exception_ptr failure;
};

// A session row the caller writes, together with the messages its advance opened.
struct SessionWrite {
    QString peerUserId;
    QByteArray blob;
    QByteArray identityKey;
};

// A run of openings whose session advances stay in memory until the caller has stored them with
// what they opened, in one write: a session never advances in the database ahead of its messages.
// While a batch is open the engine runs nothing else; it ends with committed() or abandoned().
class DmOpenBatch {
public:
    virtual ~DmOpenBatch();
    // Opens in order, each against the state the ones before left. Stops after the first opening
    // that used a pre-key or changed an identity (fewer results then): the batch must end there.
    virtual QCoro::Task<std::vector<DmOpened>> open(std::vector<DmOpening> openings) = 0;
    // The batch must end before anything more is opened.
    virtual bool mustEnd() const = 0;
    // The rows to write with the batch's messages (the last state per peer).
    virtual std::vector<SessionWrite> sessionWrites() const = 0;
    // The writes are stored: memory takes the advances and the pre-key changes take effect.
    virtual QCoro::Task<void> committed() = 0;
    // The writes were not stored: everything opened in the batch is forgotten.
    virtual void abandoned() = 0;
};

// The one seam through which one-to-one messages are sealed and opened.
class CryptoEngine {
public:
    virtual ~CryptoEngine();
    // Ciphertext in the packed one-to-one form.
    virtual QCoro::Task<QByteArray> encryptDm(QByteArray plaintext, QString peerUserId) = 0;
    virtual QCoro::Task<QByteArray> decryptDm(Envelope envelope, QString peerUserId,
                                              IdentityChangePolicy policy = IdentityChangePolicy::refuse,
                                              FirstIdentity firstIdentity = std::nullopt) = 0;
    virtual QCoro::Task<bool> hasSession(QString peerUserId) = 0;
    virtual QCoro::Task<void> ensureSessionFromBundle(PeerPrekeyBundle bundle) = 0;
    virtual bool isReady() const = 0;
    // Waits for the engine's turn. The default opens each message with decryptDm (which stores its
    // own session) and leaves nothing to write.
    virtual QCoro::Task<std::unique_ptr<DmOpenBatch>> beginOpenBatch();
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
                                      IdentityChangePolicy policy = IdentityChangePolicy::refuse,
                                      FirstIdentity firstIdentity = std::nullopt) override;
    QCoro::Task<bool> hasSession(QString peerUserId) override;
    QCoro::Task<void> ensureSessionFromBundle(PeerPrekeyBundle bundle) override;
    bool isReady() const override { return false; }

private:
    SessionStore& m_sessions;
};

}  // namespace velmor::crypto
