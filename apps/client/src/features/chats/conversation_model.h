#pragma once

#include "data/local/local_rows.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimeZone>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

class AppDatabase;

// One stored message of the open conversation, read once when it changes.
struct ConversationMessage {
    qint64 rowid = 0;
    QString id;
    QDateTime createdAt;
    bool outgoing = false;
    bool failed = false;
    bool pending = false;  // an own message the service has not taken yet
    bool control = false;
    std::optional<qint64> expireUnix;
    QString kind;  // "text", "attachment", "sticker", "failed" or kSafetyNumberChangedKind
    QString text;
    bool edited = false;
    std::optional<QString> quoteId;
    QString quoteText;
    bool quotedIsMine = false;
    QByteArray payload;
    QDate localDay;  // in the zone the model was given when it read the row
    bool operator==(const ConversationMessage&) const = default;
};

// The kind of the local line that says the peer's safety number changed.
inline constexpr char kSafetyNumberChangedKind[] = "safetyNumberChanged";

// A line this device wrote itself (a local notice), not a message of the peer's.
inline bool isLocalNotice(const ConversationMessage& m) { return m.kind == QLatin1String(kSafetyNumberChangedKind); }

ConversationMessage readConversationMessage(qint64 rowid, const LocalMessage& row, const QTimeZone& zone);

// What a bubble needs from its neighbours: run links, the day chip, the new-messages divider.
struct BubbleLayout {
    bool joinsPrevious = false;
    bool joinsNext = false;
    QString dayChip;       // empty: none
    QString dividerLabel;  // empty: none
    bool operator==(const BubbleLayout&) const = default;
};

// The messages of one conversation that are drawn (not hidden, not controls, not expired), row 0
// the newest. Fed by the writes that touch this conversation only: a write elsewhere reads no row of
// it, and a change updates its own row and the neighbours whose runs or chips it moves.
class ConversationMessagesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the conversation screen")
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The name the safety-number line gives the peer (the screen's title).
    Q_PROPERTY(QString peerName READ peerName WRITE setPeerName NOTIFY peerNameChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        KindRole,
        TextRole,
        OutgoingRole,
        FailedRole,
        PendingRole,
        EditedRole,
        DisappearingRole,
        TimeRole,
        QuoteIdRole,
        QuoteTextRole,
        QuoteLabelRole,
        JoinsPreviousRole,
        JoinsNextRole,
        DayChipRole,
        DividerRole,
        PayloadRole,
    };
    Q_ENUM(Role)

    ConversationMessagesModel(AppDatabase& db, QString conversationId, QObject* parent = nullptr);
    ~ConversationMessagesModel() override;

    // Reads the conversation; later changes arrive by themselves.
    QCoro::Task<void> start();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool loaded() const { return m_loaded; }
    int count() const { return int(m_visible.size()); }
    const std::exception_ptr& failure() const { return m_failure; }
    // The conversation's kind decides run links (none in channels).
    void setChannel(bool channel);
    // The message the new-messages divider follows; none: no divider.
    void setReadAnchor(std::optional<QString> messageId);
    // Drops expired messages from the drawing at `now` (they are deleted by the sweep later).
    void setNow(const QDateTime& now);
    void setTimeZone(const QTimeZone& zone) { m_zone = zone; }
    QString peerName() const { return m_peerName; }
    void setPeerName(const QString& name);

    // Oldest first; stored rows, not only the drawn ones.
    const std::vector<ConversationMessage>& stored() const { return m_all; }
    // Drawn messages, oldest first.
    const std::vector<const ConversationMessage*>& visible() const { return m_visible; }
    // The model row of a drawn message; -1 when it is not drawn.
    Q_INVOKABLE int rowOf(const QString& messageId) const;
    const BubbleLayout& layoutAt(int row) const;
    // Rows laid out since the model was made: what a change cost.
    qint64 laidOut() const { return m_laidOut; }
    // The SQL of the read: of the whole conversation, or of the rows a write named.
    static QString rowsQuery(bool someRows);

signals:
    void loadedChanged();
    void countChanged();
    void failed();
    // After every change of the stored rows (the screen marks read then).
    void rowsChanged();
    void peerNameChanged();

private:
    void onRowsUpdated(const QHash<QString, QSet<qint64>>& rows);
    void flush();
    QCoro::Task<void> readAll();
    QCoro::Task<void> readTouched(QSet<qint64> rows);
    void applyStored(std::vector<ConversationMessage> next);
    struct Divider {
        std::size_t at = std::size_t(-1);  // visible index; none: no divider
        std::size_t count = 0;
    };
    Divider dividerPlace() const;
    BubbleLayout layoutFor(std::size_t visibleIndex, const Divider& divider) const;
    bool isDrawn(const ConversationMessage& m) const;
    // Where a failed read goes: the model stops reading and says so.
    std::function<void(std::exception_ptr)> failureSink();

    AppDatabase& m_db;
    QString m_conversationId;
    bool m_channel = false;
    QString m_peerName;
    std::optional<QString> m_readAnchor;
    QDateTime m_now = QDateTime::currentDateTimeUtc();
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    bool m_loaded = false;
    bool m_reading = false;
    bool m_again = false;
    QSet<qint64> m_pending;
    std::exception_ptr m_failure;
    struct Row {
        ConversationMessage message;
        BubbleLayout layout;
        bool operator==(const Row&) const = default;
    };
    // Lays the drawn rows out again; with `dirty`, only around the rows it names when the rest stayed.
    void publish(const QSet<qint64>* dirty = nullptr);
    bool publishAround(const QSet<qint64>& dirty);

    std::vector<ConversationMessage> m_all;  // oldest first
    QSet<qint64> m_rows;                     // rowids of m_all
    std::vector<const ConversationMessage*> m_visible;
    std::vector<Row> m_shown;  // the model's rows, newest first
    std::size_t m_dividerRow = std::size_t(-1);  // the shown row with the divider
    qint64 m_laidOut = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace velmor
