#pragma once

#include "features/chats/chat_list_model.h"
#include "features/chats/new_conversation.h"
#include "common/screen_lifetime.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class BlockedUsers;
class ConversationPrefsController;
class MessagingController;
class NewConversationController;
class PeriodicTimer;
class ProviderScope;

// The chat list screen: every stored conversation as one row, pinned first, then newest activity,
// filtered by the query; one-to-one chats with blocked people left out.
class ChatListController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(velmor::ChatListModel* model READ model CONSTANT)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(QString currentPath READ currentPath WRITE setCurrentPath NOTIFY currentPathChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool noConversations READ noConversations NOTIFY stateChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
    Q_PROPERTY(int pinnedCount READ pinnedCount NOTIFY stateChanged)

public:
    using ContactLabel = std::function<std::optional<QString>(const QString& userId)>;

    // Made by QML: works over the engine's screen scope once the item is complete.
    explicit ChatListController(QObject* parent = nullptr);
    explicit ChatListController(ProviderScope& scope, QObject* parent = nullptr);
    ~ChatListController() override;

    void classBegin() override {}
    void componentComplete() override;

    ChatListModel* model() { return &m_model; }
    QString query() const { return m_query; }
    void setQuery(const QString& text);
    QString currentPath() const { return m_currentPath; }
    void setCurrentPath(const QString& path);
    bool loading() const;
    QString errorText() const;
    bool noConversations() const;
    bool connected() const;
    int pinnedCount() const { return m_model.pinnedCount(); }

    // The saved-contact label of a user; the list follows contactLabelsChanged().
    void setContactLabels(ContactLabel label);
    void contactLabelsChanged();

    // "/chats/" and the id, percent-encoded.
    Q_INVOKABLE static QString conversationPath(const QString& conversationId);
    Q_INVOKABLE void togglePin(const QString& conversationId);
    // The new-conversation flows of this list.
    Q_INVOKABLE velmor::NewConversationController* starter() const { return m_starter.get(); }

signals:
    void queryChanged();
    void currentPathChanged();
    void stateChanged();
    // A pin change failed; the sentence for a transient bar.
    void failed(const QString& sentence);

private:
    void attach(ProviderScope& scope);
    void rebuild(const QSet<QString>& dirty, bool all);
    QCoro::Task<void> runTogglePin(QString conversationId);

    ProviderScope* m_scope = nullptr;
    ChatListModel m_model;
    std::unique_ptr<NewConversationController> m_starter;
    std::unique_ptr<ChatListSource> m_source;
    BlockedUsers* m_blocked = nullptr;
    ConversationPrefsController* m_prefs = nullptr;
    MessagingController* m_messaging = nullptr;
    std::unique_ptr<PeriodicTimer> m_minute;
    ContactLabel m_contactLabel;
    QString m_query;
    QString m_currentPath;
    QString m_selectedId;
    QHash<QString, ChatListEntry> m_entries;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
