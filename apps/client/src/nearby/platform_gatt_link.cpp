#include "nearby/platform_gatt_link.h"

#include "nearby/platform_channel.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/mesh_packet.h"

#include <QCborMap>
#include <QCborParserError>
#include <QPointer>

namespace velmor {

namespace {

QString methodChannel() { return QString::fromLatin1(kBleMeshMethodChannel); }
QString eventChannel() { return QString::fromLatin1(kBleMeshEventChannel); }

}  // namespace

PlatformGattMeshLinkLayer::PlatformGattMeshLinkLayer(Messenger* messenger, PeerCallback onPeer,
                                                     BeaconLinkCallback onBeaconLink, QObject* parent)
    : MeshLinkLayer(parent), m_messenger(messenger), m_onPeer(std::move(onPeer)), m_onBeaconLink(std::move(onBeaconLink)) {}

PlatformGattMeshLinkLayer::~PlatformGattMeshLinkLayer() {
    if (m_messenger && m_listening) m_messenger->setEventListener(eventChannel(), {});
}

void PlatformGattMeshLinkLayer::emitEvent(MeshLinkEventKind kind, std::optional<QByteArray> bytes) {
    if (m_closed) return;
    emit events(MeshLinkEvent{kind, std::move(bytes)});
}

QCoro::Task<void> PlatformGattMeshLinkLayer::ensureListening() {
    if (m_listening || !m_messenger) co_return;
    QPointer<PlatformGattMeshLinkLayer> self(this);
    m_messenger->setEventListener(eventChannel(), [self](const QByteArray& bytes) {
        if (self) self->onHostEvent(bytes);
    });
    m_listening = true;
    Messenger* messenger = m_messenger;
    try {
        auto listening = invokePlatformMethod(messenger, eventChannel(), QStringLiteral("listen"));
        co_await listening;
    } catch (...) {
        // The next start listens again.
        if (self) {
            m_listening = false;
            messenger->setEventListener(eventChannel(), {});
        }
        throw;
    }
}

QCoro::Task<void> PlatformGattMeshLinkLayer::handle(MeshLinkCommand command) {
    QPointer<PlatformGattMeshLinkLayer> self(this);
    switch (command.kind) {
    case MeshLinkCommandKind::startScan: {
        auto listening = ensureListening();
        co_await listening;
        if (!self) co_return;
        auto starting = invokePlatformMethod(m_messenger, methodChannel(), QStringLiteral("start"));
        co_await starting;
        if (!self) co_return;
        m_up = true;
        emitEvent(MeshLinkEventKind::linkUp);
        co_return;
    }
    case MeshLinkCommandKind::stopScan: {
        auto stopping = invokePlatformMethod(m_messenger, methodChannel(), QStringLiteral("stop"));
        co_await stopping;
        if (!self) co_return;
        m_up = false;
        emitEvent(MeshLinkEventKind::linkDown);
        co_return;
    }
    case MeshLinkCommandKind::send: {
        if (!m_up || !command.bytes || command.bytes->isEmpty()) co_return;
        const QList<QByteArray> frames = BleFrameCodec::chunk(*command.bytes);
        Messenger* messenger = m_messenger;
        for (const QByteArray& frame : frames) {
            QCborMap args;
            args.insert(QStringLiteral("bytesB64"), encodeBase64(frame));
            auto sending = invokePlatformMethod(messenger, methodChannel(), QStringLiteral("send"), QCborValue(args));
            co_await sending;
            if (!self) co_return;
        }
        co_return;
    }
    }
}

QCoro::Task<void> PlatformGattMeshLinkLayer::dispose() {
    QPointer<PlatformGattMeshLinkLayer> self(this);
    try {
        auto stopping = invokePlatformMethod(m_messenger, methodChannel(), QStringLiteral("stop"));
        co_await stopping;
    } catch (...) {
    }
    if (!self) co_return;
    m_up = false;
    m_closed = true;
    if (m_messenger && m_listening) {
        m_listening = false;
        m_messenger->setEventListener(eventChannel(), {});
        try {
            auto cancelling = invokePlatformMethod(m_messenger, eventChannel(), QStringLiteral("cancel"));
            co_await cancelling;
        } catch (...) {
        }
    }
}

void PlatformGattMeshLinkLayer::onHostEvent(const QByteArray& bytes) {
    if (m_closed) return;
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !value.isMap()) return;
    const QCborMap m = value.toMap();
    const QCborValue kindValue = m.value(QStringLiteral("kind"));
    if (!kindValue.isString()) return;
    const QString kind = kindValue.toString();
    if (kind == QLatin1String("linkUp")) {
        emitEvent(MeshLinkEventKind::linkUp);
    } else if (kind == QLatin1String("linkDown")) {
        emitEvent(MeshLinkEventKind::linkDown);
    } else if (kind == QLatin1String("bytes")) {
        const QCborValue b64 = m.value(QStringLiteral("bytesB64"));
        if (!b64.isString() || b64.toString().isEmpty()) return;
        const std::optional<QByteArray> frame = decodeBase64Strict(b64.toString().toUtf8());
        if (!frame) return;
        std::optional<QByteArray> packet = m_reassembler.add(*frame);
        if (!packet) return;
        // The link the value came through ("id", added by newer hosts), for the beacon it may carry.
        const QCborValue linkValue = m.value(QStringLiteral("id"));
        if (linkValue.isString() && !linkValue.toString().isEmpty()) noteBeaconLink(linkValue.toString(), *packet);
        emitEvent(MeshLinkEventKind::bytesIn, *packet);
    } else if (kind == QLatin1String("peer")) {
        const QCborValue idValue = m.value(QStringLiteral("id"));
        if (!idValue.isString() || idValue.toString().isEmpty()) return;
        const QCborValue nameValue = m.value(QStringLiteral("name"));
        const QCborValue rssiValue = m.value(QStringLiteral("rssi"));
        if (!(nameValue.isString() || nameValue.isUndefined() || nameValue.isNull())) return;
        if (!(rssiValue.isInteger() || rssiValue.isUndefined() || rssiValue.isNull())) return;
        NearbyPeer peer;
        peer.id = idValue.toString();
        const QString name = nameValue.isString() ? nameValue.toString().trimmed() : QString();
        peer.displayName = name.isEmpty() ? peer.id : name;
        if (rssiValue.isInteger()) {
            const qint64 rssi = rssiValue.toInteger();
            if (rssi < INT32_MIN || rssi > INT32_MAX) return;
            peer.rssi = static_cast<int>(rssi);
        }
        if (m_onPeer) m_onPeer(peer);
    }
}

void PlatformGattMeshLinkLayer::noteBeaconLink(const QString& linkId, const QByteArray& packet) {
    if (!m_onBeaconLink) return;
    MeshPacket decoded;
    try {
        decoded = MeshPacketCodec::decode(packet);
    } catch (const FormatError&) {
        return;  // the engine drops it as well
    }
    if (decoded.kind != MeshPacketCodec::kindMeshControl) return;
    if (const std::optional<IdentityBeacon> beacon = IdentityBeacon::tryParse(decoded.payload))
        m_onBeaconLink(linkId, beacon->userId);
}

// --- Bundle -------------------------------------------------------------------------------------

std::unique_ptr<NearbyMeshBundle> NearbyMeshBundle::create(Messenger* messenger, NearbyDiscovery* discovery) {
    PlatformGattMeshLinkLayer::PeerCallback onPeer;
    PlatformGattMeshLinkLayer::BeaconLinkCallback onBeaconLink;
    if (auto* mutableDiscovery = qobject_cast<MutableNearbyDiscovery*>(discovery)) {
        QPointer<MutableNearbyDiscovery> target(mutableDiscovery);
        onPeer = [target](const NearbyPeer& peer) {
            if (target) target->upsertPeer(peer);
        };
        onBeaconLink = [target](const QString& linkId, const QString& userId) {
            if (target) target->noteBeaconLink(linkId, userId);
        };
    }
    auto link = std::make_unique<PlatformGattMeshLinkLayer>(messenger, std::move(onPeer), std::move(onBeaconLink));
    auto engine = std::make_shared<MeshEngine>(std::move(link));
    return std::unique_ptr<NearbyMeshBundle>(new NearbyMeshBundle(std::move(engine)));
}

QCoro::Task<void> NearbyMeshBundle::start() {
    std::shared_ptr<MeshEngine> engine = m_engine;
    auto starting = engine->start();
    co_await starting;
}

QCoro::Task<void> NearbyMeshBundle::stop() {
    std::shared_ptr<MeshEngine> engine = m_engine;
    auto stopping = engine->stop();
    co_await stopping;
}

QCoro::Task<void> NearbyMeshBundle::dispose() {
    std::shared_ptr<MeshEngine> engine = m_engine;
    auto disposing = engine->dispose();
    co_await disposing;
}

}  // namespace velmor
