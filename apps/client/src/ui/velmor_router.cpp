#include "ui/velmor_router.h"

#include <QUrl>
#include <QVariantMap>

namespace velmor {

namespace {

struct Match {
    VelmorRouter::Place place = VelmorRouter::Place::NotFound;
    int branch = -1;
    QVariantList pages;  // {key, page, params}
};

QVariantMap page(const QString& key, const QString& name, const QVariantMap& params = {}) {
    return QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("page"), name}, {QStringLiteral("params"), params}};
}

// Locations are matched exactly; "/chats/:id" takes one non-empty segment.
Match match(const QString& path) {
    using P = VelmorRouter::Place;
    if (path == QLatin1String("/auth")) return {P::Auth, -1, {}};
    if (path == QLatin1String("/settings/privacy")) return {P::PrivacyPolicy, -1, {}};
    if (path == QLatin1String("/settings/terms")) return {P::TermsOfUse, -1, {}};
    const QVariantMap chats = page(QStringLiteral("/chats"), QStringLiteral("ChatsPage"));
    if (path == QLatin1String("/chats")) return {P::Shell, 0, {chats}};
    if (path.startsWith(QLatin1String("/chats/"))) {
        const QString segment = path.mid(7);
        if (!segment.isEmpty() && !segment.contains(QLatin1Char('/'))) {
            const QString id = QUrl::fromPercentEncoding(segment.toUtf8());
            return {P::Shell, 0,
                    {chats, page(path, QStringLiteral("ConversationPage"), {{QStringLiteral("id"), id}})}};
        }
        return {};
    }
    if (path == QLatin1String("/contacts"))
        return {P::Shell, 1, {page(path, QStringLiteral("ContactsPage"))}};
    if (path == QLatin1String("/nearby")) return {P::Shell, 2, {page(path, QStringLiteral("NearbyPage"))}};
    const QVariantMap settings = page(QStringLiteral("/settings"), QStringLiteral("SettingsPage"));
    if (path == QLatin1String("/settings")) return {P::Shell, 3, {settings}};
    if (path == QLatin1String("/settings/delete-account"))
        return {P::Shell, 3, {settings, page(path, QStringLiteral("DeleteAccountPage"))}};
    return {};
}

}  // namespace

VelmorRouter::VelmorRouter(SessionStateSource* session, const QString& platformInitialRoute, QObject* parent)
    : QObject(parent), m_session(session) {
    for (int i = 0; i < kBranchCount; ++i) m_branchLocations[static_cast<std::size_t>(i)] = branchInitialLocation(i);
    if (m_session) connect(m_session, &SessionStateSource::changed, this, &VelmorRouter::refresh);
    go(initialLocation(platformInitialRoute));
}

QString VelmorRouter::pathOf(const QString& location) {
    const qsizetype q = location.indexOf(QLatin1Char('?'));
    const qsizetype h = location.indexOf(QLatin1Char('#'));
    qsizetype end = location.size();
    if (q >= 0) end = q;
    if (h >= 0 && h < end) end = h;
    return location.left(end);
}

QString VelmorRouter::path() const { return pathOf(m_location); }

bool VelmorRouter::allowsUnauthenticatedLocation(const QString& location) {
    const QString p = pathOf(location);
    return p == QLatin1String("/auth") || p == QLatin1String("/settings/privacy") ||
           p == QLatin1String("/settings/terms");
}

std::optional<QString> VelmorRouter::redirectFor(const QString& location, SessionStateSource::Form form) {
    using F = SessionStateSource::Form;
    if (form == F::Loading) return std::nullopt;
    const bool signedIn = form == F::SignedIn;  // an error counts as signed out
    const QString p = pathOf(location);
    if (!signedIn && !allowsUnauthenticatedLocation(p)) return QStringLiteral("/auth");
    if (signedIn && p == QLatin1String("/auth")) return QStringLiteral("/chats");
    if (signedIn && p == QLatin1String("/settings/contacts")) return QStringLiteral("/contacts");
    return std::nullopt;
}

QString VelmorRouter::initialLocation(const QString& platformInitialRoute) {
    const QString route = platformInitialRoute.isEmpty() ? QStringLiteral("/") : platformInitialRoute;
    return route == QLatin1String("/") ? QStringLiteral("/auth") : route;
}

bool VelmorRouter::conversationOpenForPath(const QString& path) {
    return match(pathOf(path)).pages.size() == 2 && pathOf(path).startsWith(QLatin1String("/chats/"));
}

QString VelmorRouter::branchInitialLocation(int index) {
    static const std::array<const char*, kBranchCount> initial = {"/chats", "/contacts", "/nearby", "/settings"};
    if (index < 0 || index >= kBranchCount) return {};
    return QString::fromLatin1(initial[static_cast<std::size_t>(index)]);
}

void VelmorRouter::go(const QString& location) {
    const auto form = m_session ? m_session->form() : SessionStateSource::Form::SignedOut;
    QString target = location;
    // A redirect target is redirected again; the table cannot loop, the bound only guards it.
    for (int hop = 0; hop < 4; ++hop) {
        const auto next = redirectFor(target, form);
        if (!next || *next == target) break;
        target = *next;
    }
    setLocation(target);
}

void VelmorRouter::goBranch(int index) {
    if (index < 0 || index >= kBranchCount) return;
    if (m_place == Place::Shell && index == m_branch) {
        go(branchInitialLocation(index));
        return;
    }
    go(m_branchLocations[static_cast<std::size_t>(index)]);
}

QVariantList VelmorRouter::pagesForBranch(int index) const {
    if (index < 0 || index >= kBranchCount) return {};
    return match(pathOf(m_branchLocations[static_cast<std::size_t>(index)])).pages;
}

QString VelmorRouter::branchLocation(int index) const {
    if (index < 0 || index >= kBranchCount) return {};
    return m_branchLocations[static_cast<std::size_t>(index)];
}

void VelmorRouter::refresh() { go(m_location); }

void VelmorRouter::setLocation(const QString& location) {
    const Match m = match(pathOf(location));
    if (m.place == Place::Shell) m_branchLocations[static_cast<std::size_t>(m.branch)] = location;
    if (location == m_location && m.place == m_place && (m.branch < 0 || m.branch == m_branch)) return;
    m_location = location;
    m_place = m.place;
    if (m.branch >= 0) m_branch = m.branch;
    emit locationChanged();
}

}  // namespace velmor
