#pragma once

// Small in-memory stand-ins for the stores the crypto library talks to. Every operation waits one
// event-loop turn, as the file- and database-backed stores do, so callers really interleave.

#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/secret_store.h"
#include "velmor/domain/serial_queue.h"

#include <QCoroTimer>

#include <chrono>
#include <stdexcept>
#include <map>

namespace velmor::test {

class MemorySecretStore final : public VelmorSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto turn = co_await m_queue.acquire();
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        ++reads;
        auto it = values.find(key);
        co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<void> write(QString key, std::optional<QString> value) override {
        auto turn = co_await m_queue.acquire();
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        ++writes;
        if (value)
            values[key] = *value;
        else
            values.erase(key);
    }
    QCoro::Task<void> remove(QString key) override { co_await write(std::move(key), std::nullopt); }
    QCoro::Task<void> deleteAll() override {
        auto turn = co_await m_queue.acquire();
        values.clear();
        co_return;
    }

    std::map<QString, QString> values;
    int reads = 0, writes = 0;

private:
    SerialQueue m_queue;
};

class MemorySessionStore final : public crypto::SessionStore {
public:
    QCoro::Task<std::optional<QByteArray>> loadSessionBlob(QString peer) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        auto it = blobs.find(peer);
        co_return it == blobs.end() ? std::nullopt : std::optional<QByteArray>(it->second);
    }
    QCoro::Task<void> saveSessionBlob(QString peer, QByteArray blob) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (failNextSave) {
            failNextSave = false;
            throw std::runtime_error("disk full");
        }
        blobs[peer] = blob;
    }
    QCoro::Task<std::optional<QByteArray>> loadPeerIdentity(QString peer) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        auto it = identities.find(peer);
        co_return it == identities.end() ? std::nullopt : std::optional<QByteArray>(it->second);
    }
    QCoro::Task<void> saveSession(QString peer, QByteArray blob, QByteArray identityKey) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (failNextSave) {
            failNextSave = false;
            throw std::runtime_error("disk full");
        }
        blobs[peer] = blob;
        identities[peer] = identityKey;
    }
    QCoro::Task<std::optional<crypto::PeerPrekeyBundle>> loadPeerBundle(QString userId) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        auto it = bundles.find(userId);
        co_return it == bundles.end() ? std::nullopt : std::optional<crypto::PeerPrekeyBundle>(it->second);
    }
    QCoro::Task<std::optional<crypto::PeerPrekeyBundle>> loadPeerBundleByUsername(QString username) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        for (const auto& [id, b] : bundles)
            if (b.username.toLower() == username.toLower()) co_return b;
        co_return std::nullopt;
    }
    QCoro::Task<void> savePeerBundle(crypto::PeerPrekeyBundle bundle) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        bundles[bundle.userId] = bundle;
    }

    std::map<QString, QByteArray> blobs;
    std::map<QString, QByteArray> identities;
    std::map<QString, crypto::PeerPrekeyBundle> bundles;
    bool failNextSave = false;
};

}  // namespace velmor::test
