#include "features/chats/chat_list_controller.h"

#include "data/local/app_database.h"
#include "features/common/screen_scope.h"
#include "conversations/contacts_store.h"
#include "conversations/blocked_users.h"
#include "conversations/conversation_prefs.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "common/error_sentences.h"
#include "velmor/domain/clock.h"

#include <QUrl>

namespace velmor {

ChatListController::ChatListController(QObject* parent) : QObject(parent) {}

ChatListController::ChatListController(ProviderScope& scope, QObject* parent) : QObject(parent) { attach(scope); }

ChatListController::~ChatListController() { m_lifetime.end(); }

void ChatListController::componentComplete() {
    if (m_scope) return;
    if (ProviderScope* scope = screenScopeOf(this)) attach(*scope);
}

void ChatListController::attach(ProviderScope& scope) {
    m_scope = &scope;
    m_source = std::make_unique<ChatListSource>(scope.database());
    m_blocked = &scope.blockedUsers();
    m_prefs = &scope.conversationPrefs();
    m_messaging = &scope.messaging();
    m_starter = std::make_unique<NewConversationController>(scope);
    // Saved-contact labels stand in for the peer's name and are searched too.
    ContactsStore* contacts = &scope.contacts();
    m_contactLabel = [contacts](const QString& userId) -> std::optional<QString> {
        const auto& labels = contacts->labelsByUserId();
        auto it = labels.constFind(userId);
        if (it == labels.cend()) return std::nullopt;
        return *it;
    };
    connect(contacts, &ContactsStore::changed, this, [this] { rebuild({}, true); });
    connect(m_source.get(), &ChatListSource::changed, this, &ChatListController::rebuild);
    connect(m_source.get(), &ChatListSource::failed, this, &ChatListController::stateChanged);
    connect(m_blocked, &BlockedUsers::changed, this, [this] { rebuild({}, false); });
    connect(m_prefs, &ConversationPrefsController::stateChanged, this, [this] { rebuild({}, true); });
    connect(m_messaging, &MessagingController::stateChanged, this, &ChatListController::stateChanged);
    // Relative times move on by themselves.
    m_minute = std::make_unique<PeriodicTimer>(scope.clock(), std::chrono::minutes(1), [this] { rebuild({}, true); });
    QCoro::connect(m_source->start(), this, [] {});
    emit stateChanged();
}

bool ChatListController::loading() const { return !m_source || (!m_source->loaded() && !m_source->failure()); }

QString ChatListController::errorText() const {
    if (!m_source || m_source->loaded() || !m_source->failure()) return {};
    return friendlyError(m_source->failure());
}

bool ChatListController::noConversations() const {
    return m_source && m_source->loaded() && m_source->conversations().isEmpty();
}

bool ChatListController::connected() const { return m_messaging && m_messaging->connected(); }

void ChatListController::setQuery(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed == m_query) return;
    m_query = trimmed;
    emit queryChanged();
    rebuild({}, false);
}

void ChatListController::setCurrentPath(const QString& path) {
    if (path == m_currentPath) return;
    m_currentPath = path;
    const QString selected = ViewingConversation::conversationIdFromPath(path).value_or(QString());
    emit currentPathChanged();
    if (selected == m_selectedId) return;
    QSet<QString> dirty{m_selectedId, selected};
    m_selectedId = selected;
    rebuild(dirty, false);
}

void ChatListController::setContactLabels(ContactLabel label) {
    m_contactLabel = std::move(label);
    contactLabelsChanged();
}

void ChatListController::contactLabelsChanged() { rebuild({}, true); }

QString ChatListController::conversationPath(const QString& conversationId) {
    return QStringLiteral("/chats/") + QString::fromLatin1(QUrl::toPercentEncoding(conversationId));
}

void ChatListController::togglePin(const QString& conversationId) {
    if (!m_prefs) return;
    QCoro::connect(runTogglePin(conversationId), this, [] {});
}

QCoro::Task<void> ChatListController::runTogglePin(QString conversationId) {
    const auto alive = m_lifetime.ticket();
    ConversationPrefsController* prefs = m_prefs;
    try {
        auto toggling = prefs->togglePin(conversationId);
        co_await toggling;
    } catch (...) {
        if (alive) emit failed(friendlyError(std::current_exception()));
    }
}

void ChatListController::rebuild(const QSet<QString>& dirty, bool all) {
    if (!m_source || !m_source->loaded()) {
        emit stateChanged();
        return;
    }
    const auto& conversations = m_source->conversations();
    ChatListContext context;
    context.pinned = m_prefs->state().pinned;
    context.lastRead = m_prefs->state().lastRead;
    context.blockedIds = m_blocked->ids();
    context.contactLabel = m_contactLabel;
    context.selectedId = m_selectedId;
    context.now = m_scope->clock()->now();
    auto entryFor = [&](const LocalConversation& c) {
        const auto* window = m_source->window(c.id);
        const std::optional<ChatLatest> latest = window ? newestVisible(*window, context.now) : std::nullopt;
        return buildChatEntry(c, latest, context);
    };
    if (all) {
        m_entries.clear();
        for (const auto& c : conversations) m_entries.insert(c.id, entryFor(c));
    } else {
        for (const QString& id : dirty) {
            auto it = conversations.constFind(id);
            if (it == conversations.cend())
                m_entries.remove(id);
            else
                m_entries.insert(id, entryFor(*it));
        }
    }
    QHash<QString, QString> peerOf;
    std::vector<ChatListEntry> entries;
    entries.reserve(std::size_t(m_entries.size()));
    for (const auto& e : std::as_const(m_entries)) {
        entries.push_back(e);
        auto c = conversations.constFind(e.id);
        if (c != conversations.cend() && c->type == QLatin1String("dm") && c->peerUserId) peerOf.insert(e.id, *c->peerUserId);
    }
    m_model.apply(arrangeChatList(std::move(entries), context.blockedIds, peerOf, m_query));
    emit stateChanged();
}

}  // namespace velmor
