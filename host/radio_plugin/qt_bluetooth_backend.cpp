#include "qt_bluetooth_backend.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QLowEnergyController>
#include <QLowEnergyService>

namespace velmor::radio {

namespace {
QBluetoothUuid meshService() { return QBluetoothUuid(QString::fromLatin1(kMeshServiceUuid)); }
QBluetoothUuid meshCharacteristic() { return QBluetoothUuid(QString::fromLatin1(kMeshCharacteristicUuid)); }
}  // namespace

// One peer: connect, find the service and its characteristic, subscribe, then carry writes.
class QtBluetoothBackend::Connection final : public QObject,
                                             public RadioPeerLink,
                                             public std::enable_shared_from_this<Connection> {
public:
    Connection(const QBluetoothDeviceInfo& info, quint64 attempt, std::weak_ptr<RadioEvents> events)
        : m_address(info.address().toUInt64()), m_attempt(attempt), m_events(std::move(events)),
          m_controller(QLowEnergyController::createCentral(info)) {}

    ~Connection() override { close(); }

    void begin() {
        QLowEnergyController* c = m_controller.get();
        QObject::connect(c, &QLowEnergyController::connected, this, [this] { m_controller->discoverServices(); });
        QObject::connect(c, &QLowEnergyController::discoveryFinished, this, [this] { onServices(); });
        QObject::connect(c, &QLowEnergyController::errorOccurred, this, [this] { fail(); });
        QObject::connect(c, &QLowEnergyController::disconnected, this, [this] {
            if (!m_ready) return fail();
            m_ready = false;
            if (auto events = m_events.lock()) events->linkLost(m_address, this);
        });
        c->connectToDevice();
    }

    bool settled() const { return m_closed || m_ready; }

    void write(const QByteArray& value) override {
        if (!m_ready || !m_service || !m_characteristic.isValid()) return;
        const auto mode = (m_characteristic.properties() & QLowEnergyCharacteristic::WriteNoResponse)
                              ? QLowEnergyService::WriteWithoutResponse
                              : QLowEnergyService::WriteWithResponse;
        m_service->writeCharacteristic(m_characteristic, value, mode);
    }

    void close() override {
        if (m_closed) return;
        m_closed = true;
        m_ready = false;
        m_events.reset();
        if (m_controller) {
            QObject::disconnect(m_controller.get(), nullptr, this, nullptr);
            m_controller->disconnectFromDevice();
        }
        m_service.reset();
    }

private:
    void onServices() {
        if (m_closed) return;
        m_service.reset(m_controller->createServiceObject(meshService()));
        if (!m_service) return fail();
        QObject::connect(m_service.get(), &QLowEnergyService::stateChanged, this, [this](QLowEnergyService::ServiceState s) {
            if (s == QLowEnergyService::RemoteServiceDiscovered) onDetails();
        });
        QObject::connect(m_service.get(), &QLowEnergyService::errorOccurred, this, [this] {
            if (!m_ready) fail();
        });
        QObject::connect(m_service.get(), &QLowEnergyService::descriptorWritten, this,
                         [this](const QLowEnergyDescriptor& d, const QByteArray&) {
                             if (m_subscribing && d == m_cccd) onSubscribed();
                         });
        m_service->discoverDetails();
    }

    void onDetails() {
        if (m_closed || m_ready || m_subscribing) return;
        m_characteristic = m_service->characteristic(meshCharacteristic());
        if (!m_characteristic.isValid()) return fail();
        if (m_characteristic.properties() & QLowEnergyCharacteristic::Notify) {
            m_cccd = m_characteristic.descriptor(QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration);
            // The peer is ready once its notifications are on; a failed write fails the connect
            // (the service's error above).
            if (m_cccd.isValid()) {
                m_subscribing = true;
                m_service->writeDescriptor(m_cccd, QLowEnergyCharacteristic::CCCDEnableNotification);
                return;
            }
        }
        // Without notifications or their descriptor the peer stays write-only.
        ready();
    }

    void onSubscribed() {
        if (m_closed || m_ready) return;
        m_subscribing = false;
        QObject::connect(m_service.get(), &QLowEnergyService::characteristicChanged, this,
                         [this](const QLowEnergyCharacteristic& ch, const QByteArray& value) {
                             if (ch.uuid() != meshCharacteristic()) return;
                             if (auto events = m_events.lock()) events->valueReceived(m_address, value);
                         });
        ready();
    }

    void ready() {
        m_ready = true;
        if (auto events = m_events.lock()) events->connectFinished(m_address, m_attempt, shared_from_this());
    }

    void fail() {
        if (m_closed || m_ready) return;
        auto events = m_events.lock();
        close();
        if (events) events->connectFinished(m_address, m_attempt, nullptr);
    }

    quint64 m_address;
    quint64 m_attempt;
    std::weak_ptr<RadioEvents> m_events;
    std::unique_ptr<QLowEnergyController> m_controller;
    std::unique_ptr<QLowEnergyService> m_service;
    QLowEnergyCharacteristic m_characteristic;
    QLowEnergyDescriptor m_cccd;
    bool m_subscribing = false;  // the descriptor write is under way
    bool m_ready = false;
    bool m_closed = false;
};

QtBluetoothBackend::QtBluetoothBackend() = default;
QtBluetoothBackend::~QtBluetoothBackend() { shutdown(); }

void QtBluetoothBackend::startScan() {
    if (QBluetoothLocalDevice::allDevices().isEmpty()) throw RadioStartError(QStringLiteral("No Bluetooth adapter"));
    stopScan();
    m_agent = std::make_unique<QBluetoothDeviceDiscoveryAgent>();
    m_agent->setLowEnergyDiscoveryTimeout(0);  // until stopped
    QObject::connect(m_agent.get(), &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                     [this](const QBluetoothDeviceInfo& info) { onDevice(info); });
    QObject::connect(m_agent.get(), &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                     [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { onDevice(info); });
    m_agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    if (m_agent->error() != QBluetoothDeviceDiscoveryAgent::NoError) {
        const QString message = m_agent->errorString();
        throw RadioStartError(message.isEmpty() ? QStringLiteral("BLE start failed") : message);
    }
}

void QtBluetoothBackend::stopScan() {
    if (!m_agent) return;
    QObject::disconnect(m_agent.get(), nullptr, this, nullptr);
    m_agent->stop();
    m_agent.reset();
    m_seen.clear();
}

void QtBluetoothBackend::onDevice(const QBluetoothDeviceInfo& info) {
    if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
    auto events = m_events.lock();
    if (!events) return;
    Advertisement ad;
    ad.address = info.address().toUInt64();
    ad.localName = info.name();
    ad.rssi = info.rssi();
    ad.meshService = info.serviceUuids().contains(meshService());
    if (!ad.meshService) return;
    m_seen[ad.address] = info;
    events->advertisement(ad);
}

void QtBluetoothBackend::connect(quint64 address, quint64 attempt) {
    const auto it = m_seen.find(address);
    auto events = m_events.lock();
    if (it == m_seen.end()) {
        if (events) events->connectFinished(address, attempt, nullptr);
        return;
    }
    // Attempts that ended are held by the plugin (a link) or by nobody.
    for (auto p = m_pending.begin(); p != m_pending.end();) p = p->second->settled() ? m_pending.erase(p) : std::next(p);
    auto connection = std::make_shared<Connection>(it->second, attempt, m_events);
    m_pending[attempt] = connection;
    connection->begin();
}

void QtBluetoothBackend::cancelConnect(quint64 attempt) {
    const auto it = m_pending.find(attempt);
    if (it == m_pending.end()) return;
    it->second->close();
    m_pending.erase(it);
}

void QtBluetoothBackend::shutdown() {
    m_events.reset();
    stopScan();
    for (auto& [attempt, connection] : m_pending) connection->close();
    m_pending.clear();
}

}  // namespace velmor::radio
