#pragma once

#include "velmor/domain/secret_store.h"
#include "velmor/domain/text.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velmor::crypto {

// Starts the Signal Protocol library; start-up calls it once, after initNativeCrypto. Safe to repeat.
void initSignalProtocol();
bool signalProtocolInitialised();

// Maps a secret-store key to the one used under the current developer profile (the application
// passes its profile scoping; tests may pass none).
using SecretKeyScope = std::function<QString(const QString&)>;

// A device's Signal material: the private records and, when freshly generated, the public upload forms.
struct GeneratedSignalPrekeySet {
    int registrationId = 0;
    QByteArray identityPublicKey;  // empty when loaded
    QByteArray identityKeyPair;
    std::vector<OrderedJson> oneTimePrekeyUploadForms;  // empty when loaded
    QList<QByteArray> oneTimePrekeyRecords;
    OrderedJson signedPrekeyUploadForm = OrderedJson::object();
    QByteArray signedPrekeyRecord;
    OrderedJson kyberPrekeyUploadForm = OrderedJson::object();
    QByteArray kyberPrekeyRecord;
};

// Fresh one-time pre-keys: their records and upload forms, ids from `firstId` on.
struct GeneratedOneTimePrekeys {
    QList<QByteArray> records;
    std::vector<OrderedJson> uploadForms;
};

struct SignalMaterial {
    // Identity pair, registration id, one-time pre-keys 1 to 5, signed pre-key 1, Kyber pre-key 1.
    static GeneratedSignalPrekeySet generate();
    static GeneratedOneTimePrekeys generateOneTimePrekeys(std::uint32_t firstId, int count);
    // The upload forms of stored signed and Kyber records (the service takes both with every upload).
    static OrderedJson signedPrekeyUploadForm(const QByteArray& record);
    static OrderedJson kyberPrekeyUploadForm(const QByteArray& record);
    // 1..16383 from the secure random source.
    static int randomRegistrationId();
};

// The Signal material in the secret store.
class SignalKeystore {
public:
    explicit SignalKeystore(VelmorSecretStore& secrets, SecretKeyScope scope = {});
    // Writes the five keys in order, each write finished before the next.
    QCoro::Task<void> persistGenerated(GeneratedSignalPrekeySet set);
    // Nothing when any key is missing; FormatError when a stored value is malformed.
    QCoro::Task<std::optional<GeneratedSignalPrekeySet>> load();
    // Replaces the stored one-time pre-key records (used ones gone, new ones added), in id order.
    QCoro::Task<void> saveOneTimePrekeyRecords(QList<QByteArray> records);

private:
    QString key(const char* name) const;
    VelmorSecretStore& m_secrets;
    SecretKeyScope m_scope;
};

// The device's own Ed25519 key pair, from which the encryption fingerprint is shown.
class IdentityKeystore {
public:
    explicit IdentityKeystore(VelmorSecretStore& secrets, SecretKeyScope scope = {});
    QCoro::Task<void> ensure();
    // The 32-byte public key (the pair is made first when missing).
    QCoro::Task<QByteArray> publicKeyBytes();

private:
    QString key(const char* name) const;
    QCoro::Task<QByteArray> createAndPersist();
    VelmorSecretStore& m_secrets;
    SecretKeyScope m_scope;
};

}  // namespace velmor::crypto
