#pragma once

#include "velmor/crypto/safety_number.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace velmor {

class ProviderScope;

// The safety number of a one-to-one chat: the own Signal identity key and the peer's key as this
// device trusts it (trustedPeerIdentityKey): the session's whenever one exists, so a service that
// swaps keys later cannot change the number; before the first message, the cached bundle's or the
// service's, which comparing in person is there to check. Fails with "local Signal identity not
// ready", "not signed in" or "peer identity unavailable".
QCoro::Task<crypto::SafetyNumber> computeConversationSafetyNumber(ProviderScope& scope, QString peerUserId,
                                                                  QString peerUsername);

}  // namespace velmor
