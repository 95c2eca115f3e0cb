#include "providers/crypto_engine_controller.h"

#include "velmor/crypto/signal_engine.h"

#include <QPointer>

namespace velmor {

CryptoEngineController::CryptoEngineController(crypto::SessionStore& sessions, crypto::SignalKeystore& keystore,
                                               QObject* parent)
    : QObject(parent),
      m_sessions(sessions),
      m_keystore(keystore),
      m_state(std::make_shared<crypto::PreparingCryptoEngine>(sessions)) {}

CryptoEngineController::~CryptoEngineController() = default;

void CryptoEngineController::setState(std::shared_ptr<crypto::CryptoEngine> engine) {
    m_state = std::move(engine);
    emit stateChanged();
}

QCoro::Task<void> CryptoEngineController::activate(Session session) {
    QPointer<CryptoEngineController> self(this);
    crypto::SessionStore& sessions = m_sessions;
    auto loading = m_keystore.load();
    const std::optional<crypto::GeneratedSignalPrekeySet> material = co_await loading;
    if (!self) co_return;
    if (!material) {
        setState(std::make_shared<crypto::PreparingCryptoEngine>(sessions));
        co_return;
    }
    auto engine = std::make_shared<crypto::SignalProtocolEngine>(material->identityKeyPair, session.userId, sessions,
                                                                 material->registrationId);
    engine->loadLocalPrekeys(material->kyberPrekeyRecord, material->oneTimePrekeyRecords, material->signedPrekeyRecord);
    setState(std::move(engine));
}

void CryptoEngineController::reset() { setState(std::make_shared<crypto::PreparingCryptoEngine>(m_sessions)); }

}  // namespace velmor
