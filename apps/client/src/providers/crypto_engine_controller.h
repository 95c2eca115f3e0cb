#pragma once

#include "network/session.h"
#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/text.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

// Holds the engine every seal and open goes through: the placeholder until the stored Signal
// material is loaded, then the Signal Protocol engine. Users keep the shared engine for the length of
// one operation, so a reset in between never pulls it away under them.
class CryptoEngineController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ready READ isReady NOTIFY stateChanged)
public:
    CryptoEngineController(crypto::SessionStore& sessions, crypto::SignalKeystore& keystore, QObject* parent = nullptr);
    ~CryptoEngineController() override;

    const std::shared_ptr<crypto::CryptoEngine>& state() const { return m_state; }
    bool isReady() const { return m_state->isReady(); }

    // The Signal engine from the stored material, or a new placeholder when none is stored.
    // Failures reach the caller and leave the engine as it was.
    QCoro::Task<void> activate(Session session);
    // A new placeholder.
    void reset();

    // Awaited whenever a peer's stored identity is about to be replaced by another one (a reinstall
    // seen over the cloud, or a new bundle from the service), before the new identity is stored: the
    // place to drop every verification recorded for that user. A failure refuses the new identity
    // (the message stays unopened and is tried again by the thread sync). Mesh messages never
    // replace an identity. Kept across activations.
    using PeerIdentityChangedHandler = std::function<QCoro::Task<void>(QString userId)>;
    void setPeerIdentityChangedHandler(PeerIdentityChangedHandler handler) { m_identityChanged = std::move(handler); }

    // Posts fresh one-time pre-keys with the stored signed and Kyber forms (the service's pre-key upload).
    using PrekeyUploader = std::function<QCoro::Task<void>(Session session, std::vector<OrderedJson> oneTimeForms,
                                                           OrderedJson kyberForm, OrderedJson signedForm)>;
    void setPrekeyUploader(PrekeyUploader uploader) { m_uploader = std::move(uploader); }

    // Fewer one-time pre-keys than this left: five new ones are made, stored and uploaded.
    static constexpr int oneTimePrekeyLowWater = 3;
    static constexpr int oneTimePrekeyBatch = 5;

signals:
    void stateChanged();
    // After a peer's changed identity was taken.
    void peerIdentityChanged(QString userId);

private:
    void setState(std::shared_ptr<crypto::CryptoEngine> engine);
    static QCoro::Task<void> identityChanged(QPointer<CryptoEngineController> self, QString userId);
    static QCoro::Task<void> prekeysUsed(QPointer<CryptoEngineController> self, QList<QByteArray> remaining);
    QCoro::Task<void> topUp();

    crypto::SessionStore& m_sessions;
    crypto::SignalKeystore& m_keystore;
    std::shared_ptr<crypto::CryptoEngine> m_state;
    std::optional<Session> m_session;
    PeerIdentityChangedHandler m_identityChanged;
    PrekeyUploader m_uploader;
    std::optional<QCoro::Task<void>> m_topUp;
};

}  // namespace velmor
