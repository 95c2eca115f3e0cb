#include "velmor/mesh/nearby_discovery.h"

#include <algorithm>

namespace velmor {

namespace {
bool filled(const std::optional<QString>& s) { return s && !s->isEmpty(); }

// Cut at a character boundary, so no surrogate pair is split.
QString clippedName(const QString& name) {
    if (name.size() <= MutableNearbyDiscovery::maxNameLength) return name;
    qsizetype cut = MutableNearbyDiscovery::maxNameLength;
    if (name.at(cut - 1).isHighSurrogate()) --cut;
    return name.left(cut);
}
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

MutableNearbyDiscovery::MutableNearbyDiscovery(std::shared_ptr<Clock> clock, QObject* parent)
    : NearbyDiscovery(parent), m_clock(std::move(clock)) {}

MutableNearbyDiscovery::~MutableNearbyDiscovery() = default;

QList<NearbyPeer> MutableNearbyDiscovery::peers() const { return m_peers; }

void MutableNearbyDiscovery::start() {
    m_running = true;
    if (!m_expiryTimer)
        m_expiryTimer = std::make_unique<PeriodicTimer>(m_clock, std::chrono::milliseconds(expiryCheckEvery),
                                                        [this] { expireUnheard(); });
    publish();
}

void MutableNearbyDiscovery::stop() {
    m_running = false;
    m_expiryTimer.reset();
    m_peers.clear();
    m_heardMs.clear();
    m_index.clear();
    m_beaconLinks.clear();
    publish();
}

void MutableNearbyDiscovery::dispose() {
    m_closed = true;
    m_expiryTimer.reset();
}

void MutableNearbyDiscovery::removeAt(qsizetype index) {
    m_peers.removeAt(index);
    m_heardMs.erase(m_heardMs.begin() + index);
    m_index.clear();
    for (qsizetype i = 0; i < m_peers.size(); ++i) m_index.insert(m_peers[i].id, i);
}

void MutableNearbyDiscovery::expireUnheard() {
    if (!m_running) return;
    const qint64 cutoff = m_clock->now().toMSecsSinceEpoch() - std::chrono::milliseconds(unheardAfter).count();
    bool changed = false;
    for (qsizetype i = m_peers.size() - 1; i >= 0; --i) {
        if (m_heardMs[static_cast<std::size_t>(i)] > cutoff) continue;
        m_peers.removeAt(i);
        m_heardMs.erase(m_heardMs.begin() + i);
        changed = true;
    }
    if (!changed) return;
    m_index.clear();
    for (qsizetype i = 0; i < m_peers.size(); ++i) m_index.insert(m_peers[i].id, i);
    publish();
}

NearbyPeer& MutableNearbyDiscovery::entry(const QString& id, bool* created) {
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    if (auto it = m_index.constFind(id); it != m_index.constEnd()) {
        *created = false;
        m_heardMs[static_cast<std::size_t>(*it)] = now;
        return m_peers[*it];
    }
    if (m_peers.size() >= maxPeers) {
        const auto oldest = std::min_element(m_heardMs.begin(), m_heardMs.end()) - m_heardMs.begin();
        removeAt(oldest);
    }
    *created = true;
    NearbyPeer fresh;
    fresh.id = id;
    m_peers.append(std::move(fresh));
    m_heardMs.push_back(now);
    m_index.insert(id, m_peers.size() - 1);
    return m_peers.last();
}

void MutableNearbyDiscovery::upsertPeer(const NearbyPeer& peer) {
    if (!m_running || peer.id.isEmpty() || peer.id.size() > maxIdLength) return;
    expireUnheard();
    NearbyPeer incoming = peer;
    incoming.displayName = clippedName(peer.displayName);
    bool created = false;
    NearbyPeer& stored = entry(incoming.id, &created);
    const NearbyPeer before = stored;
    if (created) {
        stored = incoming;
    } else if (!incoming.hasAccountIdentity()) {
        if (!incoming.displayName.isEmpty()) stored.displayName = incoming.displayName;
        if (incoming.rssi) stored.rssi = incoming.rssi;
    } else {
        stored = stored.copyWith({incoming.displayName, incoming.rssi, incoming.userId, incoming.deviceId,
                                  incoming.username, incoming.fingerprintHint, incoming.identityPublicKeyB64});
    }
    // A repeated sighting that changes nothing publishes nothing.
    if (created || !(stored == before)) publish();
}

void MutableNearbyDiscovery::applyIdentityBeacon(const QString& key, const BeaconIdentity& beacon) {
    if (!m_running || key.isEmpty() || key.size() > maxIdLength) return;
    expireUnheard();
    std::optional<QString> name;
    if (beacon.displayName) name = clippedName(*beacon.displayName);
    const NearbyPeer::Changes changes{name,           std::nullopt,    beacon.userId,
                                      beacon.deviceId, beacon.username, std::nullopt,
                                      beacon.identityPublicKeyB64};
    QString target = key;
    std::optional<QString> folded;
    if (beacon.userId) {
        const auto link = std::find_if(m_beaconLinks.cbegin(), m_beaconLinks.cend(),
                                       [&](const auto& note) { return note.first == *beacon.userId; });
        if (link != m_beaconLinks.cend()) {
            // The radio entry of its link; an entry the same person got under the beacon key goes.
            target = link->second;
            m_beaconLinks.erase(link);
            if (target != key) folded = key;
        } else if (!m_index.contains(key)) {
            if (const auto same = std::find_if(m_peers.cbegin(), m_peers.cend(),
                                               [&](const NearbyPeer& p) { return p.userId == beacon.userId; });
                same != m_peers.cend())
                target = same->id;
        }
    }
    bool created = false;
    NearbyPeer& stored = entry(target, &created);
    stored = stored.copyWith(changes);
    if (folded)
        if (const auto it = m_index.constFind(*folded); it != m_index.constEnd()) removeAt(*it);
    publish();
}

void MutableNearbyDiscovery::noteBeaconLink(const QString& linkId, const QString& userId) {
    if (!m_running || linkId.isEmpty() || linkId.size() > maxIdLength || userId.isEmpty()) return;
    m_beaconLinks.removeIf([&](const auto& note) { return note.first == userId; });
    while (m_beaconLinks.size() >= maxPeers) m_beaconLinks.removeFirst();
    m_beaconLinks.append({userId, linkId});
}

std::optional<NearbyPeer> MutableNearbyDiscovery::peerForUserId(const QString& userId) const {
    for (const auto& p : m_peers)
        if (p.userId == userId) return p;
    return std::nullopt;
}

bool MutableNearbyDiscovery::isUserNearby(const QString& userId) const { return peerForUserId(userId).has_value(); }

void MutableNearbyDiscovery::publish() {
    if (!m_closed) emit peersStream(m_peers);
}

}  // namespace velmor
