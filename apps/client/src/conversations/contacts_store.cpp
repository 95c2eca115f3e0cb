#include "conversations/contacts_store.h"

#include "data/local/app_database.h"
#include "velmor/domain/username.h"

namespace velmor {

ContactsStore::ContactsStore(AppDatabase& db, QObject* parent) : QObject(parent) {
    m_watch = db.localContacts.watch(SqlSelect().orderBy(LocalContactsTable::username.asc()));
    m_watch->listen(
        this, [this](const std::vector<LocalContact>& rows) { apply(rows); },
        [this](std::exception_ptr error) { fail(error); });
}

ContactsStore::~ContactsStore() = default;

void ContactsStore::apply(const std::vector<LocalContact>& rows) {
    m_contacts = rows;
    m_savedIds.clear();
    m_labels.clear();
    for (const auto& c : m_contacts) {
        m_savedIds.insert(c.userId);
        m_labels.insert(c.userId, PersonHit::ofContact(c).label());
    }
    m_loaded = true;
    m_error = nullptr;
    emit changed();
}

void ContactsStore::fail(std::exception_ptr error) {
    m_error = error;
    emit changed();
}

std::optional<LocalContact> ContactsStore::contact(const QString& userId) const {
    for (const auto& c : m_contacts)
        if (c.userId == userId) return c;
    return std::nullopt;
}

ContactsController::ContactsController(AppDatabase& db, OwnUserId ownUserId, QObject* parent)
    : QObject(parent), m_db(db), m_ownUserId(std::move(ownUserId)) {}

QCoro::Task<bool> ContactsController::save(QString userId, QString username, QString displayName,
                                           std::optional<QString> nickname, std::optional<QString> note) {
    const QString id = userId.trimmed();
    const QString name = VelmorUsername::normalize(username);
    if (id.isEmpty() || !VelmorUsername::isValid(name)) co_return false;
    const std::optional<QString> own = m_ownUserId ? m_ownUserId() : std::nullopt;
    if (own && !own->trimmed().isEmpty() && own->trimmed() == id) co_return false;

    auto reading = m_db.localContacts.selectByKey(id);
    const std::optional<LocalContact> stored = co_await reading;
    const QString nick = clampContactText(nickname ? *nickname : (stored ? stored->nickname : QString()), kContactNicknameLimit);
    const QString text = clampContactText(note ? *note : (stored ? stored->note : QString()), kContactNoteLimit);

    LocalContactsCompanion row = LocalContactsCompanion::insert(id, name);
    row.displayName = displayName.trimmed();
    row.nickname = nick;
    row.note = text;
    auto writing = m_db.localContacts.insertOnConflictUpdate(std::move(row));
    co_await writing;
    co_return true;
}

QCoro::Task<bool> ContactsController::saveHit(PersonHit person) {
    auto saving = save(person.userId, person.username, person.displayName);
    const bool stored = co_await saving;
    co_return stored;
}

QCoro::Task<void> ContactsController::remove(QString userId) {
    const QString id = userId.trimmed();
    if (id.isEmpty()) co_return;
    auto deleting = m_db.localContacts.deleteWhere(LocalContactsTable::userId.eq(id));
    co_await deleting;
}

QCoro::Task<bool> ContactsController::updateLocalProfile(QString nickname, QString note, QString userId) {
    const QString id = userId.trimmed();
    if (id.isEmpty()) co_return false;
    auto reading = m_db.localContacts.selectByKey(id);
    const std::optional<LocalContact> stored = co_await reading;
    if (!stored) co_return false;
    auto saving = save(stored->userId, stored->username, stored->displayName, std::optional<QString>(nickname),
                       std::optional<QString>(note));
    const bool done = co_await saving;
    co_return done;
}

}  // namespace velmor
