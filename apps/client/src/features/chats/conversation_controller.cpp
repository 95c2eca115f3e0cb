#include "features/chats/conversation_controller.h"

#include "data/local/app_database.h"
#include "conversations/contacts_store.h"
#include "conversations/conversation_prefs.h"
#include "features/chats/typing_signals.h"
#include "features/common/screen_scope.h"
#include "network/api_client.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "common/error_sentences.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/text.h"

#include <algorithm>
#include <limits>

namespace velmor {

ConversationController::ConversationController(QObject* parent) : QObject(parent) {}

ConversationController::ConversationController(ProviderScope& scope, QString conversationId, QObject* parent)
    : QObject(parent), m_conversationId(std::move(conversationId)) {
    attach(scope);
}

ConversationController::~ConversationController() {
    m_lifetime.end();
    stopExpiryTimer();
}

void ConversationController::componentComplete() {
    if (m_scope) return;
    if (ProviderScope* scope = screenScopeOf(this)) attach(*scope);
}

void ConversationController::attach(ProviderScope& scope) {
    m_scope = &scope;
    // The peer's initials follow the saved contact's label.
    connect(&scope.contacts(), &ContactsStore::changed, this, [this] {
        if (!m_peerUserId.isEmpty()) emit stateChanged();
    });
    connect(&scope.messaging(), &MessagingController::conversationMoved, this, [this](const QString& from, const QString& to) {
        if (!from.isEmpty() && from == m_conversationId) emit moved(to);
    });
    m_sweepTimer = std::make_unique<PeriodicTimer>(scope.clock(), kSweepEvery, [this] { sweep(); });
    if (!m_conversationId.isEmpty()) open();
}

void ConversationController::setConversationId(const QString& id) {
    if (id == m_conversationId) return;
    m_conversationId = id;
    if (m_scope) open();
    else emit conversationChanged();
}

QString ConversationController::peerName() const {
    if (m_scope && !m_peerUserId.isEmpty()) {
        const QString label = m_scope->contacts().labelsByUserId().value(m_peerUserId);
        if (!label.isEmpty()) return label;
    }
    return m_peerName;
}

void ConversationController::leave() {
    m_lifetime.end();
    m_sweepTimer.reset();
    stopExpiryTimer();
    m_rowWatch.reset();
}

void ConversationController::open() {
    // Steps still running for the previous conversation end with its tickets.
    m_lifetime.end();
    m_rowWatch.reset();
    stopExpiryTimer();
    m_actions.reset();
    m_composer.reset();
    m_messages.reset();
    m_signals.reset();
    m_type.clear();
    m_peerUserId.clear();
    m_peerName.clear();
    m_exists = false;
    m_role.reset();
    m_roleLoaded = false;
    m_lastReadAtOpen.reset();
    m_lastReadCaptured = false;
    m_readAnchor.reset();
    m_firstScrollRow = -1;
    if (m_conversationId.isEmpty()) {
        emit conversationChanged();
        emit stateChanged();
        return;
    }
    m_messages = std::make_unique<ConversationMessagesModel>(m_scope->database(), m_conversationId);
    m_messages->setNow(m_scope->clock()->now());
    connect(m_messages.get(), &ConversationMessagesModel::rowsChanged, this, &ConversationController::onMessagesChanged);
    connect(m_messages.get(), &ConversationMessagesModel::failed, this, &ConversationController::stateChanged);
    emit conversationChanged();
    emit stateChanged();
    QCoro::connect(openSteps(), this, [] {});
    QCoro::connect(loadRole(), this, [] {});
}

QCoro::Task<void> ConversationController::openSteps() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    const QString id = m_conversationId;
    // The last-read id as it was before this visit marks anything read: the divider and the first
    // scroll work from it.
    ConversationPrefsController& prefs = scope->conversationPrefs();
    auto loading = prefs.whenLoaded();
    co_await loading;
    if (!alive) co_return;
    const QString lastRead = prefs.state().lastRead.value(id);
    if (!lastRead.isEmpty()) m_lastReadAtOpen = lastRead;
    m_lastReadCaptured = true;

    std::optional<LocalConversation> row;
    try {
        auto reading = scope->database().localConversations.selectByKey(id);
        row = co_await reading;
    } catch (...) {
    }
    if (!alive) co_return;
    if (row) takeRow(*row);
    makeComposer();
    // A row stored after the screen opened (the conversation arrived, or changed) is followed.
    m_rowWatch = scope->database().localConversations.watch(SqlSelect().where(LocalConversationsTable::id.eq(id)));
    m_rowWatch->listen(
        this,
        [this](const std::vector<LocalConversation>& rows) {
            if (rows.empty()) return;
            const bool wasChannel = isChannel();
            if (!takeRow(rows.front())) return;
            // The composer speaks for the kind of conversation: made again for a channel that came late.
            if (isChannel() != wasChannel) makeComposer();
            emit stateChanged();
        },
        [](std::exception_ptr) {});
    emit stateChanged();

    auto starting = m_messages->start();
    co_await starting;
    if (!alive) co_return;
    emit stateChanged();

    // Thread sync and the first sweep; their failures are not shown.
    try {
        auto syncing = scope->messaging().syncThread(id);
        co_await syncing;
    } catch (...) {
    }
    if (!alive) co_return;
    auto sweeping = runSweep();
    co_await sweeping;
}

bool ConversationController::takeRow(const LocalConversation& row) {
    const QString peer = row.peerUserId.value_or(QString());
    const QString title = row.title.value_or(row.peerUsername.value_or(QString()));
    if (m_exists && row.type == m_type && peer == m_peerUserId && title == m_peerName) return false;
    m_exists = true;
    m_type = row.type;
    m_peerUserId = peer;
    m_peerName = title;
    if (m_messages) m_messages->setChannel(isChannel());
    return true;
}

void ConversationController::makeComposer() {
    m_actions.reset();
    m_composer.reset();
    m_signals = std::make_unique<ConversationSignals>(*m_scope, m_conversationId, isChannel());
    m_composer = std::make_unique<ComposerController>(*m_scope, m_conversationId, isChannel(), m_signals.get());
    connect(m_composer.get(), &ComposerController::sent, this, &ConversationController::markCaughtUp);
    m_actions = std::make_unique<MessageActionsController>(*m_scope, m_conversationId, m_messages.get(),
                                                           m_composer.get(), [this] { return canPost(); });
}

QCoro::Task<void> ConversationController::loadRole() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    const QString id = m_conversationId;
    Role role;
    if (const std::optional<Session> session = scope->currentSession()) {
        try {
            auto listing = scope->apiClient().listConversationMembers(*session, id);
            const std::vector<OrderedJson> members = co_await listing;
            for (const OrderedJson& member : members) {
                if (!member.is_object() || jsonString(member, "id") != session->userId) continue;
                role = jsonString(member, "role");
                break;
            }
        } catch (...) {
            role.reset();
        }
    }
    if (!alive) co_return;
    m_role = role;
    m_roleLoaded = true;
    emit stateChanged();
}

void ConversationController::stopExpiryTimer() {
    if (m_expiryTimer != 0 && m_scope) m_scope->clock()->cancel(m_expiryTimer);
    m_expiryTimer = 0;
}

// A disappearing message goes from the screen at its own expiry instant, not at the next sweep, so
// it is never drawn, nor marked read, after it expired.
void ConversationController::armExpiry() {
    stopExpiryTimer();
    if (!m_messages || !m_scope) return;
    const qint64 nowMs = m_scope->clock()->now().toMSecsSinceEpoch();
    constexpr qint64 kLatestMs = std::numeric_limits<qint64>::max() / 1000;
    std::optional<qint64> soonest;
    for (const ConversationMessage& m : m_messages->stored()) {
        if (!m.expireUnix || *m.expireUnix >= kLatestMs) continue;
        const qint64 atMs = *m.expireUnix * 1000;
        if (atMs > nowMs && (!soonest || atMs < *soonest)) soonest = atMs;
    }
    if (!soonest) return;
    // Far instants are looked at again within the hour (a timer's range is limited).
    const qint64 delay = std::min<qint64>(*soonest - nowMs, 3'600'000);
    m_expiryTimer = m_scope->clock()->schedule(std::chrono::milliseconds(delay), [this] {
        m_expiryTimer = 0;
        if (!m_messages) return;
        m_messages->setNow(m_scope->clock()->now());
        armExpiry();
    });
}

void ConversationController::onMessagesChanged() {
    armExpiry();
    if (!m_messages || !m_lastReadCaptured) return;
    if (!m_readAnchor) {
        // The first scroll: the last-read message before this visit, or the newest one.
        const auto& visible = m_messages->visible();
        if (visible.empty()) return;
        std::optional<QString> anchor;
        if (m_lastReadAtOpen && m_messages->rowOf(*m_lastReadAtOpen) >= 0) anchor = m_lastReadAtOpen;
        else anchor = visible.back()->id;
        m_readAnchor = anchor;
        m_messages->setReadAnchor(anchor);
        m_firstScrollRow = m_messages->rowOf(*anchor);
        emit firstScrollReady();
    }
    markIfViewing();
}

void ConversationController::markIfViewing() {
    if (!ViewingConversation::isViewing(m_conversationId)) return;
    markCaughtUp();
}

void ConversationController::markCaughtUp() {
    if (!m_messages || !m_scope) return;
    const auto& visible = m_messages->visible();
    if (visible.empty()) return;
    QCoro::connect(m_scope->conversationPrefs().markRead(m_conversationId, visible.back()->id), this, [] {});
    const auto& stored = m_messages->stored();
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        // A receipt names a message of the peer's, never a line of this device's own.
        if (it->outgoing || isLocalNotice(*it)) continue;
        if (m_signals) m_signals->caughtUp(it->id);
        break;
    }
}

int ConversationController::quotedRow(const QString& messageId) const {
    return m_messages ? m_messages->rowOf(messageId) : -1;
}

void ConversationController::sweep() {
    if (!m_scope || !m_messages) return;
    QCoro::connect(runSweep(), this, [] {});
}

QCoro::Task<void> ConversationController::runSweep() {
    const auto alive = m_lifetime.ticket();
    ProviderScope* scope = m_scope;
    const QString id = m_conversationId;
    try {
        auto sweeping = scope->messaging().sweepExpiredMessages(id);
        co_await sweeping;
    } catch (...) {
    }
    if (!alive || !m_messages) co_return;
    m_messages->setNow(scope->clock()->now());
    armExpiry();
}

bool ConversationController::loading() const {
    return !m_messages || (!m_messages->loaded() && !m_messages->failure());
}

QString ConversationController::errorText() const {
    if (!m_messages || m_messages->loaded() || !m_messages->failure()) return {};
    return friendlyError(m_messages->failure());
}

bool ConversationController::canPost() const {
    if (!m_exists) return false;
    return canPostInConversation(m_role, m_type, !m_roleLoaded, false);
}

QString ConversationController::emptyTitle() const {
    if (!isChannel()) return QStringLiteral("Say hello");
    return canPost() ? QStringLiteral("No posts yet") : QStringLiteral("Nothing here yet");
}

QString ConversationController::emptyMessage() const {
    if (!isChannel()) return QStringLiteral("Messages are end-to-end encrypted.");
    return canPost() ? QStringLiteral("Write the first post. Only admins can publish here.")
                     : QStringLiteral("This is a channel. Only admins can post.");
}

}  // namespace velmor
