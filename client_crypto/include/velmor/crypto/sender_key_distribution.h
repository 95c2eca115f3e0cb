#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velmor::crypto {

struct SenderKeyRecord;

// A member's sender key as parsed from a one-to-one plaintext.
struct SenderKeyDistributionMessage {
    QString groupId;
    QString userId;
    QString deviceId;
    QByteArray keyBlob;

    bool operator==(const SenderKeyDistributionMessage&) const = default;
};

// The plaintext that carries an own sender key to a member inside a one-to-one message.
struct SenderKeyDistribution {
    static QByteArray encode(const QString& groupId, const QByteArray& keyBlob, const QString& deviceId,
                             const QString& userId);
    // Nothing, never an exception, unless the plaintext is a well-formed distribution.
    static std::optional<SenderKeyDistributionMessage> tryParse(const QByteArray& plaintext);
    // The own key with the sending iteration zeroed: what members receive.
    static QByteArray blobForPeers(const SenderKeyRecord& own);
};

}  // namespace velmor::crypto
