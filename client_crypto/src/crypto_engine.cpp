#include "velmor/crypto/crypto_engine.h"

#include "velmor/domain/errors.h"

namespace velmor::crypto {

bool PeerPrekeyBundle::isCompleteForPqxdh() const {
    return signedPrekeyId && signedPrekeyPublicKey && signedPrekeySignature && kyberPrekeyId && kyberPrekeyPublicKey &&
           kyberPrekeySignature && registrationId >= 0;
}

SessionStore::~SessionStore() = default;
CryptoEngine::~CryptoEngine() = default;
DmOpenBatch::~DmOpenBatch() = default;

namespace {

// Opens one by one through the engine; each opening stores its own session.
class OneByOneOpenBatch final : public DmOpenBatch {
public:
    explicit OneByOneOpenBatch(CryptoEngine& engine) : m_engine(engine) {}
    QCoro::Task<std::vector<DmOpened>> open(std::vector<DmOpening> openings) override {
        std::vector<DmOpened> out;
        out.reserve(openings.size());
        for (DmOpening& o : openings) {
            DmOpened result;
            try {
                auto opening = m_engine.decryptDm(std::move(o.envelope), o.peerUserId, o.policy, o.firstIdentity);
                QByteArray plain = co_await opening;
                result.plaintext = std::move(plain);
            } catch (...) {
                result.failure = std::current_exception();
            }
            out.push_back(std::move(result));
        }
        co_return out;
    }
    bool mustEnd() const override { return false; }
    std::vector<SessionWrite> sessionWrites() const override { return {}; }
    QCoro::Task<void> committed() override { co_return; }
    void abandoned() override {}

private:
    CryptoEngine& m_engine;
};

}  // namespace

QCoro::Task<std::unique_ptr<DmOpenBatch>> CryptoEngine::beginOpenBatch() {
    std::unique_ptr<DmOpenBatch> batch = std::make_unique<OneByOneOpenBatch>(*this);
    co_return batch;
}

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

QCoro::Task<QByteArray> PreparingCryptoEngine::decryptDm(Envelope, QString, IdentityChangePolicy, FirstIdentity) {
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
