#include "velmor/mesh/ble_mesh_transport.h"

#include "velmor/domain/errors.h"

namespace velmor {

BleMeshTransport::BleMeshTransport(std::shared_ptr<MeshEngine> engine, std::shared_ptr<Clock> clock, QObject* parent)
    : MessageTransport(parent), m_engine(std::move(engine)), m_clock(std::move(clock)) {}

BleMeshTransport::~BleMeshTransport() { QObject::disconnect(m_packetSubscription); }

QCoro::Task<void> BleMeshTransport::start() {
    if (m_started) co_return;
    m_started = true;
    co_await m_engine->start();
    QObject::disconnect(m_packetSubscription);
    m_packetSubscription = connect(m_engine.get(), &MeshEngine::incomingPackets, this, &BleMeshTransport::onPacket);
    co_await announceIdentity();
}

QCoro::Task<void> BleMeshTransport::stop() {
    m_started = false;
    QObject::disconnect(m_packetSubscription);
    m_packetSubscription = {};
    co_await m_engine->stop();
}

QCoro::Task<void> BleMeshTransport::send(OutgoingEnvelope outgoing) {
    if (!m_started) throw StateError("BleMeshTransport not started");
    const Envelope& envelope = outgoing.envelope;
    if (envelope.ttl && *envelope.ttl <= 0) throw ArgumentError("mesh TTL must be > 0");
    std::optional<QString> dest;
    if (!envelope.recipientUserIds.isEmpty()) dest = envelope.recipientUserIds.first();
    std::optional<QString> sender;
    if (m_localBeacon) sender = m_localBeacon->userId;
    // The task is made outside the co_await: g++ 12 mishandles class temporaries inside one.
    auto sent = m_engine->sendEnvelope(envelope, sender, envelope.ttl, dest);
    co_await std::move(sent);
}

QCoro::Task<void> BleMeshTransport::announceIdentity() {
    if (!m_started || !m_localBeacon) co_return;
    const IdentityBeacon beacon = *m_localBeacon;
    ++m_beaconCounter;
    const QDateTime now = m_clock->now().toUTC();
    Envelope envelope;
    envelope.id = QStringLiteral("beacon-%1-%2-%3").arg(beacon.deviceId).arg(m_beaconCounter).arg(now.toMSecsSinceEpoch());
    envelope.type = EnvelopeType::meshControl;
    envelope.senderDeviceId = beacon.deviceId;
    envelope.ciphertext = beacon.encode();
    envelope.createdAt = now;
    envelope.ttl = 1;
    const std::optional<QString> senderUserId = beacon.userId;
    auto sent = m_engine->sendEnvelope(envelope, senderUserId, 1, std::nullopt);
    co_await std::move(sent);
}

void BleMeshTransport::dispose() {
    QObject::disconnect(m_packetSubscription);
    m_packetSubscription = {};
    m_started = false;
    m_closed = true;
}

void BleMeshTransport::onPacket(const MeshPacket& packet) {
    if (packet.kind == MeshPacketCodec::kindMeshControl) {
        if (m_closed) return;
        if (auto beacon = IdentityBeacon::tryParse(packet.payload)) emit identityBeacons(*beacon);
        return;
    }
    if (m_closed) return;
    Envelope envelope;
    envelope.id = packet.id;
    envelope.type = packet.kind == MeshPacketCodec::kindGroup ? EnvelopeType::group : EnvelopeType::dm;
    envelope.senderDeviceId = packet.senderDeviceId.value_or(QStringLiteral("mesh"));
    envelope.senderUserId = packet.senderUserId;
    if (packet.destUserId) envelope.recipientUserIds = QStringList{*packet.destUserId};
    envelope.conversationId = packet.conversationId;
    envelope.ciphertext = packet.payload;
    envelope.ttl = packet.ttl;
    envelope.createdAt = m_clock->now().toUTC();
    emit incoming(IncomingEnvelope{std::move(envelope), TransportKind::nearby});
}

namespace {
QCoro::Task<void> announceDropping(QPointer<BleMeshTransport> transport) {
    if (!transport) co_return;
    try {
        co_await transport->announceIdentity();
    } catch (...) {
        // The next tick tries again.
    }
}
}  // namespace

IdentityBeaconTimer::IdentityBeaconTimer(std::shared_ptr<Clock> clock, BleMeshTransport& transport)
    : m_timer(std::move(clock), BleMeshTransport::beaconInterval,
              [t = QPointer<BleMeshTransport>(&transport)] { announceDropping(t); }) {}

}  // namespace velmor
