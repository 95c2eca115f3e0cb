#pragma once

#include "velmor/domain/errors.h"
#include "velmor/domain/secret_store.h"

#include <QMap>
#include <QStringList>

namespace velmor::test {

// A secret store in memory that records the order of its writes and whose reads or writes can be
// made to fail.
class MemorySecretStore final : public VelmorSecretStore {
public:
    QMap<QString, QString> values;
    QStringList writes;  // keys, in order, of writes and removals
    bool failReads = false;
    bool failWrites = false;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        if (failReads) throw StateError(QStringLiteral("vault unreadable"));
        const auto it = values.constFind(key);
        if (it == values.constEnd()) co_return std::nullopt;
        co_return *it;
    }
    QCoro::Task<void> write(QString key, std::optional<QString> value) override {
        if (failWrites) throw StateError(QStringLiteral("vault not writable"));
        writes.append(key);
        if (value) values.insert(key, *value);
        else values.remove(key);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        auto removing = write(std::move(key), std::nullopt);
        co_await removing;
    }
    QCoro::Task<void> deleteAll() override {
        values.clear();
        co_return;
    }
};

}  // namespace velmor::test
