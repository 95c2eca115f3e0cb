#pragma once

#include "velmor/crypto/safety_number.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace velmor {

class ProviderScope;

// The number two people compare at a first nearby meeting. The peer's key is the one their Signal
// session was built with (or the cached bundle, or the service's key for their username), never the
// unsigned beacon's; the beacon's key is only compared with it.
struct FirstMeetingNumber {
    std::optional<crypto::SafetyNumber> number;
    // The peer key the number was computed from; empty without a number.
    QByteArray peerKey;
    // The beacon announced a different key than the account's.
    bool beaconKeyDiffers = false;
};

// The device's own serialized identity public key, or none before the Signal material exists.
QCoro::Task<std::optional<QByteArray>> ownIdentityPublicKey(ProviderScope& scope);
// The peer identity key that the stored Signal session with `peerUserId` holds (its current state);
// none without a session, for a placeholder or unreadable record, or for an empty id.
QCoro::Task<std::optional<QByteArray>> sessionPeerIdentityKey(ProviderScope& scope, QString peerUserId);
// The peer's account identity key as this device trusts it: the session's, else the cached bundle's
// (by user id, then by username), else the service's for the username; none when nothing is known.
// Either id may be empty.
QCoro::Task<std::optional<QByteArray>> trustedPeerIdentityKey(ProviderScope& scope, QString userId, QString username);
// Never fails: any failure leaves no number.
QCoro::Task<FirstMeetingNumber> computeFirstMeetingNumber(ProviderScope& scope, NearbyPeer peer);

}  // namespace velmor
