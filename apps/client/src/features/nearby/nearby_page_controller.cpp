#include "features/nearby/nearby_page_controller.h"

#include "features/common/screen_scope.h"
#include "providers/nearby_enabled_controller.h"
#include "nearby/nearby_verified_store.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/error_sentences.h"

#include <QCoroSignal>
#include <QSet>

namespace velmor {

namespace {
constexpr int kBarMs = 4000;
}  // namespace

// --- Peer list ----------------------------------------------------------------------------------

int NearbyPeerListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_peers.size());
}

QVariant NearbyPeerListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const NearbyPeer& p = m_peers[static_cast<std::size_t>(index.row())];
    switch (role) {
    case IdRole: return p.id;
    case Qt::DisplayRole:
    case DisplayNameRole: return p.displayName;
    case UsernameRole: return p.username.value_or(QString());
    case UserIdRole: return p.userId.value_or(QString());
    case IdentifiedRole: return p.hasAccountIdentity();
    default: return {};
    }
}

QHash<int, QByteArray> NearbyPeerListModel::roleNames() const {
    return {{IdRole, "peerId"},
            {DisplayNameRole, "displayName"},
            {UsernameRole, "username"},
            {UserIdRole, "userId"},
            {IdentifiedRole, "identified"}};
}

void NearbyPeerListModel::setPeers(const QList<NearbyPeer>& all) {
    // One row per person: of the entries naming one user id, the first stands for them.
    QList<NearbyPeer> peers;
    peers.reserve(all.size());
    QSet<QString> listed;
    for (const NearbyPeer& p : all) {
        if (p.userId && !p.userId->isEmpty()) {
            if (listed.contains(*p.userId)) continue;
            listed.insert(*p.userId);
        }
        peers.append(p);
    }
    const int common = std::min(static_cast<int>(m_peers.size()), static_cast<int>(peers.size()));
    // The discovery keeps insertion order: rows only change in place, grow at the end, or all go.
    int firstDifferentKey = common;
    for (int i = 0; i < common; ++i)
        if (m_peers[i].id != peers[i].id) {
            firstDifferentKey = i;
            break;
        }
    if (firstDifferentKey < static_cast<int>(m_peers.size())) {
        beginRemoveRows({}, firstDifferentKey, static_cast<int>(m_peers.size()) - 1);
        m_peers.resize(static_cast<std::size_t>(firstDifferentKey));
        endRemoveRows();
    }
    for (int i = 0; i < static_cast<int>(m_peers.size()); ++i) {
        if (m_peers[i] == peers[i]) continue;
        m_peers[i] = peers[i];
        emit dataChanged(index(i), index(i), {DisplayNameRole, UsernameRole, UserIdRole, IdentifiedRole, Qt::DisplayRole});
    }
    if (peers.size() > static_cast<qsizetype>(m_peers.size())) {
        beginInsertRows({}, static_cast<int>(m_peers.size()), static_cast<int>(peers.size()) - 1);
        for (qsizetype i = static_cast<qsizetype>(m_peers.size()); i < peers.size(); ++i) m_peers.push_back(peers[i]);
        endInsertRows();
    }
}

// --- Screen -------------------------------------------------------------------------------------

NearbyPageController::NearbyPageController(QObject* parent) : QObject(parent) {
    connect(&m_sheet, &FirstMeetingSheet::sheetChanged, this, &NearbyPageController::sheetChanged);
}

void NearbyPageController::componentComplete() {
    if (m_scope) return;
    m_scope = screenScopeOf(this);
    bind();
}

NearbyPageController::NearbyPageController(ProviderScope& scope, QObject* parent) : QObject(parent), m_scope(&scope) {
    connect(&m_sheet, &FirstMeetingSheet::sheetChanged, this, &NearbyPageController::sheetChanged);
    bind();
}

NearbyPageController::~NearbyPageController() { m_lifetime.end(); }

void NearbyPageController::bind() {
    if (!m_scope) return;
    try {
        m_switch = &m_scope->nearbyEnabled();
        connect(m_switch.data(), &NearbyEnabledController::stateChanged, this, &NearbyPageController::changed);
        connect(m_switch.data(), &NearbyEnabledController::busyChanged, this, &NearbyPageController::changed);
        connect(&m_scope->session(), &SessionController::stateChanged, this, &NearbyPageController::changed);
        m_scope->watchNearbyPeers(this, [this](const QList<NearbyPeer>& list) {
            m_peers.setPeers(list);
            emit changed();
        });
    } catch (...) {
        m_switch = nullptr;
    }
}

bool NearbyPageController::enabled() const { return m_switch && m_switch->enabled(); }
bool NearbyPageController::busy() const { return m_switch && m_switch->busy(); }
bool NearbyPageController::signedIn() const { return m_scope && m_scope->currentSession().has_value(); }

QString NearbyPageController::switchSubtitle() const {
    if (!signedIn()) return QStringLiteral("Sign in first, then turn this on.");
    if (enabled()) return QStringLiteral("Bluetooth is looking for other Velmor users");
    return QStringLiteral("Off until you need it \u2014 cloud chats still work");
}

void NearbyPageController::toggle(bool on) {
    auto t = switchTo(on, true);
    Q_UNUSED(t);
}

void NearbyPageController::turnOn() {
    auto t = switchTo(true, false);
    Q_UNUSED(t);
}

QCoro::Task<void> NearbyPageController::switchTo(bool on, bool fromSwitchRow) {
    const auto alive = m_lifetime.ticket();
    QPointer<NearbyEnabledController> control = m_switch;
    if (!control) co_return;
    auto switching = control->setEnabled(on);
    co_await switching;
    if (!alive || !control) co_return;
    if (on && fromSwitchRow && !control->enabled())
        emit transientMessage(QStringLiteral("Could not start Nearby \u2014 check Bluetooth and permissions"), kBarMs);
}

void NearbyPageController::tapPeer(int row) {
    if (row < 0 || row >= m_peers.rowCount()) return;
    const NearbyPeer peer = m_peers.peers()[static_cast<std::size_t>(row)];
    if (!peer.hasAccountIdentity()) {
        emit transientMessage(QStringLiteral("Wait until their Velmor account shows up"), kBarMs);
        return;
    }
    auto t = openNearbyChat(peer);
    Q_UNUSED(t);
}

void NearbyPageController::answerSheet(int answer) { m_sheet.answerSheet(answer); }

void NearbyPageController::leave() {
    m_lifetime.end();
    m_sheet.dismiss();
}

QCoro::Task<void> NearbyPageController::openNearbyChat(NearbyPeer peer) {
    const auto alive = m_lifetime.ticket();
    if (!m_scope || !peer.hasAccountIdentity() || m_sheet.sheet() != FirstMeetingSheet::Closed) co_return;
    const std::uint64_t generation = m_openGeneration.next();
    ProviderScope* scope = m_scope;
    const QString userId = *peer.userId;
    m_sheet.compute(peer);
    auto computing = computeFirstMeetingNumber(*scope, peer);
    const FirstMeetingNumber number = co_await computing;
    if (!alive || !m_openGeneration.isCurrent(generation)) co_return;
    // Verified means: this person, with this same key, was compared before.
    const QString fingerprint = number.number ? NearbyVerifiedStore::fingerprintOf(number.peerKey) : QString();
    std::exception_ptr failure;
    try {
        bool verified = false;
        if (!fingerprint.isEmpty() && !number.beaconKeyDiffers) {
            auto checking = scope->nearbyVerifiedStore().isVerified(userId, fingerprint);
            verified = co_await checking;
            if (!alive) co_return;
        }
        if (!verified) {
            auto asking = m_sheet.ask(peer, number);
            const int answer = co_await asking;
            if (!alive || answer != AnswerMatch) co_return;
            // Without a number nothing was compared: the chat opens, and the next meeting asks again.
            if (!fingerprint.isEmpty()) {
                auto marking = scope->nearbyVerifiedStore().markVerified(userId, fingerprint);
                co_await marking;
                if (!alive) co_return;
            }
        } else {
            m_sheet.close();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The secret store failed: nothing opens, and the next tap starts afresh.
        if (!alive) co_return;
        m_sheet.close();
        emit transientMessage(friendlyError(failure), kBarMs);
        co_return;
    }
    try {
        auto starting = scope->messaging().startNearbyDm(peer.displayName, userId, *peer.username);
        const QString conversationId = co_await starting;
        if (!alive) co_return;
        emit navigate(QStringLiteral("/chats/") + conversationId);
    } catch (...) {
        const QString sentence = friendlyError(std::current_exception());
        if (alive) emit transientMessage(sentence, kBarMs);
    }
}

}  // namespace velmor
