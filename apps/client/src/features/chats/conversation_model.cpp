#include "features/chats/conversation_model.h"

#include "data/local/app_database.h"
#include "conversations/message_payload.h"
#include "conversations/sticker_catalog.h"
#include "features/common/guarded_read.h"
#include "common/time_labels.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace velmor {

namespace {

constexpr qint64 kRunGapSeconds = 120;

QString rowList(const QSet<qint64>& rows) {
    QJsonArray array;
    for (qint64 row : rows) array.append(row);
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

bool before(const ConversationMessage& a, const ConversationMessage& b) {
    if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
    return a.rowid < b.rowid;
}

// The conversation's drawn-or-not rows in order (oldest first, then insertion), through the
// (conversation_id, created_at) index, with only the columns a bubble needs: never the sealed copy
// an own message keeps for the outbox.
// The rows a write named (a JSON list bound first, then the conversation id) are looked up by rowid,
// one by one, the list driving the join: the conversation's own index would walk all of its rows.
QString messagesSql(bool someRows) {
    const QString columns = QStringLiteral(
        "m.\"rowid\" AS \"rowid\", m.\"id\" AS \"id\", m.\"payload\" AS \"payload\", "
        "m.\"decrypt_failed\" AS \"decrypt_failed\", m.\"is_outgoing\" AS \"is_outgoing\", "
        "m.\"pending_cloud_upload\" AS \"pending_cloud_upload\", m.\"created_at\" AS \"created_at\"");
    if (!someRows)
        return QStringLiteral("SELECT %1 FROM \"local_messages\" AS m WHERE m.\"conversation_id\" = ? "
                              "AND m.\"hidden_locally\" = 0 ORDER BY m.\"created_at\", m.\"rowid\"")
            .arg(columns);
    return QStringLiteral("SELECT %1 FROM json_each(?) AS j CROSS JOIN \"local_messages\" AS m "
                          "ON m.\"rowid\" = j.value WHERE +m.\"conversation_id\" = ? AND m.\"hidden_locally\" = 0 "
                          "ORDER BY m.\"created_at\", m.\"rowid\"")
        .arg(columns);
}

std::vector<ConversationMessage> mapRows(const SqlResult& result, const QTimeZone& zone) {
    std::vector<ConversationMessage> out;
    out.reserve(result.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
        const SqlRow row = result.row(i);
        auto column = [&](const char* name) -> const SqlValue& { return row.value(QLatin1String(name)); };
        LocalMessage m;
        m.id = SqlCodec<QString>::decode(column("id"), QStringLiteral("local_messages.id"));
        m.payload = SqlCodec<QByteArray>::decode(column("payload"), QStringLiteral("local_messages.payload"));
        m.decryptFailed = SqlCodec<bool>::decode(column("decrypt_failed"), QStringLiteral("local_messages.decrypt_failed"));
        m.isOutgoing = SqlCodec<bool>::decode(column("is_outgoing"), QStringLiteral("local_messages.is_outgoing"));
        m.pendingCloudUpload =
            SqlCodec<bool>::decode(column("pending_cloud_upload"), QStringLiteral("local_messages.pending_cloud_upload"));
        m.createdAt = SqlCodec<QDateTime>::decode(column("created_at"), QStringLiteral("local_messages.created_at"));
        const qint64 rowid = SqlCodec<qint64>::decode(column("rowid"), QStringLiteral("rowid"));
        out.push_back(readConversationMessage(rowid, m, zone));
    }
    return out;
}

// Equality that first asks whether both sides share their text: a row the model kept shares it
// with its drawn copy, so a long thread compares in pointer time and only re-read rows in content.
template <typename S>
bool sameText(const S& a, const S& b) {
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

// Every field of ConversationMessage is compared below; a new one must join them. The size is the
// one of the 64-bit build this is developed on; other layouts skip the reminder.
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(ConversationMessage) == 216, "sameMessage compares every field of ConversationMessage");
#endif
bool sameMessage(const ConversationMessage& a, const ConversationMessage& b) {
    return a.rowid == b.rowid && a.outgoing == b.outgoing && a.failed == b.failed && a.pending == b.pending &&
           a.control == b.control && a.edited == b.edited && a.quotedIsMine == b.quotedIsMine &&
           a.expireUnix == b.expireUnix && a.localDay == b.localDay && a.createdAt == b.createdAt &&
           sameText(a.id, b.id) && sameText(a.kind, b.kind) && sameText(a.text, b.text) &&
           sameText(a.payload, b.payload) && sameText(a.quoteText, b.quoteText) &&
           a.quoteId.has_value() == b.quoteId.has_value() && (!a.quoteId || sameText(*a.quoteId, *b.quoteId));
}

// The read of `sql` with `params`, decoded into messages on the database thread. The day of each
// message is taken there in a zone of its own made from the model's zone's id (a zone is not shared
// across threads); where no such zone can be made it is left for the model's thread.
std::function<std::vector<ConversationMessage>(Transaction&)> readJob(QString sql, SqlParams params, QByteArray zoneId) {
    return [sql = std::move(sql), params = std::move(params), zoneId = std::move(zoneId)](Transaction& tx) {
        const QTimeZone zone = zoneId.isEmpty() ? QTimeZone() : QTimeZone(zoneId);
        std::vector<ConversationMessage> out = mapRows(tx.select(sql, params), zone);
        if (!zone.isValid())
            for (auto& m : out) m.localDay = QDate();
        return out;
    };
}

}  // namespace

ConversationMessage readConversationMessage(qint64 rowid, const LocalMessage& row, const QTimeZone& zone) {
    ConversationMessage m;
    m.rowid = rowid;
    m.id = row.id;
    m.createdAt = row.createdAt;
    m.outgoing = row.isOutgoing;
    m.failed = row.decryptFailed;
    m.pending = row.isOutgoing && row.pendingCloudUpload;
    m.payload = row.payload;
    if (zone.isValid()) m.localDay = row.createdAt.toTimeZone(zone).date();
    if (row.decryptFailed) {
        m.kind = QStringLiteral("failed");
        m.text = messageBubbleText(row.payload, true, row.isOutgoing);
        return m;
    }
    // The payload is decoded once for every question asked of it.
    const PayloadView payload(row.payload);
    if (LocalNotice::isSafetyNumberChanged(payload)) {
        // A line of this device's own, drawn across the list; its text names the peer as shown now.
        m.kind = QString::fromLatin1(kSafetyNumberChangedKind);
        return m;
    }
    m.control = MessageActions::isControl(payload);
    if (m.control) return m;
    m.expireUnix = DisappearingPayload::expireUnixSeconds(payload);
    if (MediaDescriptor::tryParse(payload))
        m.kind = QStringLiteral("attachment");
    else if (StickerPayload::tryParse(payload))
        m.kind = QStringLiteral("sticker");
    else
        m.kind = QStringLiteral("text");
    m.text = messageBubbleText(payload, false, row.isOutgoing);
    m.edited = MessageActions::isEdited(payload) && !MessageActions::isUnsent(payload);
    if (auto quote = MessageQuote::tryParse(payload)) {
        m.quoteId = quote->messageId;
        m.quoteText = quote->text;
        m.quotedIsMine = quote->quotedIsMine;
    }
    return m;
}

QString ConversationMessagesModel::rowsQuery(bool someRows) { return messagesSql(someRows); }

ConversationMessagesModel::ConversationMessagesModel(AppDatabase& db, QString conversationId, QObject* parent)
    : QAbstractListModel(parent), m_db(db), m_conversationId(std::move(conversationId)) {
    connect(&m_db, &AppDatabase::rowsUpdated, this, &ConversationMessagesModel::onRowsUpdated);
}

ConversationMessagesModel::~ConversationMessagesModel() { *m_alive = false; }

std::function<void(std::exception_ptr)> ConversationMessagesModel::failureSink() {
    return [this](std::exception_ptr error) {
        m_reading = false;
        m_failure = std::move(error);
        emit failed();
    };
}

QCoro::Task<void> ConversationMessagesModel::start() {
    auto reading = readAll();
    co_await reading;
}

void ConversationMessagesModel::onRowsUpdated(const QHash<QString, QSet<qint64>>& rows) {
    auto it = rows.constFind(LocalMessagesTable::tableName.toString());
    if (it == rows.cend() || it->isEmpty()) return;
    m_pending.unite(*it);
    flush();
}

void ConversationMessagesModel::flush() {
    if (m_reading) {
        m_again = true;
        return;
    }
    if (!m_loaded || m_pending.isEmpty()) return;
    QCoro::connect(readTouched(std::exchange(m_pending, {})), this, [] {});
}

QCoro::Task<void> ConversationMessagesModel::readAll() {
    auto alive = m_alive;
    m_reading = true;
    m_pending.clear();
    auto reading = readOrReport(m_db.run(readJob(messagesSql(false), {m_conversationId}, m_zone.id()), false), alive,
                                failureSink());
    std::optional<std::vector<ConversationMessage>> read = co_await reading;
    if (!*alive || !read) co_return;
    std::vector<ConversationMessage> next = std::move(*read);
    for (auto& m : next)
        if (!m.localDay.isValid()) m.localDay = m.createdAt.toTimeZone(m_zone).date();
    // Already in order; a stable sort only settles rows of equal time the index left apart.
    if (!std::is_sorted(next.begin(), next.end(), before)) std::stable_sort(next.begin(), next.end(), before);
    m_reading = false;
    m_failure = nullptr;
    applyStored(std::move(next));
    if (!m_loaded) {
        m_loaded = true;
        emit loadedChanged();
    }
    if (std::exchange(m_again, false)) flush();
}

QCoro::Task<void> ConversationMessagesModel::readTouched(QSet<qint64> rows) {
    auto alive = m_alive;
    m_reading = true;
    // Rows this conversation holds are read again (gone: deleted or hidden); the others are read only
    // when they belong here now.
    auto reading = readOrReport(m_db.run(readJob(messagesSql(true), {rowList(rows), m_conversationId}, m_zone.id()), false),
                                alive, failureSink());
    std::optional<std::vector<ConversationMessage>> read = co_await reading;
    if (!*alive || !read) co_return;
    m_reading = false;
    std::vector<ConversationMessage> found = std::move(*read);
    for (auto& m : found)
        if (!m.localDay.isValid()) m.localDay = m.createdAt.toTimeZone(m_zone).date();
    QHash<qint64, std::size_t> byRow;
    for (std::size_t i = 0; i < found.size(); ++i) byRow.insert(found[i].rowid, i);
    // In place: a changed row is replaced where it stands, a gone one erased, a new one inserted at
    // its place in time (for an incoming message: the end). A write announced late (one this model
    // had already read) changes nothing.
    bool changed = false;
    bool reorder = false;
    QSet<qint64> dirty;
    std::vector<std::size_t> gone;
    // Only a write to rows this model holds walks them (an incoming message is new to it).
    const bool holdsSome = std::any_of(rows.cbegin(), rows.cend(), [&](qint64 row) { return m_rows.contains(row); });
    for (std::size_t i = 0; holdsSome && i < m_all.size(); ++i) {
        ConversationMessage& m = m_all[i];
        if (!rows.contains(m.rowid)) continue;
        auto hit = byRow.constFind(m.rowid);
        if (hit == byRow.cend()) {
            gone.push_back(i);
            continue;
        }
        ConversationMessage& now = found[*hit];
        if (!(now == m)) {
            reorder = reorder || now.createdAt != m.createdAt;
            m = std::move(now);
            dirty.insert(m.rowid);
            changed = true;
        }
    }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        m_rows.remove(m_all[*it].rowid);
        m_all.erase(m_all.begin() + std::ptrdiff_t(*it));
        changed = true;
    }
    for (auto& m : found) {
        if (m_rows.contains(m.rowid)) continue;
        m_rows.insert(m.rowid);
        dirty.insert(m.rowid);
        auto at = std::upper_bound(m_all.begin(), m_all.end(), m, before);
        m_all.insert(at, std::move(m));
        changed = true;
    }
    if (reorder) std::stable_sort(m_all.begin(), m_all.end(), before);
    if (changed) {
        if (reorder)
            publish();
        else
            publish(&dirty);
        emit rowsChanged();
    }
    if (std::exchange(m_again, false)) flush();
}

bool ConversationMessagesModel::isDrawn(const ConversationMessage& m) const {
    if (m.control) return false;
    if (m.expireUnix && m_now.toSecsSinceEpoch() >= *m.expireUnix) return false;
    return true;
}

void ConversationMessagesModel::applyStored(std::vector<ConversationMessage> next) {
    m_all = std::move(next);
    m_rows.clear();
    for (const auto& m : m_all) m_rows.insert(m.rowid);
    publish();
    emit rowsChanged();
}

BubbleLayout ConversationMessagesModel::layoutFor(std::size_t i, const Divider& divider) const {
    const ConversationMessage& m = *m_visible[i];
    const ConversationMessage* p = i > 0 ? m_visible[i - 1] : nullptr;
    const ConversationMessage* n = i + 1 < m_visible.size() ? m_visible[i + 1] : nullptr;
    auto linked = [&](const ConversationMessage* o) {
        if (m_channel || !o || o->outgoing != m.outgoing) return false;
        if (o->kind == QLatin1String(kSafetyNumberChangedKind) || m.kind == QLatin1String(kSafetyNumberChangedKind))
            return false;
        return std::abs(o->createdAt.secsTo(m.createdAt)) < kRunGapSeconds && o->localDay == m.localDay;
    };
    BubbleLayout l;
    l.joinsPrevious = linked(p);
    l.joinsNext = linked(n);
    if (!p || p->localDay != m.localDay) l.dayChip = messageDayLabel(m.createdAt, m_now, m_zone);
    if (divider.at == i)
        l.dividerLabel = divider.count == 1 ? QStringLiteral("New messages")
                                            : QString::number(divider.count) + QStringLiteral(" new");
    return l;
}

// The divider stands above the oldest message from others after the read anchor and counts the
// messages from others from there to the newest: one's own messages are not new to oneself.
ConversationMessagesModel::Divider ConversationMessagesModel::dividerPlace() const {
    Divider d;
    if (!m_readAnchor) return d;
    std::size_t i = 0;
    while (i < m_visible.size() && m_visible[i]->id != *m_readAnchor) ++i;
    for (++i; i < m_visible.size(); ++i) {
        if (m_visible[i]->outgoing || isLocalNotice(*m_visible[i])) continue;
        if (d.count == 0) d.at = i;
        ++d.count;
    }
    return d;
}

void ConversationMessagesModel::publish(const QSet<qint64>* dirty) {
    m_visible.clear();
    m_visible.reserve(m_all.size());
    for (const auto& m : m_all)
        if (isDrawn(m)) m_visible.push_back(&m);
    if (dirty && !m_shown.empty() && publishAround(*dirty)) return;
    std::vector<Row> next;
    next.reserve(m_visible.size());
    const Divider divider = dividerPlace();
    m_dividerRow = divider.at < m_visible.size() ? m_visible.size() - 1 - divider.at : std::size_t(-1);
    for (std::size_t k = 0; k < m_visible.size(); ++k) {
        const std::size_t i = m_visible.size() - 1 - k;  // newest first
        next.push_back(Row{*m_visible[i], layoutFor(i, divider)});
    }
    m_laidOut += qint64(next.size());
    const int before = int(m_shown.size());
    if (m_shown.empty()) {
        // The first fill (or one after everything went): one insert of all rows.
        if (!next.empty()) {
            beginInsertRows({}, 0, int(next.size()) - 1);
            m_shown = std::move(next);
            endInsertRows();
            emit countChanged();
        }
        return;
    }
    // Rows that keep their place at both ends need no search; only those between are matched by id.
    std::size_t head = 0;
    while (head < next.size() && head < m_shown.size() && next[head].message.id == m_shown[head].message.id) ++head;
    std::size_t tail = 0;
    while (tail < next.size() - head && tail < m_shown.size() - head &&
           next[next.size() - 1 - tail].message.id == m_shown[m_shown.size() - 1 - tail].message.id)
        ++tail;
    if (head + tail == m_shown.size() && head + tail == next.size()) {
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (next[i].layout == m_shown[i].layout && sameMessage(next[i].message, m_shown[i].message)) continue;
            m_shown[i] = std::move(next[i]);
            emit dataChanged(index(int(i)), index(int(i)));
        }
        return;
    }
    if (head + tail == m_shown.size()) {
        // Only new rows between the ends (an incoming message: at the top).
        const int count = int(next.size() - m_shown.size());
        beginInsertRows({}, int(head), int(head) + count - 1);
        m_shown.insert(m_shown.begin() + std::ptrdiff_t(head), std::make_move_iterator(next.begin() + std::ptrdiff_t(head)),
                       std::make_move_iterator(next.begin() + std::ptrdiff_t(head) + count));
        endInsertRows();
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (i >= head && i < head + std::size_t(count)) continue;
            if (next[i].layout == m_shown[i].layout && sameMessage(next[i].message, m_shown[i].message)) continue;
            m_shown[i] = std::move(next[i]);
            emit dataChanged(index(int(i)), index(int(i)));
        }
        emit countChanged();
        return;
    }
    QSet<QString> nextIds;
    for (const auto& r : next) nextIds.insert(r.message.id);
    for (int i = int(m_shown.size()) - 1; i >= 0; --i) {
        if (nextIds.contains(m_shown[std::size_t(i)].message.id)) continue;
        beginRemoveRows({}, i, i);
        m_shown.erase(m_shown.begin() + i);
        endRemoveRows();
    }
    for (int i = 0; i < int(next.size()); ++i) {
        Row& want = next[std::size_t(i)];
        if (i < int(m_shown.size()) && m_shown[std::size_t(i)].message.id == want.message.id) {
            if (!(m_shown[std::size_t(i)] == want)) {
                m_shown[std::size_t(i)] = std::move(want);
                emit dataChanged(index(i), index(i));
            }
            continue;
        }
        int from = -1;
        for (int j = i + 1; j < int(m_shown.size()); ++j)
            if (m_shown[std::size_t(j)].message.id == want.message.id) {
                from = j;
                break;
            }
        if (from >= 0) {
            beginMoveRows({}, from, from, {}, i);
            Row moved = std::move(m_shown[std::size_t(from)]);
            m_shown.erase(m_shown.begin() + from);
            m_shown.insert(m_shown.begin() + i, std::move(moved));
            endMoveRows();
            if (!(m_shown[std::size_t(i)] == want)) {
                m_shown[std::size_t(i)] = std::move(want);
                emit dataChanged(index(i), index(i));
            }
            continue;
        }
        beginInsertRows({}, i, i);
        m_shown.insert(m_shown.begin() + i, std::move(want));
        endInsertRows();
    }
    if (int(m_shown.size()) != before) emit countChanged();
}

// After a change of the rows in `dirty` (changed or new) with every other row as it was: when the
// drawn rows differ from the shown ones by one run of new or gone rows, that run is inserted or
// removed and only the rows whose layout can have moved are laid out again (the run's neighbours,
// the changed rows and theirs, the divider's old and new rows). False when the change is another.
bool ConversationMessagesModel::publishAround(const QSet<qint64>& dirty) {
    const std::size_t n = m_visible.size();
    auto drawnAt = [&](std::size_t k) -> const ConversationMessage& { return *m_visible[n - 1 - k]; };  // newest first
    std::size_t head = 0;
    while (head < n && head < m_shown.size() && sameText(drawnAt(head).id, m_shown[head].message.id)) ++head;
    std::size_t tail = 0;
    while (tail < n - head && tail < m_shown.size() - head &&
           sameText(drawnAt(n - 1 - tail).id, m_shown[m_shown.size() - 1 - tail].message.id))
        ++tail;
    const bool inserted = head + tail == m_shown.size() && n > m_shown.size();
    const bool removed = head + tail == n && m_shown.size() > n;
    if (!inserted && !removed && !(head + tail == n && n == m_shown.size())) return false;
    const Divider divider = dividerPlace();
    std::vector<std::size_t> again;  // shown rows to lay out again
    std::size_t oldDivider = m_dividerRow;
    qsizetype dirtyLaid = 0;  // changed rows that are new ones, laid out already
    if (inserted) {
        const std::size_t count = n - m_shown.size();
        std::vector<Row> rows;
        rows.reserve(count);
        for (std::size_t k = head; k < head + count; ++k) {
            rows.push_back(Row{drawnAt(k), layoutFor(n - 1 - k, divider)});
            if (dirty.contains(drawnAt(k).rowid)) ++dirtyLaid;
        }
        m_laidOut += qint64(count);
        beginInsertRows({}, int(head), int(head + count) - 1);
        m_shown.insert(m_shown.begin() + std::ptrdiff_t(head), std::make_move_iterator(rows.begin()),
                       std::make_move_iterator(rows.end()));
        endInsertRows();
        if (oldDivider != std::size_t(-1) && oldDivider >= head) oldDivider += count;
        again = {head - 1, head + count};
    } else if (removed) {
        const std::size_t count = m_shown.size() - n;
        beginRemoveRows({}, int(head), int(head + count) - 1);
        m_shown.erase(m_shown.begin() + std::ptrdiff_t(head), m_shown.begin() + std::ptrdiff_t(head + count));
        endRemoveRows();
        if (oldDivider != std::size_t(-1) && oldDivider >= head)
            oldDivider = oldDivider >= head + count ? oldDivider - count : std::size_t(-1);
        again = {head - 1, head};
    }
    m_dividerRow = divider.at < n ? n - 1 - divider.at : std::size_t(-1);
    again.push_back(oldDivider);
    again.push_back(m_dividerRow);
    if (dirty.size() > dirtyLaid) {
        for (std::size_t k = 0; k < n; ++k) {
            if (!dirty.contains(drawnAt(k).rowid)) continue;
            again.insert(again.end(), {k - 1, k, k + 1});
        }
    }
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    for (std::size_t k : again) {
        if (k >= n) continue;  // also the "none" of an unsigned -1
        Row row{drawnAt(k), layoutFor(n - 1 - k, divider)};
        ++m_laidOut;
        if (row.layout == m_shown[k].layout && sameMessage(row.message, m_shown[k].message)) continue;
        m_shown[k] = std::move(row);
        emit dataChanged(index(int(k)), index(int(k)));
    }
    if (inserted || removed) emit countChanged();
    return true;
}

void ConversationMessagesModel::setChannel(bool channel) {
    if (channel == m_channel) return;
    m_channel = channel;
    publish();
}

void ConversationMessagesModel::setReadAnchor(std::optional<QString> messageId) {
    if (messageId == m_readAnchor) return;
    m_readAnchor = std::move(messageId);
    // Only the divider moves.
    const QSet<qint64> none;
    publish(&none);
}

void ConversationMessagesModel::setPeerName(const QString& name) {
    if (name == m_peerName) return;
    m_peerName = name;
    for (std::size_t i = 0; i < m_shown.size(); ++i)
        if (m_shown[i].message.kind == QLatin1String(kSafetyNumberChangedKind))
            emit dataChanged(index(int(i)), index(int(i)), {TextRole, Qt::DisplayRole});
    emit peerNameChanged();
}

void ConversationMessagesModel::setNow(const QDateTime& now) {
    m_now = now;
    publish();
}

int ConversationMessagesModel::rowOf(const QString& messageId) const {
    for (std::size_t i = 0; i < m_shown.size(); ++i)
        if (m_shown[i].message.id == messageId) return int(i);
    return -1;
}

const BubbleLayout& ConversationMessagesModel::layoutAt(int row) const { return m_shown.at(std::size_t(row)).layout; }

int ConversationMessagesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_shown.size());
}

QVariant ConversationMessagesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= int(m_shown.size())) return {};
    const Row& r = m_shown[std::size_t(index.row())];
    const ConversationMessage& m = r.message;
    switch (role) {
    case IdRole: return m.id;
    case KindRole: return m.kind;
    case Qt::DisplayRole:
    case TextRole:
        if (m.kind == QLatin1String(kSafetyNumberChangedKind)) return LocalNotice::safetyNumberChangedText(m_peerName);
        return m.text;
    case OutgoingRole: return m.outgoing;
    case FailedRole: return m.failed;
    case PendingRole: return m.pending;
    case EditedRole: return m.edited;
    case DisappearingRole: return m.expireUnix.has_value();
    case TimeRole: return bubbleTime(m.createdAt, m_zone);
    case QuoteIdRole: return m.quoteId.value_or(QString());
    case QuoteTextRole: return m.quoteText;
    case QuoteLabelRole:
        return !m.quoteId ? QString() : (m.outgoing && m.quotedIsMine ? QStringLiteral("You") : QStringLiteral("Reply"));
    case JoinsPreviousRole: return r.layout.joinsPrevious;
    case JoinsNextRole: return r.layout.joinsNext;
    case DayChipRole: return r.layout.dayChip;
    case DividerRole: return r.layout.dividerLabel;
    case PayloadRole: return m.payload;
    default: return {};
    }
}

QHash<int, QByteArray> ConversationMessagesModel::roleNames() const {
    return {{IdRole, "messageId"},         {KindRole, "kind"},
            {TextRole, "text"},            {OutgoingRole, "outgoing"},
            {FailedRole, "failed"},        {PendingRole, "pending"},
            {EditedRole, "edited"},        {DisappearingRole, "disappearing"},
            {TimeRole, "timeLabel"},       {QuoteIdRole, "quoteId"},
            {QuoteTextRole, "quoteText"},  {QuoteLabelRole, "quoteLabel"},
            {JoinsPreviousRole, "joinsPrevious"}, {JoinsNextRole, "joinsNext"},
            {DayChipRole, "dayChip"},      {DividerRole, "dividerLabel"},
            {PayloadRole, "payload"}};
}

}  // namespace velmor
