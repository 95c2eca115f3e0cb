#include "features/chats/conversation_controller.h"

#include "data/local/app_database.h"
#include "conversations/contacts_store.h"
#include "conversations/conversation_prefs.h"
#include "features/chats/typing_signals.h"
#include "features/common/screen_scope.h"
#include "network/api_client.h"
#include "nearby/nearby_verified_store.h"
#include "providers/nearby_identity.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "common/error_sentences.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/text.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/nearby_discovery.h"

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
    // A pending question ends with no answer rather than waiting on a sheet that is gone.
    m_firstMeeting.dismiss();
    stopExpiryTimer();
}

// A controller made in QML gets its scope only here, after the initial properties are set, so an
// id given in QML opens once. One built with a scope is already attached and returns.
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
    m_firstMeeting.dismiss();
    m_sweepTimer.reset();
    stopExpiryTimer();
    m_rowWatch.reset();
}

void ConversationController::open() {
    // Steps still running for the previous conversation end with its tickets.
    m_lifetime.end();
    m_firstMeeting.dismiss();
    m_verification = Verification::Unknown;
    m_rowWatch.reset();
    stopExpiryTimer();
    m_actions.reset();
    m_composer.reset();
    m_messages.reset();
    m_signals.reset();
    m_type.clear();
    m_peerUserId.clear();
    m_peerName.clear();
    m_peerUsername.clear();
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
        emit verificationChanged();
        return;
    }
    // Over the mesh nothing goes out before the peer's key was looked at.
    if (isNearbyConversationId(m_conversationId)) m_verification = Verification::Checking;
    m_messages = std::make_unique<ConversationMessagesModel>(m_scope->database(), m_conversationId);
    m_messages->setNow(m_scope->clock()->now());
    connect(m_messages.get(), &ConversationMessagesModel::rowsChanged, this, &ConversationController::onMessagesChanged);
    connect(m_messages.get(), &ConversationMessagesModel::failed, this, &ConversationController::stateChanged);
    emit conversationChanged();
    emit stateChanged();
    emit verificationChanged();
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
    if (m_verification == Verification::Checking) QCoro::connect(checkNearby(), this, [] {});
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
            // A nearby row that came after the screen opened is looked at now.
            if (m_verification == Verification::Checking) QCoro::connect(checkNearby(), this, [] {});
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
    m_peerUsername = row.peerUsername.value_or(QString());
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
    m_composer->setBlocked(sendBlocked());
    connect(m_composer.get(), &ComposerController::sent, this, &ConversationController::markCaughtUp);
    m_actions = std::make_unique<MessageActionsController>(*m_scope, m_conversationId, m_messages.get(),
                                                           m_composer.get(), [this] { return canPost(); });
}

void ConversationController::setVerification(Verification v) {
    if (v == m_verification) return;
    m_verification = v;
    if (m_composer) m_composer->setBlocked(sendBlocked());
    emit verificationChanged();
}

void ConversationController::compareNumbers() {
    if (m_verification != Verification::NotVerified || m_firstMeeting.sheet() != FirstMeetingSheet::Closed) return;
    QCoro::connect(checkNearby(), this, [] {});
}

// A nearby peer is verified when the key this device holds for them (their session's, else their
// account's, else the one their beacon announces) is the one compared in person, or when no key is
// known but one was compared. Otherwise the first-meeting sheet asks, and "match" records that key
// as the Nearby screen does.
QCoro::Task<void> ConversationController::checkNearby() {
    const auto alive = m_lifetime.ticket();
    if (!m_scope || !isNearbyConversationId(m_conversationId) || m_peerUserId.isEmpty()) co_return;
    if (m_firstMeeting.sheet() != FirstMeetingSheet::Closed) co_return;
    ProviderScope* scope = m_scope;
    NearbyPeer peer;
    try {
        if (std::optional<NearbyPeer> seen = scope->nearbyDiscovery().peerForUserId(m_peerUserId)) peer = *seen;
    } catch (...) {
    }
    if (peer.userId != m_peerUserId) {
        peer = NearbyPeer{};
        peer.id = QStringLiteral("user:") + m_peerUserId;
        peer.displayName = m_peerName;
        peer.userId = m_peerUserId;
    }
    if (!m_peerUsername.isEmpty() || !peer.username) peer.username = m_peerUsername;
    const QString userId = m_peerUserId;
    if (m_verification != Verification::NotVerified) setVerification(Verification::Checking);
    m_firstMeeting.compute(peer);
    auto computing = computeFirstMeetingNumber(*scope, peer);
    const FirstMeetingNumber number = co_await computing;
    if (!alive) co_return;
    const QString fingerprint = number.number ? NearbyVerifiedStore::fingerprintOf(number.peerKey) : QString();
    try {
        bool verified = false;
        if (!fingerprint.isEmpty()) {
            auto checking = scope->nearbyVerifiedStore().isVerified(userId, fingerprint);
            verified = co_await checking;
            if (!alive) co_return;
        } else {
            // No key known here any more (their beacon is gone, nothing else has one), but one was
            // compared in person: their first message is held to it, so there is nothing to ask.
            auto reading = scope->nearbyVerifiedStore().verifiedFingerprint(userId);
            verified = (co_await reading).has_value();
            if (!alive) co_return;
        }
        if (verified) {
            m_firstMeeting.close();
            setVerification(Verification::Verified);
            co_return;
        }
        setVerification(Verification::NotVerified);
        auto asking = m_firstMeeting.ask(peer, number);
        const int answer = co_await asking;
        if (!alive || answer != FirstMeetingSheet::AnswerMatch) co_return;
        // Without a number nothing was compared: sending opens for this visit, and the next asks again.
        if (!fingerprint.isEmpty()) {
            auto marking = scope->nearbyVerifiedStore().markVerified(userId, fingerprint);
            co_await marking;
            if (!alive) co_return;
        }
        setVerification(Verification::Verified);
    } catch (...) {
        // The secret store failed: the composer stays blocked, and comparing again starts afresh.
        const QString sentence = friendlyError(std::current_exception());
        if (!alive) co_return;
        m_firstMeeting.close();
        setVerification(Verification::NotVerified);
        emit failed(sentence);
    }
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
            role = roleOfMember(members, session->userId);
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

// Neither rows nor a failure yet. It is also true with no conversation set, as there is no model
// then.
bool ConversationController::loading() const {
    return !m_messages || (!m_messages->loaded() && !m_messages->failure());
}

// Once messages have loaded, a later failure is not reported here and the list stays in view.
QString ConversationController::errorText() const {
    if (!m_messages || m_messages->loaded() || !m_messages->failure()) return {};
    return friendlyError(m_messages->failure());
}

// The third argument says that the role is still pending, which an empty m_role alone could not
// tell from having no role.
bool ConversationController::canPost() const {
    if (!m_exists) return false;
    return canPostInConversation(m_role, m_type, !m_roleLoaded, false);
}

// Until the row is read the type is empty, so a channel too gets the one-to-one wording at first.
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
