#pragma once

#include "velmor/domain/secret_store.h"
#include "velmor/domain/serial_queue.h"

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace velmor {
namespace platform {
class DataProtection;
}

// Writes `bytes` to `path` so that a reader sees either the old or the new content, with the old one
// kept as path.bak until the new one is in place. A failure leaves the old content and no path.tmp.
void atomicReplaceFile(const QString& path, const QByteArray& bytes);

// The encrypted vault: master.key (the vault key, sealed for this user) and secrets.vault (nonce,
// AES-256-GCM ciphertext, tag) with their .tmp/.bak recovery copies.
class DesktopEncryptedFileSecretStore final : public VelmorSecretStore {
public:
    using RestrictOwner = std::function<void(const QString& path)>;

    DesktopEncryptedFileSecretStore(QString vaultFolder, std::shared_ptr<platform::DataProtection> protection,
                                    RestrictOwner restrictOwner);
    ~DesktopEncryptedFileSecretStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, std::optional<QString> value) override;
    QCoro::Task<void> remove(QString key) override;
    QCoro::Task<void> deleteAll() override;

    QString vaultFolder() const;
    // The vault folder of this process's profile: <app support>/velmor_secrets/vault[_<profile>].
    static QString defaultVaultFolder();

    struct State;

private:
    // Runs `work` on the store's file thread, in turn.
    template <typename T>
    QCoro::Task<T> inTurn(std::function<T(State&)> work);

    std::shared_ptr<State> m_state;
    SerialQueue m_queue;
};

}  // namespace velmor
