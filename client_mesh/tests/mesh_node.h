#pragma once

#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/nearby_discovery.h"
#include "velmor/mesh/testing/airspace.h"

#include <memory>
#include <vector>

namespace velmor::test {

// One device of a simulated airspace with the whole nearby stack, wired as the app wires it:
// sightings into the discovery list, beacons of other users onto it.
struct MeshNode {
    MeshNode(SimulatedAirspace& air, const QString& user, std::shared_ptr<Clock> clock)
        : userId(user), device(air.addDevice("Radio " + user)) {
        discovery = std::make_unique<MutableNearbyDiscovery>(clock);
        auto owned = std::make_unique<SimulatedMeshLink>(
            air, device, [d = discovery.get()](const NearbyPeer& p) { d->upsertPeer(p); });
        link = owned.get();
        engine = std::make_shared<MeshEngine>(std::move(owned));
        transport = std::make_unique<BleMeshTransport>(engine, clock);
        transport->setLocalBeacon(IdentityBeacon{user, "dev-" + user, "name_" + user, "Person " + user, std::nullopt});
        QObject::connect(transport.get(), &MessageTransport::incoming,
                         [this](const IncomingEnvelope& e) { received.push_back(e.envelope); });
        QObject::connect(transport.get(), &BleMeshTransport::identityBeacons, [this](const IdentityBeacon& b) {
            ++beaconsHeard;
            if (b.userId == userId) return;
            discovery->applyIdentityBeacon("user:" + b.userId, BeaconIdentity{b.deviceId, b.displayName,
                                                                              b.identityPublicKeyB64, b.userId,
                                                                              b.username});
        });
        QObject::connect(engine.get(), &MeshEngine::incomingPackets, [this](const MeshPacket&) { ++published; });
    }

    int count(const QString& envelopeId) const {
        int n = 0;
        for (const auto& e : received) n += e.id == envelopeId;
        return n;
    }

    QString userId;
    SimulatedAirspace::DeviceId device;
    std::unique_ptr<MutableNearbyDiscovery> discovery;
    SimulatedMeshLink* link = nullptr;
    std::shared_ptr<MeshEngine> engine;
    std::unique_ptr<BleMeshTransport> transport;
    std::vector<Envelope> received;
    int beaconsHeard = 0;
    int published = 0;
};

inline Envelope envelopeTo(const QString& id, const QString& peer, const QByteArray& ciphertext = "sealed") {
    Envelope e;
    e.id = id;
    e.senderDeviceId = "sender-dev";
    e.recipientUserIds = {peer};
    e.conversationId = "c";
    e.ciphertext = ciphertext;
    return e;
}

}  // namespace velmor::test
