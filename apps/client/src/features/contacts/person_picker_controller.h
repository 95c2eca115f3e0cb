#pragma once

#include "common/screen_lifetime.h"
#include "features/contacts/people_services.h"
#include "features/contacts/person_list_model.h"

#include <QObject>
#include <QQmlParserStatus>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace velmor {

// The people list wherever a person is chosen: saved contacts filtered as the person types, then the
// service's user search (debounced, at least two characters). A lookup generation drops every answer
// that arrives after a newer lookup started or after the query became too short.
class PersonPickerController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(bool showSaveAction READ showSaveAction WRITE setShowSaveAction NOTIFY showSaveActionChanged)
    Q_PROPERTY(QStringList excludeUsernames READ excludeUsernames WRITE setExcludeUsernames NOTIFY excludesChanged)
    Q_PROPERTY(QStringList excludeUserIds READ excludeUserIds WRITE setExcludeUserIds NOTIFY excludesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QString hintText READ hintText NOTIFY stateChanged)
    Q_PROPERTY(velmor::PersonListModel* model READ model CONSTANT)

public:
    static constexpr std::chrono::milliseconds kDebounce{280};

    explicit PersonPickerController(QObject* parent = nullptr);
    PersonPickerController(PeopleServices services, QObject* parent = nullptr);
    ~PersonPickerController() override;

    QString query() const { return m_query; }
    void setQuery(const QString& query);
    bool showSaveAction() const { return m_showSaveAction; }
    void setShowSaveAction(bool on);
    QStringList excludeUsernames() const { return m_excludeUsernames; }
    void setExcludeUsernames(const QStringList& names);
    QStringList excludeUserIds() const { return m_excludeUserIds; }
    void setExcludeUserIds(const QStringList& ids);

    bool loading() const { return m_loading; }
    QString errorText() const { return m_errorText.value_or(QString()); }
    bool hasError() const { return m_errorText.has_value(); }
    QString hintText() const;
    QString answeredQuery() const { return m_answeredQuery; }
    const QList<UserSearchHit>& results() const { return m_results; }
    PersonListModel* model() { return &m_model; }

    // The list is shown: the first lookup is scheduled (QML: on completion).
    Q_INVOKABLE void start();
    // The list went away: the pending lookup is cancelled and a running one is dropped.
    Q_INVOKABLE void leave();
    // A row was tapped: `picked` with its person.
    Q_INVOKABLE void pick(int row);
    // The row's button: removes a saved contact at once, saves anyone else.
    Q_INVOKABLE void toggleSave(int row);

    static QVariantMap personToMap(const PersonHit& person);
    static PersonHit personFromMap(const QVariantMap& map);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void queryChanged();
    void showSaveActionChanged();
    void excludesChanged();
    void stateChanged();
    // The chosen person (userId, username, displayName, nickname, note, saved).
    void picked(const QVariantMap& person);

private:
    void scheduleLookup();
    QCoro::Task<void> runLookup(QString normalizedQuery);
    QCoro::Task<void> toggle(PersonHit person);
    void rebuild();
    void cancelTimer();

    PeopleServices m_services;
    PersonListModel m_model;
    QString m_query;
    bool m_showSaveAction = true;
    QStringList m_excludeUsernames;
    QStringList m_excludeUserIds;
    QList<UserSearchHit> m_results;
    bool m_loading = false;
    std::optional<QString> m_errorText;
    QString m_answeredQuery;
    std::optional<Clock::TimerId> m_timer;
    RequestGeneration m_generation;
    ScreenLifetime m_lifetime;
    bool m_started = false;
    QMetaObject::Connection m_contactsConnection;
};

}  // namespace velmor
