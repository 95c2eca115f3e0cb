#pragma once

#include "network/session.h"
#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/signal_material.h"

#include <QCoroTask>
#include <QObject>

#include <memory>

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

signals:
    void stateChanged();

private:
    void setState(std::shared_ptr<crypto::CryptoEngine> engine);

    crypto::SessionStore& m_sessions;
    crypto::SignalKeystore& m_keystore;
    std::shared_ptr<crypto::CryptoEngine> m_state;
};

}  // namespace velmor
