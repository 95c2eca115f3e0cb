#include "simulated_air.h"

#include <QCborValue>
#include <QtEndian>

namespace velmor::radio {

namespace {
constexpr int kMaxMessage = 64 * 1024;
constexpr int kSimulatedRssi = -55;

QCborMap msg(const char* type) {
    QCborMap m;
    m.insert(QStringLiteral("t"), QString::fromLatin1(type));
    return m;
}
QString typeOf(const QCborMap& m) { return m.value(QStringLiteral("t")).toString(); }
quint64 addressOf(const QCborMap& m, const char* key) {
    return static_cast<quint64>(m.value(QString::fromLatin1(key)).toInteger());
}
}  // namespace

QByteArray frameMessage(const QCborMap& message) {
    const QByteArray body = QCborValue(message).toCbor();
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(body.size()), out.data());
    return out + body;
}

std::optional<QCborMap> takeFrame(QByteArray& buffer, bool& broken) {
    if (buffer.size() < 4) return std::nullopt;
    const quint32 size = qFromBigEndian<quint32>(buffer.constData());
    if (size > static_cast<quint32>(kMaxMessage)) {
        broken = true;
        return std::nullopt;
    }
    if (buffer.size() < 4 + static_cast<qsizetype>(size)) return std::nullopt;
    const QCborValue v = QCborValue::fromCbor(buffer.mid(4, size));
    buffer.remove(0, 4 + size);
    if (!v.isMap()) {
        broken = true;
        return std::nullopt;
    }
    return v.toMap();
}

// --- Broker -------------------------------------------------------------------------------------

SimulatedAirBroker::SimulatedAirBroker(QObject* parent) : QObject(parent) {
    QObject::connect(&m_server, &QLocalServer::newConnection, this, &SimulatedAirBroker::onConnection);
    m_timer.setInterval(500);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
        for (auto& [socket, client] : m_clients)
            if (client.scanning) advertiseTo(client);
    });
    m_timer.start();
}

SimulatedAirBroker::~SimulatedAirBroker() {
    for (auto& [socket, client] : m_clients) QObject::disconnect(socket, nullptr, this, nullptr);
    m_clients.clear();
}

bool SimulatedAirBroker::listen(const QString& name) {
    QLocalServer::removeServer(name);
    return m_server.listen(name);
}

QString SimulatedAirBroker::serverName() const { return m_server.fullServerName(); }

void SimulatedAirBroker::onConnection() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        Client& c = m_clients[socket];
        c.socket = socket;
        QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onData(socket); });
        QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onGone(socket); });
    }
}

SimulatedAirBroker::Client* SimulatedAirBroker::byAddress(quint64 address) {
    for (auto& [socket, client] : m_clients)
        if (client.address == address && address != 0) return &client;
    return nullptr;
}

void SimulatedAirBroker::onData(QLocalSocket* socket) {
    const auto it = m_clients.find(socket);
    if (it == m_clients.end()) return;
    it->second.buffer += socket->readAll();
    bool broken = false;
    while (true) {
        const auto itNow = m_clients.find(socket);
        if (itNow == m_clients.end()) return;
        std::optional<QCborMap> message = takeFrame(itNow->second.buffer, broken);
        if (broken) {
            socket->abort();
            return;
        }
        if (!message) return;
        handle(itNow->second, *message);
    }
}

void SimulatedAirBroker::onGone(QLocalSocket* socket) {
    const auto it = m_clients.find(socket);
    if (it == m_clients.end()) return;
    const quint64 gone = it->second.address;
    m_clients.erase(it);
    socket->deleteLater();
    for (auto& [s, client] : m_clients) {
        if (client.linkedTo.erase(gone) && client.socket) {
            QCborMap lost = msg("lost");
            lost.insert(QStringLiteral("addr"), static_cast<qint64>(gone));
            client.socket->write(frameMessage(lost));
        }
    }
}

void SimulatedAirBroker::advertiseTo(Client& scanner) {
    if (!scanner.socket) return;
    for (auto& [socket, other] : m_clients) {
        if (&other == &scanner || !other.scanning || other.address == 0) continue;
        QCborMap ad = msg("adv");
        ad.insert(QStringLiteral("addr"), static_cast<qint64>(other.address));
        ad.insert(QStringLiteral("name"), other.name);
        ad.insert(QStringLiteral("rssi"), kSimulatedRssi);
        scanner.socket->write(frameMessage(ad));
    }
}

void SimulatedAirBroker::handle(Client& client, const QCborMap& m) {
    const QString type = typeOf(m);
    if (type == QLatin1String("hello")) {
        if (client.address == 0) client.address = m_nextAddress++;
        client.name = m.value(QStringLiteral("name")).toString();
        QCborMap welcome = msg("welcome");
        welcome.insert(QStringLiteral("addr"), static_cast<qint64>(client.address));
        client.socket->write(frameMessage(welcome));
    } else if (type == QLatin1String("scan")) {
        const bool on = m.value(QStringLiteral("on")).toBool();
        client.scanning = on;
        if (on) {
            advertiseTo(client);
            for (auto& [socket, other] : m_clients)
                if (&other != &client && other.scanning) advertiseTo(other);
        } else {
            // A device that stops its radio is gone for those connected to it.
            client.linkedTo.clear();
            for (auto& [socket, other] : m_clients) {
                if (other.linkedTo.erase(client.address) && other.socket) {
                    QCborMap lost = msg("lost");
                    lost.insert(QStringLiteral("addr"), static_cast<qint64>(client.address));
                    other.socket->write(frameMessage(lost));
                }
            }
        }
    } else if (type == QLatin1String("connect")) {
        const quint64 to = addressOf(m, "to");
        Client* target = byAddress(to);
        const bool ok = target && target->scanning && target != &client;
        if (ok) ++client.linkedTo[to];
        QCborMap done = msg("connected");
        done.insert(QStringLiteral("to"), static_cast<qint64>(to));
        done.insert(QStringLiteral("attempt"), m.value(QStringLiteral("attempt")));
        done.insert(QStringLiteral("ok"), ok);
        client.socket->write(frameMessage(done));
    } else if (type == QLatin1String("subscribe")) {
        // The write of the peer's notification descriptor: it succeeds while the connection stands.
        const quint64 to = addressOf(m, "to");
        Client* target = byAddress(to);
        const bool ok = client.linkedTo.count(to) && target && target->scanning;
        QCborMap done = msg("subscribed");
        done.insert(QStringLiteral("to"), static_cast<qint64>(to));
        done.insert(QStringLiteral("attempt"), m.value(QStringLiteral("attempt")));
        done.insert(QStringLiteral("ok"), ok);
        client.socket->write(frameMessage(done));
    } else if (type == QLatin1String("disconnect")) {
        const auto it = client.linkedTo.find(addressOf(m, "to"));
        if (it != client.linkedTo.end() && --it->second <= 0) client.linkedTo.erase(it);
    } else if (type == QLatin1String("write")) {
        const quint64 to = addressOf(m, "to");
        if (!client.linkedTo.count(to)) return;
        Client* target = byAddress(to);
        if (!target || !target->socket) return;
        QCborMap value = msg("value");
        value.insert(QStringLiteral("from"), static_cast<qint64>(client.address));
        value.insert(QStringLiteral("v"), m.value(QStringLiteral("v")).toByteArray());
        target->socket->write(frameMessage(value));
    }
}

// --- Backend ------------------------------------------------------------------------------------

class SimulatedRadioBackend::Link final : public RadioPeerLink {
public:
    Link(SimulatedRadioBackend* backend, quint64 address, std::weak_ptr<bool> alive)
        : m_backend(backend), m_address(address), m_alive(std::move(alive)) {}
    ~Link() override { close(); }
    void write(const QByteArray& value) override {
        if (m_closed || m_alive.expired()) return;
        QCborMap m = msg("write");
        m.insert(QStringLiteral("to"), static_cast<qint64>(m_address));
        m.insert(QStringLiteral("v"), value);
        m_backend->send(m);
    }
    // The broker already forgot this link.
    void markLost() { m_closed = true; }
    void close() override {
        if (m_closed) return;
        m_closed = true;
        if (m_alive.expired()) return;
        m_backend->release(m_address);
        const auto it = m_backend->m_links.find(m_address);
        if (it != m_backend->m_links.end()) {
            const auto current = it->second.lock();
            if (!current || current.get() == this) m_backend->m_links.erase(it);
        }
    }

private:
    SimulatedRadioBackend* m_backend;
    quint64 m_address;
    std::weak_ptr<bool> m_alive;
    bool m_closed = false;
};

SimulatedRadioBackend::SimulatedRadioBackend(QString serverName, QString localName)
    : m_serverName(std::move(serverName)), m_localName(std::move(localName)) {}

SimulatedRadioBackend::~SimulatedRadioBackend() { shutdown(); }

bool SimulatedRadioBackend::ensureConnected() {
    if (m_socket && m_socket->state() == QLocalSocket::ConnectedState) return true;
    m_socket = std::make_unique<QLocalSocket>();
    m_buffer.clear();
    QObject::connect(m_socket.get(), &QLocalSocket::readyRead, this, &SimulatedRadioBackend::onData);
    m_socket->connectToServer(m_serverName);
    if (!m_socket->waitForConnected(2000)) {
        m_socket.reset();
        return false;
    }
    QCborMap hello = msg("hello");
    hello.insert(QStringLiteral("name"), m_localName);
    send(hello);
    return true;
}

void SimulatedRadioBackend::send(const QCborMap& message) {
    if (m_socket && m_socket->state() == QLocalSocket::ConnectedState) m_socket->write(frameMessage(message));
}

void SimulatedRadioBackend::startScan() {
    if (!ensureConnected()) throw RadioStartError(QStringLiteral("simulated air unreachable"));
    QCborMap scan = msg("scan");
    scan.insert(QStringLiteral("on"), true);
    send(scan);
}

void SimulatedRadioBackend::stopScan() {
    QCborMap scan = msg("scan");
    scan.insert(QStringLiteral("on"), false);
    send(scan);
    if (m_socket) m_socket->flush();
}

void SimulatedRadioBackend::connect(quint64 address, quint64 attempt) {
    m_attempts[attempt] = address;
    QCborMap m = msg("connect");
    m.insert(QStringLiteral("to"), static_cast<qint64>(address));
    m.insert(QStringLiteral("attempt"), static_cast<qint64>(attempt));
    send(m);
}

void SimulatedRadioBackend::cancelConnect(quint64 attempt) { m_attempts.erase(attempt); }

void SimulatedRadioBackend::release(quint64 address) {
    QCborMap m = msg("disconnect");
    m.insert(QStringLiteral("to"), static_cast<qint64>(address));
    send(m);
}

void SimulatedRadioBackend::shutdown() {
    m_events.reset();
    m_attempts.clear();
    m_links.clear();
    m_alive = std::make_shared<bool>(true);  // links handed out before become inert
    if (m_socket) {
        QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
        m_socket->abort();
        m_socket.reset();
    }
}

void SimulatedRadioBackend::onData() {
    if (!m_socket) return;
    m_buffer += m_socket->readAll();
    bool broken = false;
    while (true) {
        std::optional<QCborMap> message = takeFrame(m_buffer, broken);
        if (broken) {
            m_buffer.clear();
            return;
        }
        if (!message) return;
        handle(*message);
    }
}

void SimulatedRadioBackend::handle(const QCborMap& m) {
    auto events = m_events.lock();
    if (!events) return;
    const QString type = typeOf(m);
    if (type == QLatin1String("adv")) {
        Advertisement ad;
        ad.address = addressOf(m, "addr");
        ad.localName = m.value(QStringLiteral("name")).toString();
        ad.rssi = static_cast<int>(m.value(QStringLiteral("rssi")).toInteger());
        ad.meshService = true;
        events->advertisement(ad);
    } else if (type == QLatin1String("value")) {
        events->valueReceived(addressOf(m, "from"), m.value(QStringLiteral("v")).toByteArray());
    } else if (type == QLatin1String("connected") || type == QLatin1String("subscribed")) {
        const bool connected = type == QLatin1String("connected");
        const bool ok = m.value(QStringLiteral("ok")).toBool();
        const quint64 attempt = static_cast<quint64>(m.value(QStringLiteral("attempt")).toInteger());
        const auto it = m_attempts.find(attempt);
        if (it == m_attempts.end()) {
            // A cancelled attempt: the connection it made is not kept.
            if (ok || !connected) release(addressOf(m, "to"));
            return;
        }
        const quint64 address = it->second;
        if (connected && ok) {
            // Connected: the peer is ready only once its notifications are on.
            QCborMap subscribe = msg("subscribe");
            subscribe.insert(QStringLiteral("to"), static_cast<qint64>(address));
            subscribe.insert(QStringLiteral("attempt"), static_cast<qint64>(attempt));
            send(subscribe);
            return;
        }
        m_attempts.erase(it);
        std::shared_ptr<Link> link;
        if (ok) {
            link = std::make_shared<Link>(this, address, m_alive);
            m_links[address] = link;
        } else if (!connected) {
            release(address);  // a failed descriptor write is a failed connect
        }
        events->connectFinished(address, attempt, link);
    } else if (type == QLatin1String("lost")) {
        const quint64 address = addressOf(m, "addr");
        const auto it = m_links.find(address);
        if (it == m_links.end()) return;
        std::shared_ptr<Link> link = it->second.lock();
        m_links.erase(it);
        if (link) {
            link->markLost();
            events->linkLost(address, link.get());
        }
    }
}

}  // namespace velmor::radio
