#include "conversations/conversation_prefs.h"

#include "velmor/domain/text.h"

#include <QCoroSignal>
#include <QUrl>

#include <cmath>

namespace velmor {

namespace {
QString stringForm(const OrderedJson& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(v.dump());
}
}  // namespace

QByteArray ConversationPrefs::toJson() const {
    OrderedJson j;
    j["pinned"] = OrderedJson::array();
    for (const QString& id : pinned) j["pinned"].push_back(id.toStdString());
    j["lastRead"] = OrderedJson::object();
    for (auto it = lastRead.begin(); it != lastRead.end(); ++it) j["lastRead"][it.key().toStdString()] = it.value().toStdString();
    j["disappearAfterSeconds"] = OrderedJson::object();
    for (auto it = disappearAfterSeconds.begin(); it != disappearAfterSeconds.end(); ++it)
        j["disappearAfterSeconds"][it.key().toStdString()] = it.value();
    return toJsonBytes(j);
}

std::optional<ConversationPrefs> ConversationPrefs::fromJson(const QByteArray& json) {
    const auto doc = parseJsonObject(json);
    if (!doc) return std::nullopt;
    ConversationPrefs p;
    if (auto it = doc->find("pinned"); it != doc->end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& v : *it) {
            const QString id = stringForm(v);
            if (!p.pinned.contains(id)) p.pinned.append(id);
        }
    }
    if (auto it = doc->find("lastRead"); it != doc->end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        for (auto e = it->begin(); e != it->end(); ++e) p.lastRead.insert(QString::fromStdString(e.key()), stringForm(*e));
    }
    if (auto it = doc->find("disappearAfterSeconds"); it != doc->end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        for (auto e = it->begin(); e != it->end(); ++e) {
            qint64 seconds = 0;
            if (e->is_null()) {
                seconds = 0;
            } else if (e->is_number_integer()) {
                seconds = e->is_number_unsigned() ? static_cast<qint64>(std::min<std::uint64_t>(e->get<std::uint64_t>(), INT64_MAX))
                                                  : e->get<std::int64_t>();
            } else if (e->is_number_float() && std::isfinite(e->get<double>()) && std::fabs(e->get<double>()) < 9.2e18) {
                seconds = static_cast<qint64>(std::trunc(e->get<double>()));
            } else {
                return std::nullopt;
            }
            p.disappearAfterSeconds.insert(QString::fromStdString(e.key()), seconds);
        }
    }
    return p;
}

ConversationPrefsController::ConversationPrefsController(VelmorSecretStore& store, QObject* parent)
    : QObject(parent), m_store(store) {
    QCoro::connect(load(), this, [] {});
}

ConversationPrefsController::~ConversationPrefsController() { *m_alive = false; }

QCoro::Task<void> ConversationPrefsController::load() {
    auto alive = m_alive;
    std::optional<QString> stored;
    try {
        stored = co_await m_store.read(kConversationPrefsKey);
    } catch (const std::exception&) {
        // An unreadable store leaves the empty preferences.
    }
    if (!*alive) co_return;
    if (stored && !stored->isEmpty()) {
        if (auto prefs = ConversationPrefs::fromJson(stored->toUtf8())) setState(std::move(*prefs));
    }
    m_loaded = true;
    emit loadedChanged();
}

QCoro::Task<void> ConversationPrefsController::whenLoaded() {
    if (!m_loaded) co_await qCoro(this, &ConversationPrefsController::loadedChanged);
}

void ConversationPrefsController::setState(ConversationPrefs next) {
    if (next == m_state) return;
    m_state = std::move(next);
    emit stateChanged();
}

QCoro::Task<void> ConversationPrefsController::persist() {
    try {
        co_await m_store.write(kConversationPrefsKey, QString::fromUtf8(m_state.toJson()));
    } catch (const std::exception&) {
        // Not retried: memory keeps the change and the next successful write stores it.
    }
}

QCoro::Task<void> ConversationPrefsController::markRead(QString conversationId, QString messageId) {
    co_await whenLoaded();
    if (m_state.lastRead.value(conversationId) == messageId && m_state.lastRead.contains(conversationId)) co_return;
    ConversationPrefs next = m_state;
    next.lastRead.insert(conversationId, messageId);
    setState(std::move(next));
    co_await persist();
}

QCoro::Task<void> ConversationPrefsController::togglePin(QString conversationId) {
    co_await whenLoaded();
    ConversationPrefs next = m_state;
    if (next.pinned.contains(conversationId)) next.pinned.removeAll(conversationId);
    else next.pinned.append(conversationId);
    setState(std::move(next));
    co_await persist();
}

QCoro::Task<void> ConversationPrefsController::setDisappearAfter(QString conversationId, qint64 seconds) {
    co_await whenLoaded();
    ConversationPrefs next = m_state;
    if (seconds > 0) next.disappearAfterSeconds.insert(conversationId, seconds);
    else next.disappearAfterSeconds.remove(conversationId);
    setState(std::move(next));
    co_await persist();
}

namespace {
struct Viewing {
    bool foreground = false;
    std::optional<QString> conversationId;
};
Viewing& viewing() {
    static Viewing v;
    return v;
}
}  // namespace

void ViewingConversation::setForeground(bool foreground) { viewing().foreground = foreground; }
bool ViewingConversation::foreground() { return viewing().foreground; }
void ViewingConversation::setRoutePath(const QString& path) { viewing().conversationId = conversationIdFromPath(path); }
std::optional<QString> ViewingConversation::currentConversationId() { return viewing().conversationId; }

std::optional<QString> ViewingConversation::conversationIdFromPath(const QString& path) {
    const QString prefix = QStringLiteral("/chats/");
    if (!path.startsWith(prefix)) return std::nullopt;
    const QString rest = path.mid(prefix.size());
    if (rest.isEmpty()) return std::nullopt;
    const QString segment = rest.section(QLatin1Char('/'), 0, 0);
    // A segment with a broken escape (a "%" not followed by two hex digits, or bytes that are not
    // UTF-8) does not decode.
    const QByteArray raw = segment.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') continue;
        if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
            return std::nullopt;
    }
    const auto decoded = decodeUtf8Strict(QByteArray::fromPercentEncoding(raw));
    if (!decoded) return std::nullopt;
    const QString id = decoded->trimmed();
    if (id.isEmpty()) return std::nullopt;
    return id;
}

bool ViewingConversation::isViewing(const QString& conversationId) {
    const QString id = conversationId.trimmed();
    return viewing().foreground && !id.isEmpty() && viewing().conversationId == id;
}

}  // namespace velmor
