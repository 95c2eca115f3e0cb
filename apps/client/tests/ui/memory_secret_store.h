#pragma once

#include "velmor/domain/errors.h"
#include "velmor/domain/secret_store.h"

#include <QHash>

namespace velmor::test {

// A secret store in memory whose reads or writes can be made to fail.
class MemorySecretStore final : public VelmorSecretStore {
public:
    QHash<QString, QString> values;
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
        if (value) values.insert(key, *value);
        else values.remove(key);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        values.remove(key);
        co_return;
    }
    QCoro::Task<void> deleteAll() override {
        values.clear();
        co_return;
    }
};

}  // namespace velmor::test
