#pragma once

#include "velmor/domain/text.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace velmor::crypto {

// The sealed backup as it travels to and from the service.
struct BackupVaultBlob {
    int version = 1;
    QByteArray salt;
    QByteArray nonce;
    QByteArray cipherText;  // ciphertext followed by the 16-byte tag

    // StateError "salt/nonce too long for wire format" for a salt or nonce of 256 bytes or more.
    QByteArray encode() const;
    // FormatError for a blob too short to hold its parts; the version is not checked here.
    static BackupVaultBlob decode(const QByteArray& bytes);

    bool operator==(const BackupVaultBlob&) const = default;
};

// Seals a backup document under a passphrase: Argon2id (1 lane, 19,456 KiB, 2 passes, 32-byte key)
// over a random 16-byte salt, then AES-256-GCM. Key derivation runs on a worker thread.
class BackupVault {
public:
    static constexpr int kMemoryKiB = 19456;
    static constexpr int kIterations = 2;
    static constexpr int kSaltBytes = 16;

    // ArgumentError for an empty passphrase or a document that is not a JSON object.
    QCoro::Task<BackupVaultBlob> seal(OrderedJson document, QString passphrase);
    // ArgumentError for an empty passphrase; FormatError for a version other than 1, a salt or nonce
    // this build cannot use, a short ciphertext or a plaintext that is not a JSON object;
    // AuthenticationError for a wrong passphrase or damaged data.
    QCoro::Task<OrderedJson> open(BackupVaultBlob blob, QString passphrase);
};

}  // namespace velmor::crypto
