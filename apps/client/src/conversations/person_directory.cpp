/*
 * Works out how people are named, sorted, grouped and searched, keeping nothing between calls. A
 * PersonHit takes its label from the nickname, then the display name, then the username, and
 * counts blank text as absent. sortContacts orders people by that same preference;
 * groupContactSections and mergePersonDirectory both start from its order, one to split it into
 * letters, the other to put saved contacts ahead of service hits.
 */
#include "conversations/person_directory.h"

#include "velmor/domain/username.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <map>

namespace velmor {

QString PersonHit::publicName() const {
    const QString name = displayName.trimmed();
    return name.isEmpty() ? QStringLiteral("@") + username : name;
}

QString PersonHit::label() const {
    const QString nick = nickname.trimmed();
    return nick.isEmpty() ? publicName() : nick;
}

// Follows the same preference as label but in lower case, and without the "@" that publicName
// adds, which would file everyone known only by username under "#".
QString PersonHit::sortKey() const {
    const QString nick = nickname.trimmed();
    if (!nick.isEmpty()) return nick.toLower();
    const QString name = displayName.trimmed();
    if (!name.isEmpty()) return name.toLower();
    return VelmorUsername::normalize(username);
}

QString PersonHit::listSubtitle() const {
    const QString nick = nickname.trimmed();
    const QString name = displayName.trimmed();
    // The display name is added only when a different nickname already serves as the label. With
    // nickname "Boss" and name "Kim" the subtitle is "Kim · @kim1"; without a nickname the name
    // would appear twice.
    if (!nick.isEmpty() && !name.isEmpty() && nick != name) return name + QStringLiteral(" · @") + username;
    return QStringLiteral("@") + username;
}

QString PersonHit::sectionLetter() const {
    const QString key = sortKey();
    if (key.isEmpty()) return QStringLiteral("#");
    const QChar upper = key.at(0).toUpper();
    // Only the plain letters A to Z get a section, so a key starting with a digit or with "é" goes
    // to "#".
    if (upper >= QLatin1Char('A') && upper <= QLatin1Char('Z')) return QString(upper);
    return QStringLiteral("#");
}

// The limit counts UTF-16 units, not visible characters. If the very first character is longer
// than the limit, the result is empty.
QString clampContactText(const QString& text, int limit) {
    QString value = text.trimmed();
    if (value.size() <= limit) return value;
    // The last character boundary at or before the limit: a surrogate pair or a base letter with its
    // combining marks stays whole or goes whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
    finder.setPosition(limit);
    qsizetype cut = finder.isAtBoundary() ? limit : finder.toPreviousBoundary();
    if (cut < 0) cut = 0;
    value.truncate(cut);
    // The cut can leave a blank at the end: "ab cd" with limit 3 becomes "ab " and then "ab".
    return value.trimmed();
}

std::vector<PersonHit> contactsAsHits(const std::vector<LocalContact>& contacts) {
    std::vector<PersonHit> out;
    out.reserve(contacts.size());
    for (const auto& c : contacts) out.push_back(PersonHit::ofContact(c));
    return out;
}

PersonHit searchHitAsPerson(const UserSearchHit& hit) {
    return PersonHit{hit.id, hit.username, hit.displayName, QString(), QString(), false};
}

QString overlayContactLabel(const QString& fallback, const QHash<QString, QString>& labels, const QString& userId) {
    if (userId.isEmpty()) return fallback;
    const auto it = labels.constFind(userId);
    // An empty label counts as no label, so it cannot blank out the fallback name.
    if (it == labels.constEnd() || it->isEmpty()) return fallback;
    return *it;
}

std::vector<PersonHit> sortContacts(std::vector<PersonHit> people) {
    // Each key is computed once and sorted together with its index, since sortKey builds new
    // strings and would otherwise run for every comparison.
    std::vector<std::pair<QString, std::size_t>> keys;
    keys.reserve(people.size());
    for (std::size_t i = 0; i < people.size(); ++i) keys.emplace_back(people[i].sortKey(), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const int byKey = QString::compare(a.first, b.first, Qt::CaseSensitive);
        if (byKey != 0) return byKey < 0;
        // Equal keys are ordered by username; if those are equal too, the stable sort keeps the
        // order given.
        return QString::compare(people[a.second].username, people[b.second].username, Qt::CaseSensitive) < 0;
    });
    std::vector<PersonHit> out;
    out.reserve(people.size());
    // The people are moved only after the sort, because the comparison still reads their
    // usernames.
    for (const auto& [key, index] : keys) out.push_back(std::move(people[index]));
    return out;
}

std::vector<ContactSection> groupContactSections(const std::vector<PersonHit>& people) {
    std::map<QString, std::vector<PersonHit>> letters;  // "A".."Z"; "#" is kept apart to go last
    std::vector<PersonHit> other;
    // Sorting before the split is enough to order every section, as people are appended to their
    // letter in turn.
    for (auto& person : sortContacts(people)) {
        const QString letter = person.sectionLetter();
        if (letter == QLatin1String("#"))
            other.push_back(std::move(person));
        else
            letters[letter].push_back(std::move(person));
    }
    std::vector<ContactSection> sections;
    for (auto& [letter, list] : letters) sections.push_back(ContactSection{letter, std::move(list)});
    if (!other.empty()) sections.push_back(ContactSection{QStringLiteral("#"), std::move(other)});
    return sections;
}

namespace {

QString normalizeExcludedUsername(const QString& name) {
    // Brings " @Sam " to "sam", the form in which usernames are compared below.
    QString value = name.trimmed().toLower();
    if (value.startsWith(QLatin1Char('@'))) value = value.mid(1).trimmed();
    return value;
}

// The query must already be normalized, as only the contact's side is lowered here. An empty query
// matches everyone.
bool contactMatches(const PersonHit& contact, const QString& query) {
    if (query.isEmpty()) return true;
    return VelmorUsername::normalize(contact.username).contains(query) || contact.displayName.toLower().contains(query) ||
           contact.nickname.toLower().contains(query) || contact.note.toLower().contains(query);
}

}  // namespace

std::vector<PersonHit> mergePersonDirectory(const QString& query, const std::vector<PersonHit>& contacts,
                                            const std::vector<PersonHit>& serviceHits,
                                            const QSet<QString>& excludeUserIds,
                                            const QSet<QString>& excludeUsernames) {
    const QString q = VelmorUsername::normalize(query);
    QSet<QString> excludedNames;
    for (const auto& name : excludeUsernames) excludedNames.insert(normalizeExcludedUsername(name));
    QSet<QString> excludedIds;
    for (const auto& id : excludeUserIds) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty()) excludedIds.insert(trimmed);
    }

    std::vector<PersonHit> out;
    QSet<QString> added;
    // The exclusions and the duplicate check work on the trimmed id and the normalized username. A
    // person lacking either is left out, since they could not be checked.
    auto add = [&](const PersonHit& person, bool saved) {
        const QString id = person.userId.trimmed();
        const QString username = VelmorUsername::normalize(person.username);
        if (id.isEmpty() || username.isEmpty()) return;
        if (excludedIds.contains(id) || excludedNames.contains(username) || added.contains(id)) return;
        added.insert(id);
        out.push_back(PersonHit{id, person.username.trimmed(), person.displayName.trimmed(), person.nickname.trimmed(),
                                person.note.trimmed(), saved});
    };
    // Contacts go in first, so when the service finds the same id, the entry with the nickname and
    // note wins.
    for (const auto& contact : sortContacts(contacts))
        if (contactMatches(contact, q)) add(contact, true);
    // An empty query lists the saved contacts alone, whatever service hits are passed in.
    if (!q.isEmpty())
        for (const auto& hit : serviceHits) add(hit, hit.saved);
    return out;
}

}  // namespace velmor
