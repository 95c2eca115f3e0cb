#include "features/conversation/conversation_header_controller.h"

#include "data/local/app_database.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "features/chats/typing_signals.h"
#include "features/common/screen_scope.h"
#include "conversations/contacts_store.h"
#include "conversations/person_directory.h"
#include "features/conversation/safety_number_source.h"
#include "providers/provider_scope.h"

#include <QRegularExpression>

namespace velmor {

namespace {

constexpr qint64 kTimerChoices[] = {0, 3600, 86400, 604800};

bool groupType(const QString& type) { return type == QLatin1String("group") || type == QLatin1String("channel"); }

QString nonEmpty(const std::optional<QString>& value) { return value.value_or(QString()); }

}  // namespace

ConversationHeaderController::ConversationHeaderController(QObject* parent) : QObject(parent) {}

ConversationHeaderController::ConversationHeaderController(ProviderScope& scope, QString conversationId,
                                                           std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock)), m_conversationId(std::move(conversationId)) {
    attach(scope);
}

ConversationHeaderController::~ConversationHeaderController() {
    m_lifetime.end();
    cancelLimit();
}

void ConversationHeaderController::componentComplete() {
    if (m_scope) return;
    if (ProviderScope* scope = screenScopeOf(this)) attach(*scope);
}

void ConversationHeaderController::attach(ProviderScope& scope) {
    m_scope = &scope;
    if (!m_clock) m_clock = scope.clock();
    open();
}

void ConversationHeaderController::setConversationId(const QString& id) {
    if (id == m_conversationId) return;
    m_conversationId = id;
    if (m_scope) open();
    else emit conversationChanged();
}

void ConversationHeaderController::leave() {
    m_lifetime.end();
    closeSafetyNumber();
    m_watch.reset();
    m_typing.reset();
    m_connections.reset();
}

void ConversationHeaderController::open() {
    m_lifetime.end();
    closeSafetyNumber();
    m_watch.reset();
    m_typing.reset();
    m_connections.reset();
    m_row.reset();
    m_rowAtProfile.reset();
    if (!m_conversationId.isEmpty()) {
        m_connections = std::make_unique<QObject>();
        ConversationPrefsController& prefs = m_scope->conversationPrefs();
        connect(&prefs, &ConversationPrefsController::stateChanged, m_connections.get(), [this] { emit timerChanged(); });
        connect(&m_scope->contacts(), &ContactsStore::changed, m_connections.get(), [this] { emit headerChanged(); });
        m_typing = std::make_unique<ConversationTyping>(*m_scope, m_conversationId);
        connect(m_typing.get(), &ConversationTyping::usersChanged, this, &ConversationHeaderController::headerChanged);
        m_watch = m_scope->database().localConversations.watch(
            SqlSelect().where(LocalConversationsTable::id.eq(m_conversationId)));
        m_watch->listen(
            m_connections.get(),
            [this](const std::vector<LocalConversation>& rows) {
                // The watch answers every write to the table; only a change of this row redraws.
                std::optional<LocalConversation> next;
                if (!rows.empty()) next = rows.front();
                if (next == m_row) return;
                m_row = std::move(next);
                emit headerChanged();
            },
            [this](std::exception_ptr) {
                m_row.reset();
                emit headerChanged();
            });
    }
    emit conversationChanged();
    emit headerChanged();
    emit timerChanged();
}

bool ConversationHeaderController::isGroup() const { return m_row && groupType(m_row->type); }

bool ConversationHeaderController::isChannel() const { return m_row && m_row->type == QLatin1String("channel"); }

QString ConversationHeaderController::rowTitle() const {
    if (m_row) {
        if (!nonEmpty(m_row->title).isEmpty()) return *m_row->title;
        if (!nonEmpty(m_row->peerUsername).isEmpty()) return *m_row->peerUsername;
    }
    return QStringLiteral("Chat");
}

QString ConversationHeaderController::shownTitle() const {
    QString title = rowTitle();
    if (!isGroup() && m_scope && m_row)
        title = overlayContactLabel(title, m_scope->contacts().labelsByUserId(), nonEmpty(m_row->peerUserId));
    return title;
}

QString ConversationHeaderController::subtitle() const {
    if (isChannel()) return QStringLiteral("Channel");
    return m_typing ? m_typing->label() : QString();
}

bool ConversationHeaderController::subtitleIsTyping() const { return !isChannel() && !subtitle().isEmpty(); }

QString ConversationHeaderController::avatarUserId() const {
    return !isGroup() && m_row ? nonEmpty(m_row->peerUserId) : QString();
}

QString ConversationHeaderController::avatarConversationId() const { return isGroup() ? m_conversationId : QString(); }

qint64 ConversationHeaderController::disappearAfter() const {
    if (!m_scope || m_conversationId.isEmpty()) return 0;
    return m_scope->conversationPrefs().state().disappearAfter(m_conversationId);
}

QString ConversationHeaderController::stripText() const {
    const qint64 seconds = disappearAfter();
    if (seconds <= 0) return {};
    return QStringLiteral("New messages disappear after ") + DisappearingPayload::labelFor(seconds).toLower();
}

QVariantList ConversationHeaderController::menuEntries() const {
    QVariantList entries;
    const qint64 seconds = disappearAfter();
    const QString timer = seconds <= 0 ? QStringLiteral("Disappearing messages")
                                       : QStringLiteral("Disappearing · ") + DisappearingPayload::labelFor(seconds);
    entries.append(QVariantMap{{QStringLiteral("text"), timer}, {QStringLiteral("value"), QStringLiteral("disappear")}});
    // While the row loads its type is not known: the entry is offered then too.
    if (!isGroup())
        entries.append(QVariantMap{{QStringLiteral("text"), QStringLiteral("Safety number")},
                                   {QStringLiteral("value"), QStringLiteral("safety")}});
    return entries;
}

QVariantList ConversationHeaderController::disappearChoices() const {
    const qint64 current = disappearAfter();
    QVariantList rows;
    for (qint64 seconds : kTimerChoices)
        rows.append(QVariantMap{{QStringLiteral("seconds"), seconds},
                                {QStringLiteral("label"), DisappearingPayload::labelFor(seconds)},
                                {QStringLiteral("checked"), current == seconds}});
    return rows;
}

void ConversationHeaderController::chooseDisappear(qint64 seconds) {
    if (!m_scope || m_conversationId.isEmpty()) return;
    QCoro::connect(m_scope->conversationPrefs().setDisappearAfter(m_conversationId, seconds), this, [] {});
}

QVariantMap ConversationHeaderController::profileArguments() {
    QVariantMap out;
    const bool group = isGroup();
    // The sheet gets the row's own name when it has one; it lays a contact label over it itself.
    const bool named = m_row && (!nonEmpty(m_row->title).isEmpty() || !nonEmpty(m_row->peerUsername).isEmpty());
    out[QStringLiteral("conversationId")] = m_conversationId;
    out[QStringLiteral("title")] = named ? rowTitle() : shownTitle();
    out[QStringLiteral("isGroup")] = group;
    out[QStringLiteral("isChannel")] = isChannel();
    out[QStringLiteral("peerUserId")] = group || !m_row ? QString() : nonEmpty(m_row->peerUserId);
    out[QStringLiteral("peerUsername")] = group || !m_row ? QString() : nonEmpty(m_row->peerUsername);
    out[QStringLiteral("hasSafetyNumber")] = !group;
    if (group) m_rowAtProfile.reset();
    else m_rowAtProfile = m_row;
    return out;
}

void ConversationHeaderController::showSafetyNumberFromProfile() {
    if (isGroup()) return;
    startSafety(m_rowAtProfile);
}

void ConversationHeaderController::showSafetyNumber() { startSafety(m_row); }

void ConversationHeaderController::startSafety(const std::optional<LocalConversation>& row) {
    if (!m_scope) return;
    const QString username = row ? nonEmpty(row->peerUsername) : QString();
    if (username.isEmpty()) {
        emit transientMessage(QStringLiteral("Couldn’t verify this chat"));
        return;
    }
    cancelLimit();
    const std::uint64_t generation = m_safetyGeneration.next();
    m_safetyState = SafetyState::Running;
    m_safetyUsername = username;
    m_safetyDigits.clear();
    m_safetyFingerprint.clear();
    m_limitTimer = m_clock->schedule(kSafetyLimit, [this, generation] {
        m_limitTimer = 0;
        settleSafety(generation, SafetyState::Failed);  // "safety number timed out"
    });
    emit safetyChanged();
    QCoro::connect(computeSteps(generation, nonEmpty(row->peerUserId), username), this, [] {});
}

QCoro::Task<void> ConversationHeaderController::computeSteps(std::uint64_t generation, QString peerUserId,
                                                            QString username) {
    const auto alive = m_lifetime.ticket();
    std::optional<crypto::SafetyNumber> number;
    try {
        auto computing = computeConversationSafetyNumber(*m_scope, peerUserId, username);
        number = co_await computing;
    } catch (...) {
        number.reset();
    }
    if (!alive) co_return;
    if (!m_safetyGeneration.isCurrent(generation) || m_safetyState != SafetyState::Running) co_return;
    if (number) {
        m_safetyDigits = number->digits;
        m_safetyFingerprint = number->fingerprint;
    }
    settleSafety(generation, number ? SafetyState::Done : SafetyState::Failed);
}

void ConversationHeaderController::settleSafety(std::uint64_t generation, SafetyState state) {
    if (!m_safetyGeneration.isCurrent(generation) || m_safetyState != SafetyState::Running) return;
    cancelLimit();
    m_safetyState = state;
    if (state != SafetyState::Done) {
        m_safetyDigits.clear();
        m_safetyFingerprint.clear();
    }
    emit safetyChanged();
}

void ConversationHeaderController::closeSafetyNumber() {
    cancelLimit();
    m_safetyGeneration.invalidate();
    if (m_safetyState == SafetyState::Closed) return;
    m_safetyState = SafetyState::Closed;
    m_safetyDigits.clear();
    m_safetyFingerprint.clear();
    emit safetyChanged();
}

void ConversationHeaderController::cancelLimit() {
    if (m_limitTimer != 0 && m_clock) m_clock->cancel(m_limitTimer);
    m_limitTimer = 0;
}

QString ConversationHeaderController::safetyText() const {
    switch (m_safetyState) {
        case SafetyState::Failed:
            return QStringLiteral("Couldn’t compute a number for @") + m_safetyUsername +
                   QStringLiteral(". Try again after you’ve exchanged a message.");
        case SafetyState::Done:
            return QStringLiteral("Compare this number with @") + m_safetyUsername +
                   QStringLiteral(" in person. If it matches, you know you’re talking to the right person.");
        default:
            return {};
    }
}

QString ConversationHeaderController::safetyQrText() const {
    if (m_safetyDigits.isEmpty()) return {};
    QString digits = m_safetyDigits;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    return QStringLiteral("velmor:safety:") + digits;
}

}  // namespace velmor
