#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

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

class MutableNearbyDiscovery final : public NearbyDiscovery {
    Q_OBJECT
public:
    using NearbyDiscovery::NearbyDiscovery;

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
    std::optional<NearbyPeer> peerForUserId(const QString& userId) const;
    bool isUserNearby(const QString& userId) const;

private:
    void publish();
    NearbyPeer* find(const QString& id);

    std::vector<NearbyPeer> m_peers;  // insertion order; ids unique
    bool m_running = false;
    bool m_closed = false;
};

}  // namespace velmor

Q_DECLARE_METATYPE(velmor::NearbyPeer)
