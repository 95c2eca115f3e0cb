#include "ble_mesh_plugin.h"

#include <QCborArray>
#include <QCborParserError>
#include <QMetaObject>
#include <QThread>

#include <deque>
#include <optional>
#include <set>
#include <vector>

namespace velmor::radio {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Call {
    QString method;
    QCborValue arguments;
};

std::optional<Call> decodeCall(const QByteArray& bytes) {
    QCborParserError error;
    const QCborValue v = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !v.isMap()) return std::nullopt;
    const QCborMap m = v.toMap();
    if (!m.value(QStringLiteral("method")).isString()) return std::nullopt;
    return Call{m.value(QStringLiteral("method")).toString(), m.value(QStringLiteral("args"))};
}

QByteArray notImplemented() { return channel::encodeError(QStringLiteral("not_implemented")); }

}  // namespace

QString formatAddress(quint64 address) {
    QString out;
    for (int i = 5; i >= 0; --i) {
        if (!out.isEmpty()) out += QLatin1Char(':');
        out += QStringLiteral("%1").arg((address >> (8 * i)) & 0xff, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString base64Encode(const QByteArray& bytes) {
    QString out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; i += 3) {
        const unsigned b0 = p[i], b1 = i + 1 < n ? p[i + 1] : 0, b2 = i + 2 < n ? p[i + 2] : 0;
        out += QLatin1Char(kAlphabet[b0 >> 2]);
        out += QLatin1Char(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out += i + 1 < n ? QLatin1Char(kAlphabet[((b1 & 15) << 2) | (b2 >> 6)]) : QLatin1Char('=');
        out += i + 2 < n ? QLatin1Char(kAlphabet[b2 & 63]) : QLatin1Char('=');
    }
    return out;
}

QByteArray base64Decode(const QString& text) {
    QByteArray out;
    unsigned buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'=') break;
        int v;
        if (u >= u'A' && u <= u'Z') v = u - u'A';
        else if (u >= u'a' && u <= u'z') v = u - u'a' + 26;
        else if (u >= u'0' && u <= u'9') v = u - u'0' + 52;
        else if (u == u'+') v = 62;
        else if (u == u'/') v = 63;
        else continue;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

// The plugin's state. Shared with every callback the backend holds (through RadioEvents), so a late
// callback finds it shut down instead of freed.
class BleMeshPlugin::Core final : public RadioEvents, public std::enable_shared_from_this<Core> {
public:
    Core(Messenger& messenger, std::unique_ptr<RadioBackend> backend, std::shared_ptr<Clock> clock, RadioLimits limits)
        : m_messenger(&messenger), m_backend(std::move(backend)), m_clock(std::move(clock)), m_limits(limits),
          m_context(std::make_unique<QObject>()) {}

    ~Core() override {
        // The backend's callbacks hold weak references; nothing runs after this.
    }

    void install() {
        std::weak_ptr<Core> weak = weak_from_this();
        m_backend->setEvents(weak);
        m_messenger->setMethodHandler(QString::fromLatin1(kMethodChannel),
                                      [weak](const QByteArray& call, Messenger::Reply reply) {
                                          if (auto core = weak.lock()) core->onMethod(call, reply);
                                          else if (reply) reply(notImplemented());
                                      });
        m_messenger->setMethodHandler(QString::fromLatin1(kEventChannel),
                                      [weak](const QByteArray& call, Messenger::Reply reply) {
                                          if (auto core = weak.lock()) core->onStreamCall(call, reply);
                                          else if (reply) reply(notImplemented());
                                      });
    }

    void shutdown() {
        if (m_shut) return;
        m_shut = true;
        m_running = false;
        ++m_generation;
        try {
            m_backend->stopScan();
        } catch (...) {
        }
        std::vector<std::shared_ptr<RadioPeerLink>> links;
        std::vector<Clock::TimerId> timers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [address, peer] : m_peers) links.push_back(peer.link);
            for (auto& [address, attempt] : m_connecting) timers.push_back(attempt.timer);
            m_peers.clear();
            m_connecting.clear();
            m_sightings.clear();
            m_sightingOrder.clear();
            m_sink = false;
        }
        for (const auto id : timers) m_clock->cancel(id);
        for (const auto& link : links) link->close();
        try {
            m_backend->shutdown();
        } catch (...) {
        }
        if (m_messenger) {
            m_messenger->setMethodHandler(QString::fromLatin1(kMethodChannel), {});
            m_messenger->setMethodHandler(QString::fromLatin1(kEventChannel), {});
            m_messenger = nullptr;
        }
        // Queued hand-offs aimed at the context are dropped with it.
        std::unique_ptr<QObject> context;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            context = std::move(m_context);
        }
        context.reset();
    }

    std::size_t connectedCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_peers.size();
    }
    std::size_t connectingCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connecting.size();
    }
    bool isRunning() const { return m_running; }

    // --- RadioEvents: any thread --------------------------------------------------------------
    void advertisement(const Advertisement& ad) override {
        const quint64 generation = m_generation;
        post([ad, generation](Core& core) { core.onAdvertisement(ad, generation); });
    }
    void valueReceived(quint64 address, const QByteArray& value) override {
        const quint64 generation = m_generation;
        const QByteArray copy(value.constData(), value.size());
        post([address, copy, generation](Core& core) { core.onValue(address, copy, generation); });
    }
    void connectFinished(quint64 address, quint64 attempt, std::shared_ptr<RadioPeerLink> link) override {
        post([address, attempt, link](Core& core) { core.onConnectFinished(address, attempt, link); },
             [link] {
                 if (link) link->close();
             });
    }
    void linkLost(quint64 address, const RadioPeerLink* link) override {
        const auto key = reinterpret_cast<quintptr>(link);
        post([address, key](Core& core) { core.onLinkLost(address, key); });
    }

private:
    struct Attempt {
        quint64 id = 0;
        quint64 generation = 0;
        Clock::TimerId timer = 0;
    };
    struct Peer {
        std::shared_ptr<RadioPeerLink> link;
        quint64 generation = 0;
    };

    // Hands `step` to the UI thread in order; `dropped` runs when it never will (shut down).
    void post(std::function<void(Core&)> step, std::function<void()> dropped = {}) {
        std::weak_ptr<Core> weak = weak_from_this();
        bool queued = false;
        {
            // Under the mutex, so that shutdown cannot free the context in between.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_shut && m_context) {
                queued = QMetaObject::invokeMethod(
                    m_context.get(),
                    [weak, step, dropped] {
                        auto core = weak.lock();
                        if (!core || core->m_shut) {
                            if (dropped) dropped();
                            return;
                        }
                        step(*core);
                    },
                    Qt::QueuedConnection);
            }
        }
        if (!queued && dropped) dropped();
    }

    // --- Events to the application (UI thread) ----------------------------------------------
    void emitEvent(const QCborMap& event) {
        bool sink = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sink = m_sink && !m_shut;
        }
        // Sent outside the mutex: the listener may call back into the plugin ("send") at once.
        if (sink && m_messenger) m_messenger->sendEvent(QString::fromLatin1(kEventChannel), QCborValue(event).toCbor());
    }
    void emitKind(const char* kind) {
        QCborMap m;
        m.insert(QStringLiteral("kind"), QString::fromLatin1(kind));
        emitEvent(m);
    }

    // --- Channels ---------------------------------------------------------------------------
    void onStreamCall(const QByteArray& bytes, const Messenger::Reply& reply) {
        const std::optional<Call> call = decodeCall(bytes);
        if (call && (call->method == QLatin1String("listen") || call->method == QLatin1String("cancel"))) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sink = call->method == QLatin1String("listen");
            }
            if (reply) reply(channel::encodeSuccess());
            return;
        }
        if (reply) reply(notImplemented());
    }

    void onMethod(const QByteArray& bytes, const Messenger::Reply& reply) {
        const std::optional<Call> call = decodeCall(bytes);
        const QString method = call ? call->method : QString();
        if (method == QLatin1String("isSupported")) {
            reply(channel::encodeSuccess(true));
        } else if (method == QLatin1String("start")) {
            try {
                startAll();
                reply(channel::encodeSuccess(true));
            } catch (const RadioStartError& e) {
                reply(channel::encodeError(QStringLiteral("ble_start"), e.message()));
            } catch (...) {
                reply(channel::encodeError(QStringLiteral("ble_start"), QStringLiteral("BLE start failed")));
            }
        } else if (method == QLatin1String("stop")) {
            stopAll();
            reply(channel::encodeSuccess(true));
        } else if (method == QLatin1String("send")) {
            const QCborValue args = call->arguments;
            if (!args.isMap() || !args.toMap().value(QStringLiteral("bytesB64")).isString()) {
                reply(channel::encodeError(QStringLiteral("bad_args"), QStringLiteral("bytesB64 required")));
                return;
            }
            broadcast(base64Decode(args.toMap().value(QStringLiteral("bytesB64")).toString()));
            reply(channel::encodeSuccess(true));
        } else {
            reply(notImplemented());
        }
    }

    // --- Radio work (UI thread) -------------------------------------------------------------
    void startAll() {
        stopAll();
        m_running = true;
        ++m_generation;
        m_backend->startScan();
        emitKind("linkUp");
    }

    void stopAll() {
        m_running = false;
        ++m_generation;  // late attempts and sightings of the old scan store nothing
        m_backend->stopScan();
        std::vector<std::shared_ptr<RadioPeerLink>> links;
        std::vector<std::pair<quint64, Attempt>> attempts;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [address, peer] : m_peers) links.push_back(peer.link);
            for (auto& entry : m_connecting) attempts.push_back(entry);
            m_peers.clear();
            m_connecting.clear();
            m_sightings.clear();
            m_sightingOrder.clear();
        }
        for (const auto& [address, attempt] : attempts) {
            m_clock->cancel(attempt.timer);
            m_backend->cancelConnect(attempt.id);
        }
        for (const auto& link : links) link->close();
        emitKind("linkDown");
    }

    void broadcast(const QByteArray& bytes) {
        if (bytes.isEmpty()) return;
        std::vector<std::shared_ptr<RadioPeerLink>> links;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& [address, peer] : m_peers) links.push_back(peer.link);
        }
        for (const auto& link : links) link->write(QByteArray(bytes.constData(), bytes.size()));
    }

    // True when the address may be reported now (one sighting per interval).
    bool takeSightingSlot(quint64 address) {
        const qint64 now = m_clock->now().toMSecsSinceEpoch();
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_sightings.find(address);
        if (it != m_sightings.end() && now - it->second < m_limits.sightingInterval.count() && now >= it->second)
            return false;
        if (it == m_sightings.end()) {
            m_sightingOrder.push_back(address);
            while (m_sightingOrder.size() > m_limits.maxRememberedSightings) {
                m_sightings.erase(m_sightingOrder.front());
                m_sightingOrder.pop_front();
            }
        }
        m_sightings[address] = now;
        return true;
    }

    void onAdvertisement(const Advertisement& ad, quint64 generation) {
        if (!m_running || generation != m_generation || !ad.meshService) return;
        if (!takeSightingSlot(ad.address)) return;
        const QString id = formatAddress(ad.address);
        const QString name = ad.localName.isEmpty() ? QStringLiteral("Velmor ") + id.right(5) : ad.localName;
        QCborMap event;
        event.insert(QStringLiteral("kind"), QStringLiteral("peer"));
        event.insert(QStringLiteral("id"), id);
        event.insert(QStringLiteral("name"), name);
        event.insert(QStringLiteral("rssi"), static_cast<qint64>(static_cast<qint32>(ad.rssi)));
        emitEvent(event);
        // The listener may have stopped or restarted the radio meanwhile.
        if (!m_running || generation != m_generation || m_shut) return;
        quint64 attemptId = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_peers.count(ad.address) || m_connecting.count(ad.address)) return;
            if (m_connecting.size() >= m_limits.maxConnecting) return;
            if (m_peers.size() + m_connecting.size() >= m_limits.maxPeers) return;
            attemptId = ++m_nextAttempt;
            m_connecting[ad.address] = Attempt{attemptId, generation, 0};
        }
        std::weak_ptr<Core> weak = weak_from_this();
        const quint64 address = ad.address;
        const Clock::TimerId timer = m_clock->schedule(m_limits.connectTimeout, [weak, address, attemptId] {
            if (auto core = weak.lock()) core->onConnectTimeout(address, attemptId);
        });
        bool stillWanted = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_connecting.find(address);
            if (it != m_connecting.end() && it->second.id == attemptId) {
                it->second.timer = timer;
                stillWanted = true;
            }
        }
        if (!stillWanted) {
            m_clock->cancel(timer);
            return;
        }
        m_backend->connect(address, attemptId);
    }

    void onConnectTimeout(quint64 address, quint64 attemptId) {
        if (m_shut) return;
        bool expired = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_connecting.find(address);
            if (it != m_connecting.end() && it->second.id == attemptId) {
                m_connecting.erase(it);
                expired = true;
            }
        }
        if (expired) m_backend->cancelConnect(attemptId);
    }

    void onConnectFinished(quint64 address, quint64 attemptId, const std::shared_ptr<RadioPeerLink>& link) {
        bool keep = false;
        Clock::TimerId timer = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_connecting.find(address);
            // Only the attempt this scan still waits for may store its peer.
            if (it != m_connecting.end() && it->second.id == attemptId && it->second.generation == m_generation) {
                timer = it->second.timer;
                m_connecting.erase(it);
                if (link && m_running && !m_peers.count(address) && m_peers.size() < m_limits.maxPeers) {
                    m_peers[address] = Peer{link, m_generation};
                    keep = true;
                }
            }
        }
        if (timer) m_clock->cancel(timer);
        if (!keep && link) link->close();
    }

    void onLinkLost(quint64 address, quintptr key) {
        std::shared_ptr<RadioPeerLink> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_peers.find(address);
            if (it != m_peers.end() && reinterpret_cast<quintptr>(it->second.link.get()) == key) {
                dropped = it->second.link;
                m_peers.erase(it);
                // The next advertisement connects again at once.
                m_sightings.erase(address);
            }
        }
        if (dropped) dropped->close();
    }

    void onValue(quint64 address, const QByteArray& value, quint64 generation) {
        if (!m_running || generation != m_generation) return;
        QCborMap event;
        event.insert(QStringLiteral("kind"), QStringLiteral("bytes"));
        event.insert(QStringLiteral("bytesB64"), base64Encode(value));
        // The link it came through, as its sightings name it; listeners that know no "id" ignore it.
        if (address != 0) event.insert(QStringLiteral("id"), formatAddress(address));
        emitEvent(event);
    }

    Messenger* m_messenger;
    std::unique_ptr<RadioBackend> m_backend;
    std::shared_ptr<Clock> m_clock;
    RadioLimits m_limits;
    std::unique_ptr<QObject> m_context;

    mutable std::mutex m_mutex;  // the sink flag and the tables
    bool m_sink = false;
    std::map<quint64, Peer> m_peers;
    std::map<quint64, Attempt> m_connecting;
    std::map<quint64, qint64> m_sightings;
    std::deque<quint64> m_sightingOrder;

    std::atomic<bool> m_running{false};
    std::atomic<quint64> m_generation{0};
    std::atomic<bool> m_shut{false};
    quint64 m_nextAttempt = 0;
};

BleMeshPlugin::BleMeshPlugin(Messenger& messenger, std::unique_ptr<RadioBackend> backend, std::shared_ptr<Clock> clock,
                             RadioLimits limits)
    : m_core(std::make_shared<Core>(messenger, std::move(backend), std::move(clock), limits)) {
    m_core->install();
}

BleMeshPlugin::~BleMeshPlugin() { shutdown(); }

void BleMeshPlugin::shutdown() {
    if (m_core) m_core->shutdown();
}

std::size_t BleMeshPlugin::connectedCount() const { return m_core->connectedCount(); }
std::size_t BleMeshPlugin::connectingCount() const { return m_core->connectingCount(); }
bool BleMeshPlugin::isRunning() const { return m_core->isRunning(); }

namespace {
std::unique_ptr<BleMeshPlugin>& holder() {
    static std::unique_ptr<BleMeshPlugin> plugin;
    return plugin;
}
}  // namespace

void registerBleMeshPlugin(Messenger& messenger, std::unique_ptr<RadioBackend> backend) {
    shutdownBleMeshPlugin();
    try {
        holder() = std::make_unique<BleMeshPlugin>(messenger, std::move(backend));
    } catch (...) {
        holder().reset();
        throw;
    }
}

void shutdownBleMeshPlugin() {
    auto plugin = std::move(holder());
    if (plugin) plugin->shutdown();
}

BleMeshPlugin* currentBleMeshPlugin() { return holder().get(); }

}  // namespace velmor::radio
