#include "features/attachments/attachment_pictures.h"

#include <QHash>

namespace velmor::attachment_pictures {

namespace {

QHash<QString, QByteArray>& table() {
    static QHash<QString, QByteArray> pictures;
    return pictures;
}

}  // namespace

void put(const QString& key, QByteArray bytes) { table().insert(key, std::move(bytes)); }

void remove(const QString& key) { table().remove(key); }

void removeWithPrefix(const QString& prefix) {
    auto& pictures = table();
    for (auto it = pictures.begin(); it != pictures.end();) {
        if (it.key().startsWith(prefix)) it = pictures.erase(it);
        else ++it;
    }
}

bool contains(const QString& key) { return table().contains(key); }

ImageBytesSource source() {
    return [](const QString& key) -> QCoro::Task<std::optional<QByteArray>> {
        const auto it = table().constFind(key);
        std::optional<QByteArray> bytes;
        if (it != table().constEnd()) bytes = *it;
        co_return bytes;
    };
}

}  // namespace velmor::attachment_pictures
