#pragma once

#include "velmor/domain/envelope.h"
#include "velmor/mesh/mesh_link_layer.h"
#include "velmor/mesh/mesh_packet.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

namespace velmor {

// The mesh node of this device: sends own packets, suppresses duplicates by packet id, publishes
// every new packet and floods it on with one hop less. It never looks at a packet's destination.
class MeshEngine : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t maxSeen = 1000;

    // The engine owns the link.
    explicit MeshEngine(std::unique_ptr<MeshLinkLayer> link, QObject* parent = nullptr);
    ~MeshEngine() override;

    QCoro::Task<void> start();
    // Always sends stopScan, also when not running.
    QCoro::Task<void> stop();
    // stop, close `incomingPackets`, dispose the link. The engine is not used again.
    QCoro::Task<void> dispose();

    // Completes when the link has taken the packet; encoding and link failures reach the caller.
    QCoro::Task<void> sendEnvelope(Envelope envelope, std::optional<QString> senderUserId, std::optional<int> ttl,
                                   std::optional<QString> destUserId);

    bool isRunning() const { return m_running; }
    MeshLinkLayer& link() const { return *m_link; }
    std::size_t seenCount() const { return m_seenOrder.size(); }
    bool hasSeen(const QString& id) const { return m_seen.find(id) != m_seen.end(); }

signals:
    // Every packet received for the first time, in arrival order.
    void incomingPackets(const velmor::MeshPacket& packet);

private:
    void onLinkEvent(const MeshLinkEvent& event);
    void remember(const QString& id);
    QCoro::Task<void> relay(MeshPacket packet);

    struct QStringHash {
        std::size_t operator()(const QString& s) const noexcept { return qHash(s); }
    };

    std::unique_ptr<MeshLinkLayer> m_link;
    std::list<QString> m_seenOrder;
    std::unordered_map<QString, std::list<QString>::iterator, QStringHash> m_seen;
    QMetaObject::Connection m_linkSubscription;
    bool m_running = false;
    bool m_closed = false;
};

}  // namespace velmor
