#pragma once

#include "velmor/domain/secret_store.h"

#include <QMap>
#include <QStringList>

namespace velmor::test {

// An in-memory secret store that records the order of its writes and can be told to fail them.
class MemorySecretStore : public VelmorSecretStore {
public:
    QMap<QString, QString> values;
    QStringList writes;  // keys, in order, of writes and removals
    bool failWrites = false;
    bool failReads = false;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        if (failReads) throw std::runtime_error("read failed");
        if (!values.contains(key)) co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<void> write(QString key, std::optional<QString> value) override {
        if (failWrites) throw std::runtime_error("write failed");
        writes.append(key);
        if (value) values.insert(key, *value);
        else values.remove(key);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override { co_await write(key, std::nullopt); }
    QCoro::Task<void> deleteAll() override {
        values.clear();
        co_return;
    }
};

}  // namespace velmor::test
