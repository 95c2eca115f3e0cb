#include "velmor/crypto/crypto_engine.h"

#include "velmor/domain/errors.h"

namespace velmor::crypto {

bool PeerPrekeyBundle::isCompleteForPqxdh() const {
    return signedPrekeyId && signedPrekeyPublicKey && signedPrekeySignature && kyberPrekeyId && kyberPrekeyPublicKey &&
           kyberPrekeySignature && registrationId >= 0;
}

SessionStore::~SessionStore() = default;
CryptoEngine::~CryptoEngine() = default;

QByteArray PlaceholderSessionBlob::build(const QByteArray& identityKey) {
    QByteArray blob("P2", 2);
    blob.append('\0');
    blob.append(identityKey.first(std::min<qsizetype>(32, identityKey.size())));
    return blob;
}

bool PlaceholderSessionBlob::isPlaceholder(const QByteArray& blob) {
    return blob.size() >= 3 && blob[0] == 0x50 && blob[1] == 0x32 && blob[2] == 0x00;
}

PreparingCryptoEngine::PreparingCryptoEngine(SessionStore& sessions) : m_sessions(sessions) {}

QCoro::Task<QByteArray> PreparingCryptoEngine::encryptDm(QByteArray, QString) {
    throw UnsupportedError("Signal Protocol library is not linked yet: the placeholder engine refuses to encrypt");
    co_return QByteArray();
}

QCoro::Task<QByteArray> PreparingCryptoEngine::decryptDm(Envelope, QString, IdentityChangePolicy) {
    throw UnsupportedError("Signal Protocol library is not linked yet: the placeholder engine refuses to decrypt");
    co_return QByteArray();
}

QCoro::Task<bool> PreparingCryptoEngine::hasSession(QString peerUserId) {
    const auto blob = co_await m_sessions.loadSessionBlob(peerUserId);
    co_return blob && !blob->isEmpty();
}

QCoro::Task<void> PreparingCryptoEngine::ensureSessionFromBundle(PeerPrekeyBundle bundle) {
    co_await m_sessions.savePeerBundle(bundle);
    co_await m_sessions.saveSessionBlob(bundle.userId, PlaceholderSessionBlob::build(bundle.identityKey));
}

}  // namespace velmor::crypto
