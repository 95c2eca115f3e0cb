#include "features/chats/chat_list_model.h"

#include "data/local/app_database.h"
#include "conversations/message_payload.h"
#include "features/common/guarded_read.h"
#include "common/time_labels.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace velmor {

namespace {

// More touched rows than this in one write read everything again.
constexpr qsizetype kMaxTouchedRows = 2000;

QString idList(const QSet<qint64>& rows) {
    QJsonArray array;
    for (qint64 row : rows) array.append(row);
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QString idList(const QSet<QString>& ids) {
    QJsonArray array;
    for (const QString& id : ids) array.append(id);
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QString conversationsSql(bool byRow) {
    QString sql = QStringLiteral("SELECT \"rowid\" AS \"rowid\", %1 FROM \"local_conversations\"")
                      .arg(LocalConversationsTable::selectColumns());
    if (byRow) sql += QStringLiteral(" WHERE \"rowid\" IN (SELECT value FROM json_each(?))");
    return sql;
}

// The recent visible window of every stored conversation, or of the conversations named by a JSON
// list of ids: per conversation its newest visible rows through the (conversation_id, created_at)
// index, newest first and at most `limit` of them. Only the columns a row of the list needs; a row
// that could not be opened brings no payload (its preview is fixed).
QString windowSql(bool someConversations) {
    const QString owners = someConversations
                               ? QStringLiteral("(SELECT DISTINCT value AS \"id\" FROM json_each(?))")
                               : QStringLiteral("\"local_conversations\"");
    return QStringLiteral(
               "SELECT m.\"rowid\" AS \"rowid\", m.\"id\" AS \"id\", m.\"conversation_id\" AS \"conversation_id\", "
               "CASE WHEN m.\"decrypt_failed\" = 0 THEN m.\"payload\" ELSE X'' END AS \"payload\", "
               "m.\"decrypt_failed\" AS \"decrypt_failed\", m.\"is_outgoing\" AS \"is_outgoing\", "
               "m.\"created_at\" AS \"created_at\" "
               "FROM %1 AS c CROSS JOIN \"local_messages\" AS m "
               "WHERE m.\"rowid\" IN (SELECT \"rowid\" FROM \"local_messages\" "
               "WHERE \"conversation_id\" = c.\"id\" AND \"hidden_locally\" = 0 "
               "ORDER BY \"created_at\" DESC, \"rowid\" DESC LIMIT ?)")
        .arg(owners);
}

qint64 rowidOf(const SqlResult& result, std::size_t i) {
    return SqlCodec<qint64>::decode(result.row(i).value(QStringLiteral("rowid")), QStringLiteral("rowid"));
}

// One window row of the result of windowSql, with its conversation id.
std::pair<QString, ChatWindowMessage> windowMessage(const SqlResult& result, std::size_t i) {
    const SqlRow row = result.row(i);
    auto text = [&](const char* column) {
        return SqlCodec<QString>::decode(row.value(QLatin1String(column)), QLatin1String(column));
    };
    auto truth = [&](const char* column) {
        return SqlCodec<bool>::decode(row.value(QLatin1String(column)), QLatin1String(column));
    };
    const QByteArray payload = SqlCodec<QByteArray>::decode(row.value(QStringLiteral("payload")), QStringLiteral("payload"));
    const bool failed = truth("decrypt_failed");
    ChatWindowMessage w;
    w.rowid = rowidOf(result, i);
    w.id = text("id");
    w.createdAt = SqlCodec<QDateTime>::decode(row.value(QStringLiteral("created_at")), QStringLiteral("created_at"));
    w.isOutgoing = truth("is_outgoing");
    w.isControl = !failed && MessageActions::isControl(payload);
    if (!failed) w.expireUnix = DisappearingPayload::expireUnixSeconds(payload);
    if (!w.isControl) w.snippet = messageBubbleText(payload, failed, w.isOutgoing);
    return {text("conversation_id"), std::move(w)};
}

struct Snapshot {
    std::vector<std::pair<qint64, LocalConversation>> conversations;
    std::vector<std::pair<QString, ChatWindowMessage>> messages;
    std::vector<qint64> missingConversationRows;
};

}  // namespace

std::optional<ChatLatest> newestVisible(const std::vector<ChatWindowMessage>& window, const QDateTime& now) {
    const ChatWindowMessage* best = nullptr;
    const qint64 nowSecs = now.toSecsSinceEpoch();
    for (const auto& m : window) {
        if (m.isControl) continue;
        if (m.expireUnix && *m.expireUnix <= nowSecs) continue;
        if (!best || m.createdAt > best->createdAt || (m.createdAt == best->createdAt && m.rowid > best->rowid))
            best = &m;
    }
    if (!best) return std::nullopt;
    return ChatLatest{best->id, best->createdAt, best->isOutgoing, best->snippet};
}

// --- ChatListSource -------------------------------------------------------------------------------

QString ChatListSource::windowQuery(bool someConversations) { return windowSql(someConversations); }

ChatListSource::ChatListSource(AppDatabase& db, QObject* parent) : QObject(parent), m_db(db) {
    connect(&m_db, &AppDatabase::rowsUpdated, this, &ChatListSource::onRowsUpdated);
}

ChatListSource::~ChatListSource() { *m_alive = false; }

const std::vector<ChatWindowMessage>* ChatListSource::window(const QString& conversationId) const {
    auto it = m_windows.constFind(conversationId);
    return it == m_windows.cend() ? nullptr : &*it;
}

QCoro::Task<void> ChatListSource::start() {
    m_pendingAll = true;
    auto reading = readAll();
    co_await reading;
}

std::function<void(std::exception_ptr)> ChatListSource::failureSink() {
    return [this](std::exception_ptr error) {
        m_reading = false;
        m_failure = std::move(error);
        emit failed();
    };
}

void ChatListSource::onRowsUpdated(const QHash<QString, QSet<qint64>>& rows) {
    const auto conversations = rows.constFind(LocalConversationsTable::tableName.toString());
    const auto messages = rows.constFind(LocalMessagesTable::tableName.toString());
    if (conversations == rows.cend() && messages == rows.cend()) return;
    if (conversations != rows.cend()) m_pendingConversationRows.unite(*conversations);
    if (messages != rows.cend()) m_pendingMessageRows.unite(*messages);
    if (m_pendingConversationRows.size() + m_pendingMessageRows.size() > kMaxTouchedRows) m_pendingAll = true;
    flush();
}

void ChatListSource::flush() {
    if (m_reading) {
        m_again = true;
        return;
    }
    if (!m_loaded) return;  // the first full read is still to come and takes everything
    if (m_pendingAll) {
        QCoro::connect(readAll(), this, [] {});
        return;
    }
    if (m_pendingConversationRows.isEmpty() && m_pendingMessageRows.isEmpty()) return;
    QCoro::connect(readTouched(std::exchange(m_pendingConversationRows, {}), std::exchange(m_pendingMessageRows, {})),
                   this, [] {});
}

QCoro::Task<void> ChatListSource::readAll() {
    auto alive = m_alive;
    m_reading = true;
    m_pendingAll = false;
    m_pendingConversationRows.clear();
    m_pendingMessageRows.clear();
    const QString convSql = conversationsSql(false);
    const QString winSql = windowSql(false);
    std::function<Snapshot(Transaction&)> read = [convSql, winSql](Transaction& tx) {
        Snapshot s;
        const SqlResult conv = tx.select(convSql, {});
        const auto convRows = LocalConversationsTable::mapAll(conv);
        for (std::size_t i = 0; i < convRows.size(); ++i) s.conversations.emplace_back(rowidOf(conv, i), convRows[i]);
        const SqlResult msgs = tx.select(winSql, {ChatListSource::kWindow});
        for (std::size_t i = 0; i < msgs.size(); ++i) s.messages.push_back(windowMessage(msgs, i));
        return s;
    };
    auto reading = readOrReport(m_db.transaction(std::move(read)), alive, failureSink());
    std::optional<Snapshot> snapshot = co_await reading;
    if (!*alive || !snapshot) co_return;
    m_conversations.clear();
    m_conversationIdByRow.clear();
    m_windows.clear();
    m_windowOwnerByRow.clear();
    for (auto& [rowid, c] : snapshot->conversations) {
        m_conversationIdByRow.insert(rowid, c.id);
        m_conversations.insert(c.id, std::move(c));
    }
    for (auto& [conversationId, m] : snapshot->messages) {
        m_windowOwnerByRow.insert(m.rowid, conversationId);
        m_windows[conversationId].push_back(std::move(m));
    }
    m_loaded = true;
    m_failure = nullptr;
    m_reading = false;
    emit changed({}, true);
    if (std::exchange(m_again, false)) flush();
}

QCoro::Task<void> ChatListSource::readTouched(QSet<qint64> conversationRows, QSet<qint64> messageRows) {
    auto alive = m_alive;
    m_reading = true;
    // Messages this list holds name their conversation already; others are looked up (a deleted one
    // that the list does not hold changes nothing).
    QSet<QString> dirtyConversations;
    QSet<qint64> unknownMessageRows;
    for (qint64 row : messageRows) {
        auto owner = m_windowOwnerByRow.constFind(row);
        if (owner != m_windowOwnerByRow.cend())
            dirtyConversations.insert(*owner);
        else
            unknownMessageRows.insert(row);
    }
    const QString convSql = conversationsSql(true);
    const QString lookupSql =
        QStringLiteral("SELECT DISTINCT \"conversation_id\" FROM \"local_messages\" "
                       "WHERE \"rowid\" IN (SELECT value FROM json_each(?))");
    const QString winSql = windowSql(true);
    const QString convRowsParam = idList(conversationRows);
    const QString unknownParam = idList(unknownMessageRows);
    const bool readConversations = !conversationRows.isEmpty();
    const bool lookUp = !unknownMessageRows.isEmpty();
    struct Touched {
        Snapshot snapshot;
        QSet<QString> windowsRead;
    };
    std::function<Touched(Transaction&)> read = [=](Transaction& tx) {
        Touched t;
        if (readConversations) {
            const SqlResult conv = tx.select(convSql, {convRowsParam});
            const auto convRows = LocalConversationsTable::mapAll(conv);
            QSet<qint64> found;
            for (std::size_t i = 0; i < convRows.size(); ++i) {
                const qint64 rowid = rowidOf(conv, i);
                found.insert(rowid);
                t.snapshot.conversations.emplace_back(rowid, convRows[i]);
            }
            for (qint64 row : conversationRows)
                if (!found.contains(row)) t.snapshot.missingConversationRows.push_back(row);
        }
        QSet<QString> windows = dirtyConversations;
        if (lookUp) {
            const SqlResult owners = tx.select(lookupSql, {unknownParam});
            for (std::size_t i = 0; i < owners.size(); ++i)
                windows.insert(SqlCodec<QString>::decode(owners.values(i).at(0), QStringLiteral("conversation_id")));
        }
        if (!windows.isEmpty()) {
            const SqlResult msgs = tx.select(winSql, {idList(windows), ChatListSource::kWindow});
            for (std::size_t i = 0; i < msgs.size(); ++i) t.snapshot.messages.push_back(windowMessage(msgs, i));
        }
        t.windowsRead = windows;
        return t;
    };
    auto reading = readOrReport(m_db.transaction(std::move(read)), alive, failureSink());
    std::optional<Touched> touched = co_await reading;
    if (!*alive || !touched) co_return;
    QSet<QString> changedIds;
    for (qint64 row : touched->snapshot.missingConversationRows) {
        const QString id = m_conversationIdByRow.take(row);
        if (id.isEmpty()) continue;
        m_conversations.remove(id);
        changedIds.insert(id);
    }
    for (auto& [rowid, c] : touched->snapshot.conversations) {
        m_conversationIdByRow.insert(rowid, c.id);
        changedIds.insert(c.id);
        m_conversations.insert(c.id, std::move(c));
    }
    for (const QString& id : std::as_const(touched->windowsRead)) {
        for (const auto& m : m_windows.value(id)) m_windowOwnerByRow.remove(m.rowid);
        m_windows.remove(id);
        changedIds.insert(id);
    }
    for (auto& [conversationId, m] : touched->snapshot.messages) {
        m_windowOwnerByRow.insert(m.rowid, conversationId);
        m_windows[conversationId].push_back(std::move(m));
    }
    m_reading = false;
    if (!changedIds.isEmpty()) emit changed(changedIds, false);
    if (std::exchange(m_again, false)) flush();
}

// --- Rows ---------------------------------------------------------------------------------------

ChatListEntry buildChatEntry(const LocalConversation& c, const std::optional<ChatLatest>& latest,
                             const ChatListContext& context) {
    ChatListEntry e;
    e.id = c.id;
    e.group = c.type == QLatin1String("group");
    e.channel = c.type == QLatin1String("channel");
    const bool groupLike = e.group || e.channel;
    const QString peerId = c.peerUserId.value_or(QString());
    const QString peerName = c.peerUsername.value_or(QString());
    const QString stored = c.title.value_or(QString());
    e.title = !stored.isEmpty() ? stored : (!peerName.isEmpty() ? peerName : c.id);
    std::optional<QString> label;
    if (!peerId.isEmpty() && context.contactLabel) label = context.contactLabel(peerId);
    if (c.type == QLatin1String("dm") && label && !label->isEmpty()) e.title = *label;
    if (latest)
        e.subtitle = latest->snippet;
    else if (e.channel)
        e.subtitle = QStringLiteral("Channel");
    else if (e.group)
        e.subtitle = QStringLiteral("Group");
    else if (!peerName.isEmpty())
        e.subtitle = QLatin1Char('@') + peerName;
    else
        e.subtitle = QStringLiteral("Direct message");
    e.sortTime = c.updatedAt;
    e.timeLabel = relativeTime(latest ? latest->createdAt : c.updatedAt, context.now);
    e.unread = latest && !latest->isOutgoing && context.lastRead.value(c.id) != latest->messageId;
    e.pinned = context.pinned.contains(c.id);
    e.nearby = c.transportHint == QLatin1String("nearby") || c.transportHint == QLatin1String("both");
    e.selected = !context.selectedId.isEmpty() && context.selectedId == c.id;
    e.avatarId = groupLike || peerId.isEmpty() ? c.id : peerId;
    // What a query is matched against: the stored title (else the peer username), the contact
    // label and the snippet.
    const QString searchTitle = !stored.isEmpty() ? stored : peerName;
    e.searchText = searchTitle.toLower() + QChar(0) + label.value_or(QString()).toLower() + QChar(0) +
                   (latest ? latest->snippet.toLower() : QString());
    return e;
}

std::vector<ChatListEntry> arrangeChatList(std::vector<ChatListEntry> entries, const QSet<QString>& blockedIds,
                                           const QHash<QString, QString>& peerOf, const QString& query) {
    const QString needle = query.trimmed().toLower();
    std::vector<ChatListEntry> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        const QString peer = peerOf.value(e.id);
        if (!e.group && !e.channel && !peer.isEmpty() && blockedIds.contains(peer)) continue;
        if (!needle.isEmpty()) {
            const auto parts = e.searchText.split(QChar(0));
            if (std::none_of(parts.begin(), parts.end(), [&](const QString& p) { return p.contains(needle); }))
                continue;
        }
        out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(), [](const ChatListEntry& a, const ChatListEntry& b) {
        if (a.pinned != b.pinned) return a.pinned;
        if (a.sortTime != b.sortTime) return a.sortTime > b.sortTime;
        return a.id < b.id;
    });
    return out;
}

// --- ChatListModel --------------------------------------------------------------------------------

ChatListModel::ChatListModel(QObject* parent) : QAbstractListModel(parent) {}

int ChatListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ChatListModel::pinnedCount() const {
    return int(std::count_if(m_rows.begin(), m_rows.end(), [](const ChatListEntry& e) { return e.pinned; }));
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size())) return {};
    const ChatListEntry& e = m_rows[std::size_t(index.row())];
    switch (role) {
    case IdRole: return e.id;
    case Qt::DisplayRole:
    case TitleRole: return e.title;
    case SubtitleRole: return e.subtitle;
    case TimeLabelRole: return e.timeLabel;
    case UnreadRole: return e.unread;
    case PinnedRole: return e.pinned;
    case NearbyRole: return e.nearby;
    case GroupRole: return e.group;
    case ChannelRole: return e.channel;
    case SelectedRole: return e.selected;
    case AvatarIdRole: return e.avatarId;
    case SectionRole: return e.pinned ? QStringLiteral("Pinned") : QStringLiteral("Chats");
    default: return {};
    }
}

QHash<int, QByteArray> ChatListModel::roleNames() const {
    return {{IdRole, "conversationId"}, {TitleRole, "title"},     {SubtitleRole, "subtitle"},
            {TimeLabelRole, "timeLabel"}, {UnreadRole, "unread"},   {PinnedRole, "pinned"},
            {NearbyRole, "nearby"},       {GroupRole, "isGroup"},   {ChannelRole, "isChannel"},
            {SelectedRole, "selected"},   {AvatarIdRole, "avatarId"}, {SectionRole, "section"}};
}

namespace {
QList<int> changedRoles(const ChatListEntry& a, const ChatListEntry& b) {
    using R = ChatListModel::Role;
    QList<int> roles;
    if (a.title != b.title) roles << R::TitleRole << Qt::DisplayRole;
    if (a.subtitle != b.subtitle) roles << R::SubtitleRole;
    if (a.timeLabel != b.timeLabel) roles << R::TimeLabelRole;
    if (a.unread != b.unread) roles << R::UnreadRole;
    if (a.pinned != b.pinned) roles << R::PinnedRole << R::SectionRole;
    if (a.nearby != b.nearby) roles << R::NearbyRole;
    if (a.group != b.group) roles << R::GroupRole;
    if (a.channel != b.channel) roles << R::ChannelRole;
    if (a.selected != b.selected) roles << R::SelectedRole;
    if (a.avatarId != b.avatarId) roles << R::AvatarIdRole;
    return roles;
}
}  // namespace

void ChatListModel::apply(std::vector<ChatListEntry> next) {
    QSet<QString> nextIds;
    for (const auto& e : next) nextIds.insert(e.id);
    // Removals, from the bottom so the indexes above stay valid.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (nextIds.contains(m_rows[std::size_t(i)].id)) continue;
        beginRemoveRows({}, i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    // Then walk the new order: a row in place is updated, one further down moves up, a new one is
    // inserted.
    for (int i = 0; i < int(next.size()); ++i) {
        ChatListEntry& want = next[std::size_t(i)];
        if (i < int(m_rows.size()) && m_rows[std::size_t(i)].id == want.id) {
            const QList<int> roles = changedRoles(m_rows[std::size_t(i)], want);
            m_rows[std::size_t(i)] = std::move(want);
            if (!roles.isEmpty()) emit dataChanged(index(i), index(i), roles);
            continue;
        }
        int from = -1;
        for (int j = i + 1; j < int(m_rows.size()); ++j)
            if (m_rows[std::size_t(j)].id == want.id) {
                from = j;
                break;
            }
        if (from >= 0) {
            beginMoveRows({}, from, from, {}, i);
            ChatListEntry moved = std::move(m_rows[std::size_t(from)]);
            m_rows.erase(m_rows.begin() + from);
            m_rows.insert(m_rows.begin() + i, std::move(moved));
            endMoveRows();
            const QList<int> roles = changedRoles(m_rows[std::size_t(i)], want);
            m_rows[std::size_t(i)] = std::move(want);
            if (!roles.isEmpty()) emit dataChanged(index(i), index(i), roles);
            continue;
        }
        beginInsertRows({}, i, i);
        m_rows.insert(m_rows.begin() + i, std::move(want));
        endInsertRows();
    }
}

}  // namespace velmor
