#include "velmor/mesh/mesh_engine.h"

#include "velmor/domain/errors.h"
#include "velmor/mesh/ble_frame.h"

namespace velmor {

namespace {
// Commands are built outside the co_await expression: g++ 12 mishandles temporaries of class type
// that are arguments inside one.
MeshLinkCommand command(MeshLinkCommandKind kind, std::optional<QByteArray> bytes = std::nullopt) {
    return MeshLinkCommand{kind, std::move(bytes)};
}

// No receiver joins more than 256 frames.
bool fitsRadioFrames(const QByteArray& packet) { return packet.size() <= BleFrameCodec::maxPacketSize; }
}  // namespace

MeshEngine::MeshEngine(std::unique_ptr<MeshLinkLayer> link, QObject* parent) : QObject(parent), m_link(std::move(link)) {}

MeshEngine::~MeshEngine() { QObject::disconnect(m_linkSubscription); }

QCoro::Task<void> MeshEngine::start() {
    if (m_running) co_return;
    m_running = true;
    // A failed stopScan leaves the subscription in place; never hold two.
    if (!m_linkSubscription)
        m_linkSubscription = connect(m_link.get(), &MeshLinkLayer::events, this, &MeshEngine::onLinkEvent);
    auto started = m_link->handle(command(MeshLinkCommandKind::startScan));
    co_await std::move(started);
}

QCoro::Task<void> MeshEngine::stop() {
    m_running = false;
    auto stopped = m_link->handle(command(MeshLinkCommandKind::stopScan));
    co_await std::move(stopped);
    QObject::disconnect(m_linkSubscription);
    m_linkSubscription = {};
}

QCoro::Task<void> MeshEngine::dispose() {
    co_await stop();
    m_closed = true;
    auto disposed = m_link->dispose();
    co_await std::move(disposed);
}

QCoro::Task<void> MeshEngine::sendEnvelope(Envelope envelope, std::optional<QString> senderUserId,
                                           std::optional<int> ttl, std::optional<QString> destUserId) {
    MeshPacket packet = MeshPacketCodec::fromEnvelope(envelope, destUserId, senderUserId, ttl);
    // Own packets are remembered first, so copies coming back through relays are dropped: under the
    // id as it reads back from the header, which keeps only the low byte of each character.
    remember(MeshPacketCodec::asReadBack(packet.id));
    const QByteArray bytes = MeshPacketCodec::encode(packet);
    if (!fitsRadioFrames(bytes)) throw ArgumentError("packet too large for radio frames");
    auto sent = m_link->handle(command(MeshLinkCommandKind::send, bytes));
    co_await std::move(sent);
}

void MeshEngine::remember(const QString& id) {
    if (m_seen.find(id) != m_seen.end()) return;
    m_seenOrder.push_back(id);
    m_seen.emplace(id, std::prev(m_seenOrder.end()));
    while (m_seenOrder.size() > maxSeen) {
        m_seen.erase(m_seenOrder.front());
        m_seenOrder.pop_front();
    }
}

void MeshEngine::onLinkEvent(const MeshLinkEvent& event) {
    if (event.kind != MeshLinkEventKind::bytesIn || !event.bytes) return;
    MeshPacket packet;
    try {
        packet = MeshPacketCodec::decode(*event.bytes);
    } catch (const FormatError&) {
        return;
    }
    if (hasSeen(packet.id)) return;
    remember(packet.id);
    if (!m_closed) emit incomingPackets(packet);
    if (packet.kind != MeshPacketCodec::kindMeshControl && packet.ttl > 1) {
        packet.ttl -= 1;
        relay(std::move(packet));  // not awaited: the task finishes on its own
    }
}

QCoro::Task<void> MeshEngine::relay(MeshPacket packet) {
    try {
        const QByteArray bytes = MeshPacketCodec::encode(packet);
        // A packet heard unframed can be longer than any receiver joins: not carried on.
        if (!fitsRadioFrames(bytes)) co_return;
        auto sent = m_link->handle(command(MeshLinkCommandKind::send, bytes));
        co_await std::move(sent);
    } catch (...) {
        // A relay that fails is simply not carried on.
    }
}

}  // namespace velmor
