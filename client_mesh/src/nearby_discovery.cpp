#include "velmor/mesh/nearby_discovery.h"

namespace velmor {

namespace {
bool filled(const std::optional<QString>& s) { return s && !s->isEmpty(); }
}  // namespace

bool NearbyPeer::hasAccountIdentity() const { return filled(userId) && filled(username); }

NearbyPeer NearbyPeer::copyWith(const Changes& c) const {
    NearbyPeer p = *this;
    if (c.displayName) p.displayName = *c.displayName;
    if (c.rssi) p.rssi = c.rssi;
    if (c.userId) p.userId = c.userId;
    if (c.deviceId) p.deviceId = c.deviceId;
    if (c.username) p.username = c.username;
    if (c.fingerprintHint) p.fingerprintHint = c.fingerprintHint;
    if (c.identityPublicKeyB64) p.identityPublicKeyB64 = c.identityPublicKeyB64;
    return p;
}

NearbyDiscovery::~NearbyDiscovery() = default;

QList<NearbyPeer> MutableNearbyDiscovery::peers() const { return QList<NearbyPeer>(m_peers.begin(), m_peers.end()); }

void MutableNearbyDiscovery::start() {
    m_running = true;
    publish();
}

void MutableNearbyDiscovery::stop() {
    m_running = false;
    m_peers.clear();
    publish();
}

void MutableNearbyDiscovery::dispose() { m_closed = true; }

NearbyPeer* MutableNearbyDiscovery::find(const QString& id) {
    for (auto& p : m_peers)
        if (p.id == id) return &p;
    return nullptr;
}

void MutableNearbyDiscovery::upsertPeer(const NearbyPeer& peer) {
    if (!m_running) return;
    NearbyPeer* stored = find(peer.id);
    if (!stored) {
        m_peers.push_back(peer);
    } else if (!peer.hasAccountIdentity()) {
        if (!peer.displayName.isEmpty()) stored->displayName = peer.displayName;
        if (peer.rssi) stored->rssi = peer.rssi;
    } else {
        *stored = stored->copyWith({peer.displayName, peer.rssi, peer.userId, peer.deviceId, peer.username,
                                    peer.fingerprintHint, peer.identityPublicKeyB64});
    }
    publish();
}

void MutableNearbyDiscovery::applyIdentityBeacon(const QString& key, const BeaconIdentity& beacon) {
    if (!m_running) return;
    const NearbyPeer::Changes changes{beacon.displayName, std::nullopt,      beacon.userId,
                                      beacon.deviceId,    beacon.username, std::nullopt,
                                      beacon.identityPublicKeyB64};
    NearbyPeer* target = find(key);
    if (!target) {
        // The peer that already carries this user, else the oldest radio peer still without identity.
        for (auto& p : m_peers) {
            const bool sameUser = beacon.userId && p.userId == beacon.userId;
            if (sameUser || !filled(p.userId) || !filled(p.username)) {
                target = &p;
                break;
            }
        }
    }
    if (target) {
        *target = target->copyWith(changes);
    } else {
        NearbyPeer fresh;
        fresh.id = key;
        fresh = fresh.copyWith(changes);
        m_peers.push_back(std::move(fresh));
    }
    publish();
}

std::optional<NearbyPeer> MutableNearbyDiscovery::peerForUserId(const QString& userId) const {
    for (const auto& p : m_peers)
        if (p.userId == userId) return p;
    return std::nullopt;
}

bool MutableNearbyDiscovery::isUserNearby(const QString& userId) const { return peerForUserId(userId).has_value(); }

void MutableNearbyDiscovery::publish() {
    if (!m_closed) emit peersStream(peers());
}

}  // namespace velmor
