#include "features/contacts/person_picker_controller.h"

#include "conversations/contacts_store.h"
#include "features/contacts/people_context.h"
#include "common/error_sentences.h"
#include "common/shell_services.h"
#include "velmor/domain/username.h"

namespace velmor {

PersonPickerController::PersonPickerController(QObject* parent) : QObject(parent) {}

PersonPickerController::PersonPickerController(PeopleServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    if (m_services.contacts)
        m_contactsConnection = connect(m_services.contacts, &ContactsStore::changed, this, &PersonPickerController::rebuild);
    rebuild();
}

PersonPickerController::~PersonPickerController() { leave(); }

void PersonPickerController::componentComplete() {
    if (!m_services.complete()) {
        m_services = peopleServicesFor(this);
        if (m_services.contacts)
            m_contactsConnection = connect(m_services.contacts, &ContactsStore::changed, this, &PersonPickerController::rebuild);
    }
    start();
}

void PersonPickerController::setQuery(const QString& query) {
    const bool differs = query != m_query;
    m_query = query;
    if (differs) emit queryChanged();
    // Every edit restarts the pause, even one that normalises to the same query.
    if (m_started) scheduleLookup();
    rebuild();
}

void PersonPickerController::setShowSaveAction(bool on) {
    if (on == m_showSaveAction) return;
    m_showSaveAction = on;
    emit showSaveActionChanged();
}

void PersonPickerController::setExcludeUsernames(const QStringList& names) {
    if (names == m_excludeUsernames) return;
    m_excludeUsernames = names;
    emit excludesChanged();
    rebuild();
}

void PersonPickerController::setExcludeUserIds(const QStringList& ids) {
    if (ids == m_excludeUserIds) return;
    m_excludeUserIds = ids;
    emit excludesChanged();
    rebuild();
}

void PersonPickerController::start() {
    if (m_started) return;
    m_started = true;
    scheduleLookup();
    rebuild();
}

void PersonPickerController::leave() {
    cancelTimer();
    m_lifetime.end();
    m_started = false;
}

void PersonPickerController::cancelTimer() {
    if (m_timer && m_services.clock) m_services.clock->cancel(*m_timer);
    m_timer.reset();
}

void PersonPickerController::scheduleLookup() {
    const QString q = VelmorUsername::normalize(m_query);
    cancelTimer();
    if (q.size() >= 2) {
        m_loading = true;
        m_errorText.reset();  // the earlier results stay on screen meanwhile
        if (m_services.clock) {
            m_timer = m_services.clock->schedule(kDebounce, [this, q] {
                m_timer.reset();
                runLookup(q);
            });
        }
    } else {
        m_generation.next();
        m_results.clear();
        m_errorText.reset();
        m_loading = false;
        m_answeredQuery = q;
    }
    emit stateChanged();
}

QCoro::Task<void> PersonPickerController::runLookup(QString q) {
    const auto alive = m_lifetime.ticket();
    const std::uint64_t generation = m_generation.next();
    const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
    if (!session || !m_services.searchUsers) {
        m_loading = false;
        m_results.clear();
        emit stateChanged();
        rebuild();
        co_return;
    }
    QList<UserSearchHit> hits;
    std::exception_ptr failure;
    try {
        auto searching = m_services.searchUsers(*session, q);
        hits = co_await searching;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive || !m_generation.isCurrent(generation)) co_return;
    m_loading = false;
    m_answeredQuery = q;
    if (failure) {
        m_errorText = friendlyError(failure);
        m_results.clear();
    } else {
        m_results = hits;
    }
    emit stateChanged();
    rebuild();
}

QString PersonPickerController::hintText() const {
    if (m_loading || m_model.count() > 0) return {};
    const QString q = VelmorUsername::normalize(m_query);
    if (q.isEmpty()) return QStringLiteral("Saved people appear here. Search to find someone new.");
    if (q.size() >= 2)
        return q == m_answeredQuery ? QStringLiteral("No one matched that search.") : QStringLiteral("Searching…");
    return QStringLiteral("Type at least 2 characters to search.");
}

void PersonPickerController::rebuild() {
    std::vector<PersonHit> contacts = m_services.contacts ? m_services.contacts->hits() : std::vector<PersonHit>{};
    std::vector<PersonHit> found;
    found.reserve(static_cast<std::size_t>(m_results.size()));
    for (const auto& hit : m_results) found.push_back(searchHitAsPerson(hit));
    QSet<QString> ids(m_excludeUserIds.begin(), m_excludeUserIds.end());
    if (const auto own = m_services.ownUserId()) ids.insert(*own);
    const QSet<QString> names(m_excludeUsernames.begin(), m_excludeUsernames.end());
    const int before = m_model.count();
    m_model.apply(mergePersonDirectory(m_query, contacts, found, ids, names));
    if ((before == 0) != (m_model.count() == 0)) emit stateChanged();
}

void PersonPickerController::pick(int row) {
    if (const PersonHit* person = m_model.at(row)) emit picked(personToMap(*person));
}

void PersonPickerController::toggleSave(int row) {
    if (!m_showSaveAction) return;
    const PersonHit* person = m_model.at(row);
    if (!person || !m_services.contactsController) return;
    toggle(*person);
}

QCoro::Task<void> PersonPickerController::toggle(PersonHit person) {
    const auto alive = m_lifetime.ticket();
    ContactsController* contacts = m_services.contactsController;
    ShellServices* shell = m_services.shell;
    try {
        if (person.saved) {
            auto removing = contacts->remove(person.userId);
            co_await removing;
            co_return;
        }
        auto saving = contacts->saveHit(person);
        const bool stored = co_await saving;
        if (!alive) co_return;
        if (!stored && shell) shell->showMessage(QStringLiteral("Couldn’t save that contact"));
    } catch (...) {
        if (alive && shell)
            shell->showMessage(person.saved ? friendlyError(std::current_exception())
                                            : QStringLiteral("Couldn’t save that contact"));
    }
}

QVariantMap PersonPickerController::personToMap(const PersonHit& p) {
    return {
        {QStringLiteral("userId"), p.userId},           {QStringLiteral("username"), p.username},
        {QStringLiteral("displayName"), p.displayName}, {QStringLiteral("nickname"), p.nickname},
        {QStringLiteral("note"), p.note},               {QStringLiteral("saved"), p.saved},
        {QStringLiteral("label"), p.label()},
    };
}

PersonHit PersonPickerController::personFromMap(const QVariantMap& m) {
    return PersonHit{m.value(QStringLiteral("userId")).toString(),   m.value(QStringLiteral("username")).toString(),
                     m.value(QStringLiteral("displayName")).toString(), m.value(QStringLiteral("nickname")).toString(),
                     m.value(QStringLiteral("note")).toString(),     m.value(QStringLiteral("saved")).toBool()};
}

}  // namespace velmor
