#pragma once

#include "common/screen_lifetime.h"
#include "features/contacts/people_services.h"
#include "features/contacts/person_list_model.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace velmor {

// The contacts screen: the saved people in letter sections (the rows carry their letter), filtered by
// the query; adding through the picker; opening a contact's chat.
class ContactsScreenController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(velmor::ContactsScreenController::Body body READ body NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(QString openingUserId READ openingUserId NOTIFY openingChanged)
    Q_PROPERTY(velmor::PersonListModel* model READ model CONSTANT)

public:
    // What the body shows.
    enum class Body { Loading, LoadFailed, NoContacts, NoMatches, List };
    Q_ENUM(Body)

    explicit ContactsScreenController(QObject* parent = nullptr);
    ContactsScreenController(PeopleServices services, QObject* parent = nullptr);
    ~ContactsScreenController() override;

    QString query() const { return m_query; }
    void setQuery(const QString& query);
    Body body() const { return m_body; }
    QString errorText() const { return m_errorText; }
    QString openingUserId() const { return m_opening.value_or(QString()); }
    PersonListModel* model() { return &m_model; }

    // The floating and the empty-state button: a selection click, then `addRequested`.
    Q_INVOKABLE void add();
    // The person chosen in the add dialog is saved (again); the transient bar says how it went.
    Q_INVOKABLE void addPicked(const QVariantMap& person);
    // A row's tap: `sheetRequested`, unless that contact's chat is being opened.
    Q_INVOKABLE void rowTapped(const QString& userId);
    // Opens the contact's chat and navigates to it; nothing while a chat is being opened.
    Q_INVOKABLE void openChat(const QString& userId);
    // The screen went away: nothing is written after this.
    Q_INVOKABLE void leave() { m_lifetime.end(); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void queryChanged();
    void stateChanged();
    void openingChanged();
    void addRequested();
    void sheetRequested(const QString& userId);

private:
    void attach();
    void rebuild();
    QCoro::Task<void> saveChosen(PersonHit person);
    QCoro::Task<void> startChat(QString username);

    PeopleServices m_services;
    PersonListModel m_model;
    QString m_query;
    Body m_body = Body::Loading;
    QString m_errorText;
    std::optional<QString> m_opening;
    ScreenLifetime m_lifetime;
};

// The contact sheet: one contact, read afresh from the saved contacts on every change.
class ContactSheetController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY contactChanged)
    Q_PROPERTY(velmor::ContactsScreenController* screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(bool removed READ removed NOTIFY contactChanged)
    Q_PROPERTY(QString label READ label NOTIFY contactChanged)
    Q_PROPERTY(QString publicName READ publicName NOTIFY contactChanged)
    Q_PROPERTY(QString username READ username NOTIFY contactChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY contactChanged)
    Q_PROPERTY(bool showDisplayName READ showDisplayName NOTIFY contactChanged)
    Q_PROPERTY(QString nickname READ nickname NOTIFY contactChanged)
    Q_PROPERTY(QString note READ note NOTIFY contactChanged)

public:
    explicit ContactSheetController(QObject* parent = nullptr);
    ContactSheetController(PeopleServices services, QObject* parent = nullptr);
    ~ContactSheetController() override;

    QString userId() const { return m_userId; }
    void setUserId(const QString& userId);
    ContactsScreenController* screen() const { return m_screen; }
    void setScreen(ContactsScreenController* screen);

    bool removed() const { return m_services.contacts && !m_contact.has_value(); }
    QString label() const { return m_contact ? m_contact->label() : QString(); }
    QString publicName() const { return m_contact ? m_contact->publicName() : QString(); }
    QString username() const { return m_contact ? m_contact->username : QString(); }
    QString displayName() const { return m_contact ? m_contact->displayName.trimmed() : QString(); }
    // Both a nickname and a display name, and they differ.
    bool showDisplayName() const;
    QString nickname() const { return m_contact ? m_contact->nickname : QString(); }
    QString note() const { return m_contact ? m_contact->note : QString(); }

    // A confirmed prompt's text (trimmed; empty clears), kept with the current other field.
    Q_INVOKABLE void saveNickname(const QString& text);
    Q_INVOKABLE void saveNote(const QString& text);
    // "@username" to the clipboard, then the transient bar.
    Q_INVOKABLE void copyUsername();
    // "Message": the sheet closes, then the screen opens the chat.
    Q_INVOKABLE void message();
    // After the person confirmed: removes the contact, then the sheet closes.
    Q_INVOKABLE void remove();
    Q_INVOKABLE void leave() { m_lifetime.end(); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void contactChanged();
    void screenChanged();
    void closeRequested();

private:
    void attach();
    void reload();
    QCoro::Task<void> update(QString nickname, QString note);
    QCoro::Task<void> removeContact(QString userId);

    PeopleServices m_services;
    QString m_userId;
    QPointer<ContactsScreenController> m_screen;
    std::optional<PersonHit> m_contact;
    ScreenLifetime m_lifetime;
    QMetaObject::Connection m_connection;
};

}  // namespace velmor
