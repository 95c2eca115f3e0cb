#include "features/contacts/contacts_screen_controller.h"

#include "conversations/contacts_store.h"
#include "features/contacts/people_context.h"
#include "features/contacts/person_picker_controller.h"
#include "common/error_sentences.h"
#include "common/shell_services.h"

#include <QUrl>

namespace velmor {

ContactsScreenController::ContactsScreenController(QObject* parent) : QObject(parent) {}

ContactsScreenController::ContactsScreenController(PeopleServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    attach();
}

ContactsScreenController::~ContactsScreenController() { m_lifetime.end(); }

void ContactsScreenController::componentComplete() {
    if (m_services.complete()) return;
    m_services = peopleServicesFor(this);
    attach();
}

void ContactsScreenController::attach() {
    if (m_services.contacts) connect(m_services.contacts, &ContactsStore::changed, this, &ContactsScreenController::rebuild);
    rebuild();
}

void ContactsScreenController::setQuery(const QString& query) {
    if (query == m_query) return;
    m_query = query;
    emit queryChanged();
    rebuild();
}

void ContactsScreenController::rebuild() {
    const ContactsStore* store = m_services.contacts;
    Body body = Body::Loading;
    QString error;
    std::vector<PersonHit> rows;
    if (store && store->error() && !store->loaded()) {
        body = Body::LoadFailed;
        error = friendlyError(store->error());
    } else if (store && store->loaded()) {
        if (store->contacts().empty()) {
            body = Body::NoContacts;
        } else {
            for (auto& section : groupContactSections(mergePersonDirectory(m_query, store->hits(), {})))
                for (auto& person : section.people) rows.push_back(std::move(person));
            body = rows.empty() ? Body::NoMatches : Body::List;
        }
    }
    m_model.apply(rows);
    if (body != m_body || error != m_errorText) {
        m_body = body;
        m_errorText = error;
        emit stateChanged();
    }
}

void ContactsScreenController::add() {
    if (m_services.shell) m_services.shell->selectionClick();
    emit addRequested();
}

void ContactsScreenController::addPicked(const QVariantMap& person) {
    saveChosen(PersonPickerController::personFromMap(person));
}

QCoro::Task<void> ContactsScreenController::saveChosen(PersonHit person) {
    const auto alive = m_lifetime.ticket();
    ContactsController* contacts = m_services.contactsController;
    ShellServices* shell = m_services.shell;
    if (!contacts) co_return;
    bool stored = false;
    try {
        auto saving = contacts->saveHit(person);
        stored = co_await saving;
    } catch (...) {
        stored = false;
    }
    if (!alive || !shell) co_return;
    shell->showMessage(stored ? QStringLiteral("Saved @") + person.username.trimmed()
                              : QStringLiteral("Couldn’t save that contact"));
}

void ContactsScreenController::rowTapped(const QString& userId) {
    if (m_opening && *m_opening == userId) return;
    emit sheetRequested(userId);
}

void ContactsScreenController::openChat(const QString& userId) {
    if (m_opening) return;
    const std::optional<LocalContact> contact = m_services.contacts ? m_services.contacts->contact(userId) : std::nullopt;
    if (!contact || !m_services.startDm) return;
    m_opening = userId;
    emit openingChanged();
    startChat(contact->username);
}

QCoro::Task<void> ContactsScreenController::startChat(QString username) {
    const auto alive = m_lifetime.ticket();
    QString conversationId;
    std::exception_ptr failure;
    try {
        auto starting = m_services.startDm(username);
        conversationId = co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    if (failure) {
        if (m_services.shell) m_services.shell->showMessage(friendlyError(failure));
    } else if (m_services.navigate) {
        m_services.navigate(QStringLiteral("/chats/") + QString::fromUtf8(QUrl::toPercentEncoding(conversationId)));
    }
    m_opening.reset();
    emit openingChanged();
}

// --- The contact sheet ---------------------------------------------------------------------------

ContactSheetController::ContactSheetController(QObject* parent) : QObject(parent) {}

ContactSheetController::ContactSheetController(PeopleServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    attach();
}

ContactSheetController::~ContactSheetController() { m_lifetime.end(); }

void ContactSheetController::componentComplete() {
    if (m_services.complete()) return;
    m_services = peopleServicesFor(this);
    attach();
}

void ContactSheetController::attach() {
    if (m_services.contacts)
        m_connection = connect(m_services.contacts, &ContactsStore::changed, this, &ContactSheetController::reload);
    reload();
}

void ContactSheetController::setUserId(const QString& userId) {
    if (userId == m_userId) return;
    m_userId = userId;
    reload();
}

void ContactSheetController::setScreen(ContactsScreenController* screen) {
    if (screen == m_screen) return;
    m_screen = screen;
    emit screenChanged();
}

void ContactSheetController::reload() {
    if (!m_services.contacts) return;  // not attached yet: nothing is known, nothing was removed
    std::optional<PersonHit> next;
    if (m_services.contacts)
        if (const auto c = m_services.contacts->contact(m_userId))
            next = PersonHit::ofContact(*c);
    // While the list is still loading the contact counts as present: nothing was removed yet.
    if (m_services.contacts && !m_services.contacts->loaded() && !next)
        next = PersonHit{m_userId, QString(), QString(), QString(), QString(), true};
    if (next == m_contact) return;
    m_contact = next;
    emit contactChanged();
}

bool ContactSheetController::showDisplayName() const {
    if (!m_contact) return false;
    const QString nick = m_contact->nickname.trimmed();
    const QString name = m_contact->displayName.trimmed();
    return !nick.isEmpty() && !name.isEmpty() && nick != name;
}

void ContactSheetController::saveNickname(const QString& text) {
    if (!m_contact) return;
    update(text.trimmed(), m_contact->note);
}

void ContactSheetController::saveNote(const QString& text) {
    if (!m_contact) return;
    update(m_contact->nickname, text.trimmed());
}

QCoro::Task<void> ContactSheetController::update(QString nickname, QString note) {
    const auto alive = m_lifetime.ticket();
    ContactsController* contacts = m_services.contactsController;
    ShellServices* shell = m_services.shell;
    if (!contacts) co_return;
    try {
        auto updating = contacts->updateLocalProfile(nickname, note, m_userId);
        co_await updating;
    } catch (...) {
        if (alive && shell) shell->showMessage(friendlyError(std::current_exception()));
    }
}

void ContactSheetController::copyUsername() {
    if (!m_contact || !m_services.shell) return;
    const QString handle = QStringLiteral("@") + m_contact->username;
    m_services.shell->copyText(handle);
    m_services.shell->showMessage(QStringLiteral("Copied ") + handle);
}

void ContactSheetController::message() {
    const QString id = m_userId;
    QPointer<ContactsScreenController> screen = m_screen;
    emit closeRequested();
    if (screen) screen->openChat(id);
}

void ContactSheetController::remove() { removeContact(m_userId); }

QCoro::Task<void> ContactSheetController::removeContact(QString userId) {
    const auto alive = m_lifetime.ticket();
    ContactsController* contacts = m_services.contactsController;
    if (!contacts) co_return;
    try {
        auto removing = contacts->remove(userId);
        co_await removing;
    } catch (...) {
        if (alive && m_services.shell) m_services.shell->showMessage(friendlyError(std::current_exception()));
        co_return;
    }
    if (!alive) co_return;
    emit closeRequested();
}

}  // namespace velmor
