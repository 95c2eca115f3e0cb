#pragma once

#include "velmor/domain/clock.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

// One person or radio around this device.
struct NearbyPeer {
    // The radio address ("AA:BB:CC:DD:EE:FF"), or "user:" + user id for a peer first known from a beacon.
    QString id;
    QString displayName;
    std::optional<int> rssi;
    std::optional<QString> fingerprintHint;
    bool simulated = false;
    std::optional<QString> userId;
    std::optional<QString> deviceId;
    std::optional<QString> username;
    std::optional<QString> identityPublicKeyB64;

    bool operator==(const NearbyPeer&) const = default;

    bool hasAccountIdentity() const;

    // A field that is none keeps the current value.
    struct Changes {
        std::optional<QString> displayName;
        std::optional<int> rssi;
        std::optional<QString> userId;
        std::optional<QString> deviceId;
        std::optional<QString> username;
        std::optional<QString> fingerprintHint;
        std::optional<QString> identityPublicKeyB64;
    };
    NearbyPeer copyWith(const Changes& changes) const;
};

// The fields of a received identity beacon, as the discovery list takes them.
struct BeaconIdentity {
    std::optional<QString> deviceId;
    std::optional<QString> displayName;
    std::optional<QString> identityPublicKeyB64;
    std::optional<QString> userId;
    std::optional<QString> username;
};

// What the device knows about the people around it; the whole list is published after each change.
class NearbyDiscovery : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NearbyDiscovery() override;

    virtual QList<NearbyPeer> peers() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

signals:
    void peersStream(const QList<velmor::NearbyPeer>& peers);
};

// A beacon lands on the radio entry of the link it came through, when the radio link noted that
// link (`noteBeaconLink`); otherwise on the entry under its own key, or on the one already carrying
// its user id. It never lands on some other radio peer that merely lacks an identity. The list is
// bounded: at most maxPeers entries (the one unheard longest gives way to a new one), texts of
// bounded length, and entries unheard for `unheardAfter` are dropped.
class MutableNearbyDiscovery final : public NearbyDiscovery {
    Q_OBJECT
public:
    static constexpr qsizetype maxPeers = 256;
    static constexpr std::chrono::seconds unheardAfter{60};
    static constexpr std::chrono::seconds expiryCheckEvery{15};
    // Longest radio address or "user:" key, and longest display name kept (longer names are cut).
    static constexpr qsizetype maxIdLength = 160;
    static constexpr qsizetype maxNameLength = 128;

    explicit MutableNearbyDiscovery(std::shared_ptr<Clock> clock = Clock::system(), QObject* parent = nullptr);
    ~MutableNearbyDiscovery() override;

    QList<NearbyPeer> peers() const override;
    void start() override;
    // Forgets every peer.
    void stop() override;
    void dispose();

    bool isRunning() const { return m_running; }

    // A radio sighting; it never removes an identity once attached.
    void upsertPeer(const NearbyPeer& peer);
    // A beacon of another user, under the key "user:" + its user id.
    void applyIdentityBeacon(const QString& key, const BeaconIdentity& beacon);
    // The next beacon of `userId` came through the radio link `linkId` (its radio address).
    void noteBeaconLink(const QString& linkId, const QString& userId);
    std::optional<NearbyPeer> peerForUserId(const QString& userId) const;
    bool isUserNearby(const QString& userId) const;

    // Drops the entries unheard for too long; also done on a timer while running.
    void expireUnheard();

private:
    void publish();
    // The entry under `id`, or a new one (evicting the one unheard longest when full); marks it heard.
    NearbyPeer& entry(const QString& id, bool* created);
    void removeAt(qsizetype index);

    std::shared_ptr<Clock> m_clock;
    std::unique_ptr<PeriodicTimer> m_expiryTimer;
    QList<NearbyPeer> m_peers;            // insertion order; shared with the last published list
    std::vector<qint64> m_heardMs;        // beside m_peers: when each was last heard
    QHash<QString, qsizetype> m_index;    // id → position in m_peers
    QList<std::pair<QString, QString>> m_beaconLinks;  // user id → link id, oldest first, each used once
    bool m_running = false;
    bool m_closed = false;
};

}  // namespace velmor

Q_DECLARE_METATYPE(velmor::NearbyPeer)
