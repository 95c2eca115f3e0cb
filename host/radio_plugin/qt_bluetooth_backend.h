#pragma once

#include "radio_backend.h"

#include <QBluetoothDeviceInfo>
#include <QObject>

#include <map>
#include <memory>

class QBluetoothDeviceDiscoveryAgent;

namespace velmor::radio {

// The radio over QtBluetooth: BlueZ on Linux, the Windows Runtime on Windows. A central only: it
// scans for the mesh service, connects, subscribes and writes; it never advertises.
class QtBluetoothBackend final : public QObject, public RadioBackend {
    Q_OBJECT
public:
    QtBluetoothBackend();
    ~QtBluetoothBackend() override;

    void setEvents(std::weak_ptr<RadioEvents> events) override { m_events = std::move(events); }
    void startScan() override;
    void stopScan() override;
    void connect(quint64 address, quint64 attempt) override;
    void cancelConnect(quint64 attempt) override;
    void shutdown() override;

private:
    class Connection;
    void onDevice(const QBluetoothDeviceInfo& info);

    std::weak_ptr<RadioEvents> m_events;
    std::unique_ptr<QBluetoothDeviceDiscoveryAgent> m_agent;
    std::map<quint64, QBluetoothDeviceInfo> m_seen;
    std::map<quint64, std::shared_ptr<Connection>> m_pending;  // attempt -> connection in progress
};

}  // namespace velmor::radio
