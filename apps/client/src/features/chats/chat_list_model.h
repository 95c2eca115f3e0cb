#pragma once

#include "data/local/local_rows.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

class AppDatabase;

// The newest visible message of a conversation, as the list shows it.
struct ChatLatest {
    QString messageId;
    QDateTime createdAt;
    bool isOutgoing = false;
    QString snippet;
    bool operator==(const ChatLatest&) const = default;
};

// One message of a conversation's recent window, read once when it changes.
struct ChatWindowMessage {
    qint64 rowid = 0;
    QString id;
    QDateTime createdAt;
    bool isOutgoing = false;
    bool isControl = false;
    std::optional<qint64> expireUnix;
    QString snippet;
};

// The newest message to show from a window: neither a control nor expired at `now`; the greatest
// creation time, then the later insertion.
std::optional<ChatLatest> newestVisible(const std::vector<ChatWindowMessage>& window, const QDateTime& now);

// What the list is made of, kept in step with the database one row at a time: the conversation rows
// and, of the recent window of each conversation, its rows and what can be its preview. A write re-reads only the conversations it touched.
class ChatListSource : public QObject {
    Q_OBJECT
public:
    // How many recent visible messages are kept per conversation.
    static constexpr int kWindow = 12;

    explicit ChatListSource(AppDatabase& db, QObject* parent = nullptr);
    ~ChatListSource() override;

    // The SQL of the window read: of every conversation, or (`someConversations`) of those named by a
    // JSON list of ids bound first; the window size is bound last.
    static QString windowQuery(bool someConversations);

    // Reads everything; later changes arrive by themselves.
    QCoro::Task<void> start();

    bool loaded() const { return m_loaded; }
    const std::exception_ptr& failure() const { return m_failure; }
    const QHash<QString, LocalConversation>& conversations() const { return m_conversations; }
    // Of a conversation's window, the messages that can be its newest visible one: the newest that
    // never expires and the expiring ones after it.
    const std::vector<ChatWindowMessage>* window(const QString& conversationId) const;
    // The rows of the window whose change can move its preview: the messages above, or every row
    // of a window without a lasting message.
    const std::vector<qint64>* windowRows(const QString& conversationId) const;

signals:
    // The conversations whose row or window changed; `all` after a full read.
    void changed(const QSet<QString>& conversationIds, bool all);
    void failed();

private:
    void onRowsUpdated(const QHash<QString, QSet<qint64>>& rows);
    void flush();
    void keepWindow(const QString& conversationId, std::vector<qint64> rows, std::vector<ChatWindowMessage> shown);
    QCoro::Task<void> readAll();
    QCoro::Task<void> readTouched(QSet<qint64> conversationRows, QSet<qint64> messageRows);
    // Where a failed read goes: the source stops reading and says so.
    std::function<void(std::exception_ptr)> failureSink();

    AppDatabase& m_db;
    bool m_loaded = false;
    bool m_reading = false;
    bool m_again = false;
    std::exception_ptr m_failure;
    QSet<qint64> m_pendingConversationRows;
    QSet<qint64> m_pendingMessageRows;
    bool m_pendingAll = false;
    QHash<QString, LocalConversation> m_conversations;
    QHash<qint64, QString> m_conversationIdByRow;
    QHash<QString, std::vector<ChatWindowMessage>> m_windows;
    QHash<QString, std::vector<qint64>> m_windowRows;
    QHash<qint64, QString> m_windowOwnerByRow;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// One row of the chat list.
struct ChatListEntry {
    QString id;
    QString title;
    QString subtitle;
    QString timeLabel;
    QDateTime sortTime;  // the conversation's updated_at
    bool unread = false;
    bool pinned = false;
    bool nearby = false;
    bool group = false;
    bool channel = false;
    bool selected = false;
    QString avatarId;  // the peer's user id for one-to-one chats, else the conversation id
    QString searchText;  // lower-cased title, contact label and snippet
    bool operator==(const ChatListEntry&) const = default;
};

// Everything a row depends on besides its conversation.
struct ChatListContext {
    QList<QString> pinned;
    QMap<QString, QString> lastRead;
    QSet<QString> blockedIds;
    std::function<std::optional<QString>(const QString& userId)> contactLabel;
    QString selectedId;
    QDateTime now;
};

ChatListEntry buildChatEntry(const LocalConversation& conversation, const std::optional<ChatLatest>& latest,
                             const ChatListContext& context);
// Blocked one-to-one chats out, the query applied (lower-cased substring of title, contact label or
// snippet), pinned first, then newest activity.
std::vector<ChatListEntry> arrangeChatList(std::vector<ChatListEntry> entries, const QSet<QString>& blockedIds,
                                           const QHash<QString, QString>& peerOf, const QString& query);

// The rows of the chat list. Follows a new arrangement in one pass: runs of inserts and removals,
// single moves and dataChanged of just the roles that differ; never a reset.
class ChatListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by ChatListController")
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        SubtitleRole,
        TimeLabelRole,
        UnreadRole,
        PinnedRole,
        NearbyRole,
        GroupRole,
        ChannelRole,
        SelectedRole,
        AvatarIdRole,
        SectionRole,
    };
    Q_ENUM(Role)

    explicit ChatListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void apply(std::vector<ChatListEntry> next);
    const std::vector<ChatListEntry>& entries() const { return m_rows; }
    int pinnedCount() const;

private:
    const ChatListEntry& rowAt(std::size_t row) const;
    std::vector<ChatListEntry> m_rows;
    // While apply() runs: the old rows not placed yet, from m_restAt on, shown after m_rows.
    std::vector<ChatListEntry> m_rest;
    std::size_t m_restAt = 0;
};

}  // namespace velmor
