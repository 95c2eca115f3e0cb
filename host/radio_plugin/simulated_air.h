#pragma once

#include "radio_backend.h"

#include <QByteArray>
#include <QCborMap>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <map>
#include <memory>
#include <set>

namespace velmor::radio {

// A shared radio world for several processes on one machine: each process's simulated radio is a
// client of one broker on a local socket. Every client is a device that advertises the mesh service
// and may scan; a connection is made in two steps, the connection and the write that turns the
// peer's notifications on; a write from one device reaches the written device as a received value
// that names the writer.
// Messages are CBOR maps, each after a 4-byte big-endian length.
class SimulatedAirBroker : public QObject {
    Q_OBJECT
public:
    explicit SimulatedAirBroker(QObject* parent = nullptr);
    ~SimulatedAirBroker() override;
    // Listens on `name` (a socket path); false when that fails.
    bool listen(const QString& name);
    QString serverName() const;
    std::size_t deviceCount() const { return m_clients.size(); }
    // How often scanning devices hear the others' advertisements.
    void setAdvertisingInterval(int ms) { m_timer.setInterval(ms); }

private:
    struct Client {
        QPointer<QLocalSocket> socket;
        QByteArray buffer;
        quint64 address = 0;
        QString name;
        bool scanning = false;
        std::map<quint64, int> linkedTo;  // devices this one connected to, with open link counts
    };
    void onConnection();
    void onData(QLocalSocket* socket);
    void onGone(QLocalSocket* socket);
    void handle(Client& client, const QCborMap& message);
    void advertiseTo(Client& scanner);
    Client* byAddress(quint64 address);

    QLocalServer m_server;
    QTimer m_timer;
    std::map<QLocalSocket*, Client> m_clients;
    quint64 m_nextAddress = 0x02005E000001ULL;
};

// A radio backend over the broker (sockets on the UI thread).
class SimulatedRadioBackend final : public QObject, public RadioBackend {
    Q_OBJECT
public:
    // `serverName` is the broker's socket; `localName` is what this device advertises (may be empty).
    SimulatedRadioBackend(QString serverName, QString localName = {});
    ~SimulatedRadioBackend() override;

    void setEvents(std::weak_ptr<RadioEvents> events) override { m_events = std::move(events); }
    void startScan() override;
    void stopScan() override;
    void connect(quint64 address, quint64 attempt) override;
    void cancelConnect(quint64 attempt) override;
    void shutdown() override;

private:
    class Link;
    bool ensureConnected();
    void send(const QCborMap& message);
    // Drops a connection the broker made that no link stands for.
    void release(quint64 address);
    void onData();
    void handle(const QCborMap& message);

    QString m_serverName;
    QString m_localName;
    std::weak_ptr<RadioEvents> m_events;
    std::unique_ptr<QLocalSocket> m_socket;
    QByteArray m_buffer;
    std::map<quint64, quint64> m_attempts;  // attempt -> address
    std::map<quint64, std::weak_ptr<Link>> m_links;  // address -> open link
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Frames one CBOR map for the broker protocol; `takeFrame` cuts one off a buffer.
QByteArray frameMessage(const QCborMap& message);
std::optional<QCborMap> takeFrame(QByteArray& buffer, bool& broken);

}  // namespace velmor::radio
