#pragma once

#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/safety_number.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace velmor {

class ProviderScope;

// The number two people compare at a first nearby meeting. The peer's key is the one their Signal
// session was built with (or the cached bundle, or the service's key for their username); the unsigned
// beacon's key is compared with it, and stands in for it only when none of them is known (an offline
// first meeting, which comparing in person makes trustworthy).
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
// The account identity key of the peer as the service vouches for it: the cached bundle's (by user id,
// then by username when that bundle is this user's), else the service's for `username` (when a user
// id is given, only if the service names that username as this user's); none when nothing is known
// (the service's failures included). Either id may be empty.
QCoro::Task<std::optional<QByteArray>> accountIdentityKey(ProviderScope& scope, QString userId, QString username);
// The peer's account identity key as this device trusts it: the session's, else the account's.
QCoro::Task<std::optional<QByteArray>> trustedPeerIdentityKey(ProviderScope& scope, QString userId, QString username);
// The identity a first message over the mesh from `userId` may carry, for its packed ciphertext: the
// key compared in person (an empty key when the message's is another), else the account's. None
// (any) when nothing is known, and for every message that is not a first one or whose sender has a
// stored session, which guards it itself.
QCoro::Task<crypto::FirstIdentity> meshFirstIdentity(ProviderScope& scope, QString userId, QString username,
                                                     QByteArray ciphertext);
// Never fails: any failure leaves no number.
QCoro::Task<FirstMeetingNumber> computeFirstMeetingNumber(ProviderScope& scope, NearbyPeer peer);

}  // namespace velmor
