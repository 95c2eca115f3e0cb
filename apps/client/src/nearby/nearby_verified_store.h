#pragma once

#include "velmor/domain/secret_store.h"
#include "velmor/domain/serial_queue.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <map>
#include <optional>

namespace velmor {

// The people whose first nearby meeting was confirmed, each with the fingerprint of the identity key
// whose number was compared. A changed key is not verified. Kept in the secret store as a JSON array
// of {"u": user id, "f": fingerprint}, sorted by user id; one read-change-write at a time.
class NearbyVerifiedStore {
public:
    // `storageKey` is the profile-scoped key of "velmor.nearby_verified_v2".
    NearbyVerifiedStore(VelmorSecretStore& secrets, QString storageKey);

    static QString fingerprintOf(const QByteArray& identityKey);

    // False for an empty user id or fingerprint, and when the stored key differs.
    QCoro::Task<bool> isVerified(QString userId, QString fingerprint);
    // The fingerprint of the key compared for the person; none when nobody was compared.
    QCoro::Task<std::optional<QString>> verifiedFingerprint(QString userId);
    // Nothing for an empty user id or fingerprint.
    QCoro::Task<void> markVerified(QString userId, QString fingerprint);
    // Drops every verification of the person (their identity changed).
    QCoro::Task<void> forget(QString userId);

private:
    QCoro::Task<std::map<QString, QString>> load();
    QCoro::Task<void> save(std::map<QString, QString> entries);

    VelmorSecretStore& m_secrets;
    QString m_key;
    SerialQueue m_queue;
};

}  // namespace velmor
