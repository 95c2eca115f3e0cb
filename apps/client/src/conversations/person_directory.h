#pragma once

#include "data/local/local_rows.h"
#include "network/api_models.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <vector>

namespace velmor {

// One person in every people list: a saved contact or a service search result.
struct PersonHit {
    QString userId;
    QString username;
    QString displayName;
    QString nickname;
    QString note;
    bool saved = false;

    // A saved contact as a hit.
    static PersonHit ofContact(const LocalContact& c) {
        return PersonHit{c.userId, c.username, c.displayName, c.nickname, c.note, true};
    }

    // The trimmed display name, else "@" and the username.
    QString publicName() const;
    // The trimmed nickname, else publicName().
    QString label() const;
    // Nickname, else display name (both trimmed, lower-cased), else the normalised username.
    QString sortKey() const;
    // "Display name · @username" when a nickname differs from the display name, else "@username".
    QString listSubtitle() const;
    // The letter section: "A" to "Z" or "#".
    QString sectionLetter() const;

    bool operator==(const PersonHit&) const = default;
};

struct ContactSection {
    QString letter;
    std::vector<PersonHit> people;
};

inline constexpr int kContactNicknameLimit = 40;
inline constexpr int kContactNoteLimit = 120;

// Trims, cuts to at most `limit` UTF-16 code units and trims again. The cut falls on a character
// boundary (never inside a surrogate pair or a combining sequence), so it may leave fewer units.
QString clampContactText(const QString& text, int limit);

std::vector<PersonHit> contactsAsHits(const std::vector<LocalContact>& contacts);
PersonHit searchHitAsPerson(const UserSearchHit& hit);
// The saved label of `userId` when the map holds a non-empty one; else `fallback`.
QString overlayContactLabel(const QString& fallback, const QHash<QString, QString>& labels, const QString& userId);
std::vector<PersonHit> sortContacts(std::vector<PersonHit> people);
std::vector<ContactSection> groupContactSections(const std::vector<PersonHit>& people);
// Matching contacts first (sorted), then, for a non-empty query, the service hits in their order;
// each person once, none excluded.
std::vector<PersonHit> mergePersonDirectory(const QString& query, const std::vector<PersonHit>& contacts,
                                            const std::vector<PersonHit>& serviceHits,
                                            const QSet<QString>& excludeUserIds = {},
                                            const QSet<QString>& excludeUsernames = {});

}  // namespace velmor
