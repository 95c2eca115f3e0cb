#include "nearby/nearby_verified_store.h"

#include "velmor/domain/text.h"

#include <QCryptographicHash>

namespace velmor {

NearbyVerifiedStore::NearbyVerifiedStore(VelmorSecretStore& secrets, QString storageKey)
    : m_secrets(secrets), m_key(std::move(storageKey)) {}

QString NearbyVerifiedStore::fingerprintOf(const QByteArray& identityKey) {
    return QString::fromLatin1(QCryptographicHash::hash(identityKey, QCryptographicHash::Sha256).toHex());
}

QCoro::Task<std::map<QString, QString>> NearbyVerifiedStore::load() {
    std::map<QString, QString> out;
    auto reading = m_secrets.read(m_key);
    const std::optional<QString> text = co_await reading;
    if (!text || text->isEmpty()) co_return out;
    const std::optional<OrderedJson> json = parseJson(text->toUtf8());
    // A bad stored set reads as empty: everyone is verified again at the next meeting.
    if (!json || !json->is_array()) co_return out;
    for (const auto& entry : *json) {
        if (!entry.is_object()) co_return std::map<QString, QString>();
        const std::optional<QString> user = jsonString(entry, "u");
        const std::optional<QString> fingerprint = jsonString(entry, "f");
        if (!user || !fingerprint || user->isEmpty() || fingerprint->isEmpty()) co_return std::map<QString, QString>();
        out[*user] = *fingerprint;
    }
    co_return out;
}

QCoro::Task<void> NearbyVerifiedStore::save(std::map<QString, QString> entries) {
    OrderedJson array = OrderedJson::array();
    for (const auto& [user, fingerprint] : entries) {  // std::map: sorted by user id
        OrderedJson entry = OrderedJson::object();
        entry["u"] = toStd(user);
        entry["f"] = toStd(fingerprint);
        array.push_back(entry);
    }
    const QString text = QString::fromUtf8(toJsonBytes(array));
    auto writing = m_secrets.write(m_key, text);
    co_await writing;
}

QCoro::Task<bool> NearbyVerifiedStore::isVerified(QString userId, QString fingerprint) {
    if (fingerprint.isEmpty()) co_return false;
    auto reading = verifiedFingerprint(std::move(userId));
    const std::optional<QString> stored = co_await reading;
    co_return stored == fingerprint;
}

QCoro::Task<std::optional<QString>> NearbyVerifiedStore::verifiedFingerprint(QString userId) {
    if (userId.isEmpty()) co_return std::nullopt;
    SerialQueue::Guard turn = co_await m_queue.acquire();
    auto loading = load();
    const std::map<QString, QString> entries = co_await loading;
    const auto it = entries.find(userId);
    if (it == entries.end()) co_return std::nullopt;
    co_return std::optional<QString>(it->second);
}

QCoro::Task<void> NearbyVerifiedStore::markVerified(QString userId, QString fingerprint) {
    if (userId.isEmpty() || fingerprint.isEmpty()) co_return;
    SerialQueue::Guard turn = co_await m_queue.acquire();
    auto loading = load();
    std::map<QString, QString> entries = co_await loading;
    entries[userId] = fingerprint;
    auto saving = save(entries);
    co_await saving;
}

QCoro::Task<void> NearbyVerifiedStore::forget(QString userId) {
    if (userId.isEmpty()) co_return;
    SerialQueue::Guard turn = co_await m_queue.acquire();
    auto loading = load();
    std::map<QString, QString> entries = co_await loading;
    if (!entries.erase(userId)) co_return;
    auto saving = save(entries);
    co_await saving;
}

}  // namespace velmor
