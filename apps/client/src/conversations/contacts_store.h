#pragma once

#include "data/local/local_rows.h"
#include "conversations/person_directory.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmor {

class AppDatabase;
template <typename T>
class QueryWatch;

// The saved contacts, watched: every contact ordered by username, re-read after each write to the
// table, with the saved ids and the labels by user id derived from the same list.
class ContactsStore : public QObject {
    Q_OBJECT
public:
    explicit ContactsStore(AppDatabase& db, QObject* parent = nullptr);
    ~ContactsStore() override;

    bool loaded() const { return m_loaded; }
    // The failure of the last read; none after a good one.
    std::exception_ptr error() const { return m_error; }
    const std::vector<LocalContact>& contacts() const { return m_contacts; }
    // Empty while loading.
    const QSet<QString>& savedIds() const { return m_savedIds; }
    const QHash<QString, QString>& labelsByUserId() const { return m_labels; }
    std::optional<LocalContact> contact(const QString& userId) const;
    std::vector<PersonHit> hits() const { return contactsAsHits(m_contacts); }

signals:
    // A new list (or a failure) arrived.
    void changed();

private:
    void apply(const std::vector<LocalContact>& rows);
    void fail(std::exception_ptr error);

    std::unique_ptr<QueryWatch<LocalContact>> m_watch;
    bool m_loaded = false;
    std::exception_ptr m_error;
    std::vector<LocalContact> m_contacts;
    QSet<QString> m_savedIds;
    QHash<QString, QString> m_labels;
};

// Saves, edits and removes contacts. Nobody saves themselves: `ownUserId` gives the signed-in
// user's id (none when signed out).
class ContactsController : public QObject {
    Q_OBJECT
public:
    using OwnUserId = std::function<std::optional<QString>()>;

    ContactsController(AppDatabase& db, OwnUserId ownUserId, QObject* parent = nullptr);

    // True when stored. A nickname or note not given keeps the stored one.
    QCoro::Task<bool> save(QString userId, QString username, QString displayName,
                           std::optional<QString> nickname = std::nullopt, std::optional<QString> note = std::nullopt);
    QCoro::Task<bool> saveHit(PersonHit person);
    QCoro::Task<void> remove(QString userId);
    // Only for a contact already saved; an empty text clears.
    QCoro::Task<bool> updateLocalProfile(QString nickname, QString note, QString userId);

private:
    AppDatabase& m_db;
    OwnUserId m_ownUserId;
};

}  // namespace velmor
