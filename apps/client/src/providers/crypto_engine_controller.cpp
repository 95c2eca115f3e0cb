#include "providers/crypto_engine_controller.h"

#include "velmor/crypto/signal_engine.h"

#include <QPointer>
#include <QTimer>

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

QCoro::Task<void> CryptoEngineController::identityChanged(QPointer<CryptoEngineController> self, QString userId) {
    if (!self) co_return;
    if (self->m_identityChanged) {
        auto dropping = self->m_identityChanged(userId);
        co_await dropping;
    }
    if (self) emit self->peerIdentityChanged(userId);
}

QCoro::Task<void> CryptoEngineController::prekeysUsed(QPointer<CryptoEngineController> self, QList<QByteArray> remaining) {
    if (!self) co_return;
    auto saving = self->m_keystore.saveOneTimePrekeyRecords(remaining);
    co_await saving;
    if (!self || remaining.size() >= oneTimePrekeyLowWater) co_return;
    // The engine is inside the operation that used the key: the top-up waits for its turn after it.
    QTimer::singleShot(0, self.data(), [self] {
        if (self && !(self->m_topUp && !self->m_topUp->isReady())) self->m_topUp.emplace(self->topUp());
    });
}

QCoro::Task<void> CryptoEngineController::topUp() {
    QPointer<CryptoEngineController> self(this);
    auto engine = std::dynamic_pointer_cast<crypto::SignalProtocolEngine>(m_state);
    if (!engine || !m_session) co_return;
    const Session session = *m_session;
    crypto::SignalKeystore& keystore = m_keystore;
    crypto::SignalProtocolEngine::OneTimePrekeysChangedHandler persist = [&keystore](QList<QByteArray> all) {
        return keystore.saveOneTimePrekeyRecords(std::move(all));
    };
    try {
        auto topping = engine->topUpOneTimePrekeys(oneTimePrekeyLowWater, oneTimePrekeyBatch, persist);
        std::vector<OrderedJson> forms = co_await topping;
        if (!self || forms.empty() || !m_uploader) co_return;
        auto loading = keystore.load();
        const std::optional<crypto::GeneratedSignalPrekeySet> material = co_await loading;
        if (!self || !material) co_return;
        const OrderedJson signedForm = crypto::SignalMaterial::signedPrekeyUploadForm(material->signedPrekeyRecord);
        const OrderedJson kyberForm = crypto::SignalMaterial::kyberPrekeyUploadForm(material->kyberPrekeyRecord);
        auto uploading = m_uploader(session, std::move(forms), kyberForm, signedForm);
        co_await uploading;
    } catch (...) {
        // The keys stay stored; until an upload succeeds the service hands out bundles without them.
    }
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
    engine->setPeerIdentityChangedHandler([self](QString userId) { return identityChanged(self, std::move(userId)); });
    engine->setOneTimePrekeysChangedHandler(
        [self](QList<QByteArray> remaining) { return prekeysUsed(self, std::move(remaining)); });
    m_session = session;
    setState(std::move(engine));
    auto topping = topUp();
    co_await topping;
}

void CryptoEngineController::reset() {
    m_session.reset();
    setState(std::make_shared<crypto::PreparingCryptoEngine>(m_sessions));
}

}  // namespace velmor
