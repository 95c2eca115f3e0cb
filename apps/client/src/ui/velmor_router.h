#pragma once

#include "providers/session_state_source.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <optional>

namespace velmor {

// The application's place table: the current location, which place shows it, the redirect on
// every navigation and on every change of the session state, and the four branches of the home
// shell, each remembering its own location.
class VelmorRouter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(QString path READ path NOTIFY locationChanged)
    Q_PROPERTY(Place place READ place NOTIFY locationChanged)
    Q_PROPERTY(int branch READ branch NOTIFY locationChanged)
    Q_PROPERTY(bool conversationOpen READ conversationOpen NOTIFY locationChanged)

public:
    enum class Place { Auth, PrivacyPolicy, TermsOfUse, Shell, NotFound };
    Q_ENUM(Place)

    static constexpr int kBranchCount = 4;

    // `platformInitialRoute` is the route the platform asked for ("/" on a desktop).
    explicit VelmorRouter(SessionStateSource* session, const QString& platformInitialRoute = QStringLiteral("/"),
                          QObject* parent = nullptr);

    QString location() const { return m_location; }
    QString path() const;
    Place place() const { return m_place; }
    int branch() const { return m_branch; }
    bool conversationOpen() const { return conversationOpenForPath(path()); }

    // Goes to `location` (replacing the current one), after the redirect.
    Q_INVOKABLE void go(const QString& location);
    // Shows branch `index` at the location it was left at; the current branch returns to its
    // initial location instead.
    Q_INVOKABLE void goBranch(int index);
    // The page stack of a branch for its remembered location: a list of {key, page, params}.
    Q_INVOKABLE QVariantList pagesForBranch(int index) const;
    Q_INVOKABLE QString branchLocation(int index) const;

    // The rules, for any location and session form.
    static QString pathOf(const QString& location);
    static bool allowsUnauthenticatedLocation(const QString& location);
    static std::optional<QString> redirectFor(const QString& location, SessionStateSource::Form form);
    static QString initialLocation(const QString& platformInitialRoute);
    static bool conversationOpenForPath(const QString& path);
    static QString branchInitialLocation(int index);

signals:
    void locationChanged();

private:
    void refresh();
    void setLocation(const QString& location);

    QPointer<SessionStateSource> m_session;
    QString m_location;
    Place m_place = Place::NotFound;
    int m_branch = 0;
    std::array<QString, kBranchCount> m_branchLocations;
};

}  // namespace velmor
