#include "providers/nearby_identity.h"

#include "nearby/nearby_verified_store.h"
#include "network/api_client.h"
#include "network/api_models.h"
#include "providers/provider_scope.h"
#include "velmor/crypto/crypto_engine.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/text.h"
#include "velmor/signal/keys.h"
#include "velmor/signal/session_record.h"

#include <algorithm>

namespace velmor {

namespace {

signal::ByteView view(const QByteArray& b) {
    return signal::ByteView(reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size()));
}

QByteArray bytesOf(const signal::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

std::optional<QByteArray> sessionRemoteKey(const QByteArray& blob) {
    if (blob.isEmpty() || crypto::PlaceholderSessionBlob::isPlaceholder(blob)) return std::nullopt;
    try {
        const signal::SessionRecord record = signal::SessionRecord::deserialize(view(blob));
        const std::optional<signal::IdentityKey> key = record.remoteIdentityKey();
        if (!key) return std::nullopt;
        return bytesOf(key->serialize());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> ownIdentityPublicKey(ProviderScope& scope) {
    auto loading = scope.signalKeystore().load();
    const std::optional<crypto::GeneratedSignalPrekeySet> material = co_await loading;
    if (!material || material->identityKeyPair.isEmpty()) co_return std::nullopt;
    std::optional<QByteArray> out;
    try {
        const signal::IdentityKeyPair pair = signal::IdentityKeyPair::deserialize(view(material->identityKeyPair));
        out = bytesOf(pair.publicKey().serialize());
    } catch (...) {
        out.reset();
    }
    co_return out;
}

QCoro::Task<std::optional<QByteArray>> sessionPeerIdentityKey(ProviderScope& scope, QString peerUserId) {
    if (peerUserId.isEmpty()) co_return std::nullopt;
    auto loading = scope.sessionStore().loadSessionBlob(peerUserId);
    const std::optional<QByteArray> blob = co_await loading;
    if (!blob) co_return std::nullopt;
    co_return sessionRemoteKey(*blob);
}

QCoro::Task<std::optional<QByteArray>> accountIdentityKey(ProviderScope& scope, QString userId, QString username) {
    crypto::SessionStore& sessions = scope.sessionStore();
    std::optional<crypto::PeerPrekeyBundle> bundle;
    if (!userId.isEmpty()) {
        auto loading = sessions.loadPeerBundle(userId);
        bundle = co_await loading;
    }
    if ((!bundle || bundle->identityKey.isEmpty()) && !username.isEmpty()) {
        auto loading = sessions.loadPeerBundleByUsername(username);
        bundle = co_await loading;
        // A name paired with another user's id (a beacon can say anything) vouches for nobody.
        if (bundle && !userId.isEmpty() && bundle->userId != userId) bundle.reset();
    }
    if (bundle && !bundle->identityKey.isEmpty()) co_return std::optional<QByteArray>(bundle->identityKey);
    const std::optional<Session> session = scope.currentSession();
    if (!session || username.isEmpty()) co_return std::nullopt;
    std::optional<QByteArray> out;
    try {
        // With a user id, the service must name this username as theirs.
        bool theirs = userId.isEmpty();
        if (!theirs) {
            auto searching = scope.apiClient().searchUsers(*session, username);
            const QList<UserSearchHit> hits = co_await searching;
            theirs = std::any_of(hits.begin(), hits.end(), [&](const UserSearchHit& h) {
                return h.id == userId && h.username.compare(username, Qt::CaseInsensitive) == 0;
            });
        }
        if (theirs) {
            auto fetching = scope.apiClient().fetchPeerIdentityKey(*session, username);
            const QByteArray key = co_await fetching;
            if (!key.isEmpty()) out = key;
        }
    } catch (...) {
        out.reset();  // offline, or no such account: nothing is known
    }
    co_return out;
}

QCoro::Task<std::optional<QByteArray>> trustedPeerIdentityKey(ProviderScope& scope, QString userId, QString username) {
    // Once a session exists its key is the one shown, whatever a bundle or the service says now.
    auto fromSession = sessionPeerIdentityKey(scope, userId);
    if (std::optional<QByteArray> key = co_await fromSession) co_return key;
    auto fromAccount = accountIdentityKey(scope, userId, username);
    std::optional<QByteArray> key = co_await fromAccount;
    co_return key;
}

QCoro::Task<crypto::FirstIdentity> meshFirstIdentity(ProviderScope& scope, QString userId, QString username,
                                                     QByteArray ciphertext) {
    const std::optional<QByteArray> carried = crypto::SignalProtocolEngine::firstMessageIdentity(ciphertext);
    if (!carried || userId.isEmpty()) co_return std::nullopt;
    auto fromSession = sessionPeerIdentityKey(scope, userId);
    if (co_await fromSession) co_return std::nullopt;
    auto reading = scope.nearbyVerifiedStore().verifiedFingerprint(userId);
    const std::optional<QString> compared = co_await reading;
    if (compared)
        co_return NearbyVerifiedStore::fingerprintOf(*carried) == *compared ? carried : std::optional<QByteArray>(QByteArray());
    auto knowing = accountIdentityKey(scope, userId, username);
    const std::optional<QByteArray> known = co_await knowing;
    co_return known;
}

QCoro::Task<FirstMeetingNumber> computeFirstMeetingNumber(ProviderScope& scope, NearbyPeer peer) {
    FirstMeetingNumber out;
    try {
        auto owning = ownIdentityPublicKey(scope);
        const std::optional<QByteArray> own = co_await owning;
        // A beacon without an account names nobody the service could vouch for.
        const QString userId = peer.userId.value_or(QString());
        std::optional<QByteArray> theirs;
        if (!userId.isEmpty()) {
            auto trusting = trustedPeerIdentityKey(scope, userId, peer.username.value_or(QString()));
            theirs = co_await trusting;
        }
        const QString announced = peer.identityPublicKeyB64.value_or(QString());
        const std::optional<QByteArray> beaconKey =
            announced.isEmpty() ? std::nullopt : decodeBase64Strict(announced.toUtf8());
        if (own && theirs) {
            out.number = crypto::SafetyNumber::fromIdentityKeys(*own, *theirs);
            out.peerKey = *theirs;
            out.beaconKeyDiffers = !announced.isEmpty() && (!beaconKey || *beaconKey != *theirs);
        } else if (own && beaconKey && !beaconKey->isEmpty()) {
            out.number = crypto::SafetyNumber::fromIdentityKeys(*own, *beaconKey);
            out.peerKey = *beaconKey;
        }
    } catch (...) {
        out = FirstMeetingNumber{};
    }
    co_return out;
}

}  // namespace velmor
