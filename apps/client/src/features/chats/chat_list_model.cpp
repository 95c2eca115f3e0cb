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

// One window row of the result of windowSql, with its conversation id; its payload is read once.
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
    if (failed) {
        w.snippet = messageBubbleText(payload, true, w.isOutgoing);
    } else {
        const PayloadView view(payload);
        w.isControl = MessageActions::isControl(view);
        w.expireUnix = DisappearingPayload::expireUnixSeconds(view);
        if (!w.isControl) w.snippet = messageBubbleText(view, false, w.isOutgoing);
    }
    return {text("conversation_id"), std::move(w)};
}

// Conversations whose windows one statement reads: the payloads of a read are held at once, so a
// full read goes in slices of this many and keeps only what a row can show.
constexpr qsizetype kWindowSlice = 256;

bool later(const ChatWindowMessage& a, const ChatWindowMessage& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.rowid > b.rowid;
}

// What is kept of one conversation's window: the messages that can be its newest visible one at some
// later moment (the newest that never expires and the expiring ones after it), and the rows whose
// change can move that preview: those messages, or every row of a window that has no lasting one
// (a row of it that goes lets an older one in). A change of any other row can only push an older
// row into the window, behind the lasting message; rows the list does not hold are looked up.
struct WindowRead {
    std::vector<qint64> rows;
    std::vector<ChatWindowMessage> shown;
};

bool lasting(const ChatWindowMessage& m) { return !m.isControl && !m.expireUnix; }

WindowRead keepCandidates(std::vector<ChatWindowMessage> window) {
    const ChatWindowMessage* last = nullptr;
    for (const auto& m : window)
        if (lasting(m) && (!last || later(m, *last))) last = &m;
    WindowRead out;
    for (auto& m : window) {
        if (!last) out.rows.push_back(m.rowid);
        if (m.isControl) continue;
        if (&m == last || (m.expireUnix && (!last || later(m, *last)))) {
            if (last) out.rows.push_back(m.rowid);
            out.shown.push_back(std::move(m));
        }
    }
    return out;
}

// The windows of `ids`, `limit` rows each, slice by slice, grouped by conversation.
std::vector<std::pair<QString, std::vector<ChatWindowMessage>>> readSlices(Transaction& tx, const QString& sql,
                                                                           const QList<QString>& ids, int limit) {
    std::vector<std::pair<QString, std::vector<ChatWindowMessage>>> out;
    for (qsizetype at = 0; at < ids.size(); at += kWindowSlice) {
        QJsonArray slice;
        for (qsizetype i = at; i < std::min(ids.size(), at + kWindowSlice); ++i) slice.append(ids[i]);
        const SqlResult msgs =
            tx.select(sql, {QString::fromUtf8(QJsonDocument(slice).toJson(QJsonDocument::Compact)), limit});
        QHash<QString, std::size_t> where;
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            auto [conversationId, m] = windowMessage(msgs, i);
            auto found = where.constFind(conversationId);
            if (found == where.cend()) {
                where.insert(conversationId, out.size());
                out.emplace_back(conversationId, std::vector<ChatWindowMessage>{});
                found = where.constFind(conversationId);
            }
            out[*found].second.push_back(std::move(m));
        }
    }
    return out;
}

// The windows of `ids` through the window query of some conversations. The newest row of each comes
// first: when it is a lasting message it is the preview and the rest of its window cannot matter;
// only the others read their whole window.
std::vector<std::pair<QString, WindowRead>> readWindows(Transaction& tx, const QString& sql, const QList<QString>& ids) {
    std::vector<std::pair<QString, WindowRead>> out;
    QList<QString> deeper;
    for (auto& [conversationId, newest] : readSlices(tx, sql, ids, 1)) {
        if (newest.size() == 1 && lasting(newest.front())) {
            WindowRead w;
            w.rows.push_back(newest.front().rowid);
            w.shown = std::move(newest);
            out.emplace_back(conversationId, std::move(w));
        } else {
            deeper.push_back(conversationId);
        }
    }
    for (auto& [conversationId, window] : readSlices(tx, sql, deeper, ChatListSource::kWindow)) {
        out.emplace_back(conversationId, keepCandidates(std::move(window)));
    }
    return out;
}

struct Snapshot {
    std::vector<std::pair<qint64, LocalConversation>> conversations;
    std::vector<std::pair<QString, WindowRead>> windows;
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

const std::vector<qint64>* ChatListSource::windowRows(const QString& conversationId) const {
    auto it = m_windowRows.constFind(conversationId);
    return it == m_windowRows.cend() ? nullptr : &*it;
}

void ChatListSource::keepWindow(const QString& conversationId, std::vector<qint64> rows,
                                std::vector<ChatWindowMessage> shown) {
    // The id kept is the conversation's own, so the rows share its text.
    auto known = m_conversations.constFind(conversationId);
    const QString id = known != m_conversations.cend() ? known.key() : conversationId;
    for (qint64 row : rows) m_windowOwnerByRow.insert(row, id);
    m_windowRows.insert(id, std::move(rows));
    m_windows.insert(id, std::move(shown));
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
    const QString winSql = windowSql(true);
    std::function<Snapshot(Transaction&)> read = [convSql, winSql](Transaction& tx) {
        Snapshot s;
        const SqlResult conv = tx.select(convSql, {});
        const auto convRows = LocalConversationsTable::mapAll(conv);
        QList<QString> ids;
        ids.reserve(qsizetype(convRows.size()));
        for (std::size_t i = 0; i < convRows.size(); ++i) {
            s.conversations.emplace_back(rowidOf(conv, i), convRows[i]);
            ids.push_back(convRows[i].id);
        }
        s.windows = readWindows(tx, winSql, ids);
        return s;
    };
    auto reading = readOrReport(m_db.transaction(std::move(read)), alive, failureSink());
    std::optional<Snapshot> snapshot = co_await reading;
    if (!*alive || !snapshot) co_return;
    m_conversations.clear();
    m_conversationIdByRow.clear();
    m_windows.clear();
    m_windowRows.clear();
    m_windowOwnerByRow.clear();
    for (auto& [rowid, c] : snapshot->conversations) {
        m_conversationIdByRow.insert(rowid, c.id);
        m_conversations.insert(c.id, std::move(c));
    }
    for (auto& [conversationId, w] : snapshot->windows) keepWindow(conversationId, std::move(w.rows), std::move(w.shown));
    snapshot.reset();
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
        t.snapshot.windows = readWindows(tx, winSql, windows.values());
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
        for (qint64 row : m_windowRows.value(id)) m_windowOwnerByRow.remove(row);
        m_windowRows.remove(id);
        m_windows.remove(id);
        changedIds.insert(id);
    }
    for (auto& [conversationId, w] : touched->snapshot.windows)
        keepWindow(conversationId, std::move(w.rows), std::move(w.shown));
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

namespace {
// Whether one of the NUL-separated parts of `text` holds `needle`, without splitting it.
bool anyPartContains(QStringView text, QStringView needle) {
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = text.indexOf(QChar(0), from);
        const QStringView part = text.sliced(from, (end < 0 ? text.size() : end) - from);
        if (part.contains(needle)) return true;
        if (end < 0) return false;
        from = end + 1;
    }
}
}  // namespace

std::vector<ChatListEntry> arrangeChatList(std::vector<ChatListEntry> entries, const QSet<QString>& blockedIds,
                                           const QHash<QString, QString>& peerOf, const QString& query) {
    const QString needle = query.trimmed().toLower();
    std::vector<ChatListEntry> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        const QString peer = peerOf.value(e.id);
        if (!e.group && !e.channel && !peer.isEmpty() && blockedIds.contains(peer)) continue;
        if (!needle.isEmpty() && !anyPartContains(e.searchText, needle)) continue;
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
    return parent.isValid() ? 0 : int(m_rows.size() + (m_rest.size() - m_restAt));
}

int ChatListModel::pinnedCount() const {
    return int(std::count_if(m_rows.begin(), m_rows.end(), [](const ChatListEntry& e) { return e.pinned; }));
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const ChatListEntry& e = rowAt(std::size_t(index.row()));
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

const ChatListEntry& ChatListModel::rowAt(std::size_t row) const {
    return row < m_rows.size() ? m_rows[row] : m_rest[m_restAt + (row - m_rows.size())];
}

// Three passes over the new order. While a pass runs, the model's rows are the placed ones (m_rows)
// followed by the rows not reached yet (m_rest from m_restAt), so every signal sees a consistent
// model. First the runs of gone rows are removed; then the fewest kept rows are moved (all but a
// longest run already in the new relative order), each straight to its place; last the runs of new
// rows are inserted and the kept rows updated with dataChanged of the roles that differ.
void ChatListModel::apply(std::vector<ChatListEntry> next) {
    QHash<QString, int> wanted;
    wanted.reserve(qsizetype(next.size()));
    for (int i = 0; i < int(next.size()); ++i) wanted.insert(next[std::size_t(i)].id, i);
    auto boundary = [&] { return int(m_rows.size()); };

    // Removals.
    m_rest = std::exchange(m_rows, {});
    m_restAt = 0;
    m_rows.reserve(m_rest.size());
    while (m_restAt < m_rest.size()) {
        std::size_t end = m_restAt;
        while (end < m_rest.size() && !wanted.contains(m_rest[end].id)) ++end;
        if (end > m_restAt) {
            beginRemoveRows({}, boundary(), boundary() + int(end - m_restAt) - 1);
            for (std::size_t j = m_restAt; j < end; ++j) m_rest[j] = {};
            m_restAt = end;
            endRemoveRows();
        }
        if (m_restAt < m_rest.size()) m_rows.push_back(std::move(m_rest[m_restAt++]));
    }
    m_rest.clear();
    m_restAt = 0;

    // Moves. A longest increasing run of the kept rows' new places stays; the others go, in the order
    // of their new places, each right after the kept row that precedes it in the new order.
    const std::size_t kept = m_rows.size();
    std::vector<int> target(kept);
    for (std::size_t j = 0; j < kept; ++j) target[j] = wanted.value(m_rows[j].id);
    std::vector<std::size_t> tails, before(kept, std::size_t(-1));
    for (std::size_t j = 0; j < kept; ++j) {
        auto at = std::lower_bound(tails.begin(), tails.end(), target[j],
                                   [&](std::size_t t, int value) { return target[t] < value; });
        if (at != tails.begin()) before[j] = *(at - 1);
        if (at == tails.end())
            tails.push_back(j);
        else
            *at = j;
    }
    std::vector<bool> stays(kept, false);
    for (std::size_t j = tails.empty() ? std::size_t(-1) : tails.back(); j != std::size_t(-1); j = before[j]) stays[j] = true;
    if (std::count(stays.begin(), stays.end(), false) > 0) {
        // r: a kept row's rank in the new order; placeOf: the rank at each index; indexOf: the index
        // of each rank.
        std::vector<std::size_t> order(kept);
        for (std::size_t j = 0; j < kept; ++j) order[j] = j;
        std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return target[x] < target[y]; });
        std::vector<std::size_t> placeOf(kept), indexOf(kept);
        for (std::size_t r = 0; r < kept; ++r) {
            placeOf[order[r]] = r;
            indexOf[r] = order[r];
        }
        for (std::size_t r = 0; r < kept; ++r) {
            if (stays[order[r]]) continue;
            const std::size_t from = indexOf[r];
            const std::size_t dest = r == 0 ? 0 : indexOf[r - 1] + 1;  // before this index, as it is now
            if (dest == from || dest == from + 1) continue;
            const auto rows = m_rows.begin();
            const auto places = placeOf.begin();
            beginMoveRows({}, int(from), int(from), {}, int(dest));
            if (dest < from) {
                std::rotate(rows + std::ptrdiff_t(dest), rows + std::ptrdiff_t(from), rows + std::ptrdiff_t(from) + 1);
                std::rotate(places + std::ptrdiff_t(dest), places + std::ptrdiff_t(from), places + std::ptrdiff_t(from) + 1);
                for (std::size_t j = dest; j <= from; ++j) indexOf[placeOf[j]] = j;
            } else {
                std::rotate(rows + std::ptrdiff_t(from), rows + std::ptrdiff_t(from) + 1, rows + std::ptrdiff_t(dest));
                std::rotate(places + std::ptrdiff_t(from), places + std::ptrdiff_t(from) + 1, places + std::ptrdiff_t(dest));
                for (std::size_t j = from; j < dest; ++j) indexOf[placeOf[j]] = j;
            }
            endMoveRows();
        }
    }

    // Insertions and updates: the kept rows are in the new order now.
    m_rest = std::exchange(m_rows, {});
    m_restAt = 0;
    m_rows.reserve(next.size());
    std::size_t i = 0;
    while (i < next.size()) {
        if (m_restAt < m_rest.size() && m_rest[m_restAt].id == next[i].id) {
            m_rows.push_back(std::move(m_rest[m_restAt++]));
            ChatListEntry& have = m_rows.back();
            const QList<int> roles = changedRoles(have, next[i]);
            have = std::move(next[i]);
            if (!roles.isEmpty()) emit dataChanged(index(boundary() - 1), index(boundary() - 1), roles);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < next.size() && !(m_restAt < m_rest.size() && m_rest[m_restAt].id == next[end].id)) ++end;
        beginInsertRows({}, boundary(), boundary() + int(end - i) - 1);
        for (; i < end; ++i) m_rows.push_back(std::move(next[i]));
        endInsertRows();
    }
    m_rest.clear();
    m_restAt = 0;
}

}  // namespace velmor
