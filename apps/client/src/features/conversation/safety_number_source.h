#pragma once

#include "velmor/crypto/safety_number.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace velmor {

class ProviderScope;

// The safety number of a one-to-one chat: the own Signal identity key and the key the session in use
// holds for the peer, looked up by user id only. A key the service hands out now is never used: a
// service that swapped keys would otherwise show both people matching numbers. Fails with "local
// Signal identity not ready" or "no session with this peer".
QCoro::Task<crypto::SafetyNumber> computeConversationSafetyNumber(ProviderScope& scope, QString peerUserId);

}  // namespace velmor
