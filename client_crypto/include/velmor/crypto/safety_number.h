#pragma once

#include <QByteArray>
#include <QString>

namespace velmor::crypto {

// What two people compare to check each other's identity key; the same whichever side computes it.
struct SafetyNumber {
    QString digits;       // 60 digits: 12 groups of 5, 4 groups per line, 3 lines
    QString fingerprint;  // 64 lower-case hex characters

    static SafetyNumber fromIdentityKeys(const QByteArray& keyA, const QByteArray& keyB);

    bool operator==(const SafetyNumber&) const = default;
};

}  // namespace velmor::crypto
