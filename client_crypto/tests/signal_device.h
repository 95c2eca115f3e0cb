#pragma once

// One signed-in device for engine tests: Signal material generated and persisted the way
// registration does it, and an engine activated from the stored material.

#include "memory_stores.h"

#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/text.h"
#include "velmor/test/support.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmor::test {

inline QByteArray formBytes(const OrderedJson& form, const char* key) {
    return *decodeBase64Strict(QByteArray::fromStdString(form.at(key).get<std::string>()));
}

struct SignalDevice {
    QString user;
    MemorySecretStore secrets;
    MemorySessionStore sessions;
    crypto::GeneratedSignalPrekeySet generated;
    std::unique_ptr<crypto::SignalProtocolEngine> engine;
    // Users whose changed identity the engine announced, in order; a set failure makes the hook fail.
    std::vector<QString> identityChanges;
    std::optional<QString> failIdentityChange;

    explicit SignalDevice(QString u) : user(std::move(u)) {
        generated = crypto::SignalMaterial::generate();
        runTask(crypto::SignalKeystore(secrets).persistGenerated(generated));
        activate();
    }
    // A new activation from the stored material, as after a restart.
    void activate() {
        engine.reset();
        const auto set = runTask(crypto::SignalKeystore(secrets).load());
        engine = std::make_unique<crypto::SignalProtocolEngine>(set->identityKeyPair, user, sessions, set->registrationId,
                                                                clock);
        engine->loadLocalPrekeys(set->kyberPrekeyRecord, set->oneTimePrekeyRecords, set->signedPrekeyRecord);
        // As the engine controller wires it: used-up one-time pre-keys leave the secret store.
        engine->setOneTimePrekeysChangedHandler([this](QList<QByteArray> records) {
            return crypto::SignalKeystore(secrets).saveOneTimePrekeyRecords(std::move(records));
        });
        engine->setPeerIdentityChangedHandler([this](QString userId) { return identityChanged(std::move(userId)); });
    }
    QCoro::Task<void> identityChanged(QString userId) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (failIdentityChange) throw std::runtime_error(failIdentityChange->toStdString());
        identityChanges.push_back(userId);
    }
    // The bundle the service would hand out, from the uploaded forms; `oneTime` picks a one-time key.
    crypto::PeerPrekeyBundle bundle(int oneTime = 0) const {
        crypto::PeerPrekeyBundle b;
        b.userId = user;
        b.username = user + "_name";
        b.displayName = user;
        b.deviceId = "dev-" + user;
        b.identityKey = generated.identityPublicKey;
        b.registrationId = generated.registrationId;
        const auto& s = generated.signedPrekeyUploadForm;
        b.signedPrekeyId = s.at("key_id").get<int>();
        b.signedPrekeyPublicKey = formBytes(s, "public_key");
        b.signedPrekeySignature = formBytes(s, "signature");
        const auto& k = generated.kyberPrekeyUploadForm;
        b.kyberPrekeyId = k.at("key_id").get<int>();
        b.kyberPrekeyPublicKey = formBytes(k, "public_key");
        b.kyberPrekeySignature = formBytes(k, "signature");
        if (oneTime >= 0) {
            const auto& o = generated.oneTimePrekeyUploadForms.at(static_cast<size_t>(oneTime));
            b.oneTimePrekeyId = o.at("key_id").get<int>();
            b.oneTimePrekeyPublicKey = formBytes(o, "public_key");
        }
        return b;
    }
    QByteArray seal(const QByteArray& text, const SignalDevice& to) { return runTask(engine->encryptDm(text, to.user)); }
    QByteArray open(const QByteArray& ciphertext, const SignalDevice& from,
                    crypto::IdentityChangePolicy policy = crypto::IdentityChangePolicy::refuse) {
        Envelope e;
        e.ciphertext = ciphertext;
        return runTask(engine->decryptDm(e, from.user, policy));
    }
    std::shared_ptr<Clock> clock = Clock::system();
};

}  // namespace velmor::test
