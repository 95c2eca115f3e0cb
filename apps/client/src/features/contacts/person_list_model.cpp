#include "features/contacts/person_list_model.h"

#include <QSet>

namespace velmor {

int PersonListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_people.size());
}

QVariant PersonListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const PersonHit& p = m_people[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole: return p.label();
    case UserIdRole: return p.userId;
    case UsernameRole: return p.username;
    case DisplayNameRole: return p.displayName;
    case NicknameRole: return p.nickname;
    case NoteRole: return p.note;
    case SavedRole: return p.saved;
    case PublicNameRole: return p.publicName();
    case ListSubtitleRole: return p.listSubtitle();
    case SectionLetterRole: return p.sectionLetter();
    default: return {};
    }
}

QHash<int, QByteArray> PersonListModel::roleNames() const {
    return {
        {UserIdRole, "userId"},       {UsernameRole, "username"},     {DisplayNameRole, "displayName"},
        {NicknameRole, "nickname"},   {NoteRole, "note"},             {SavedRole, "saved"},
        {LabelRole, "label"},         {PublicNameRole, "publicName"}, {ListSubtitleRole, "listSubtitle"},
        {SectionLetterRole, "sectionLetter"},
    };
}

const PersonHit* PersonListModel::at(int row) const {
    if (row < 0 || row >= count()) return nullptr;
    return &m_people[static_cast<std::size_t>(row)];
}

int PersonListModel::rowOf(const QString& userId) const {
    for (std::size_t i = 0; i < m_people.size(); ++i)
        if (m_people[i].userId == userId) return static_cast<int>(i);
    return -1;
}

QList<int> PersonListModel::changedRoles(const PersonHit& a, const PersonHit& b) {
    QList<int> roles;
    if (a.username != b.username) roles << UsernameRole;
    if (a.displayName != b.displayName) roles << DisplayNameRole;
    if (a.nickname != b.nickname) roles << NicknameRole;
    if (a.note != b.note) roles << NoteRole;
    if (a.saved != b.saved) roles << SavedRole;
    if (a.label() != b.label()) roles << LabelRole << Qt::DisplayRole;
    if (a.publicName() != b.publicName()) roles << PublicNameRole;
    if (a.listSubtitle() != b.listSubtitle()) roles << ListSubtitleRole;
    if (a.sectionLetter() != b.sectionLetter()) roles << SectionLetterRole;
    return roles;
}

void PersonListModel::apply(const std::vector<PersonHit>& people) {
    const int before = count();
    QSet<QString> wanted;
    for (const auto& p : people) wanted.insert(p.userId);
    // Rows that go, from the bottom up.
    for (int row = count() - 1; row >= 0; --row) {
        if (wanted.contains(m_people[static_cast<std::size_t>(row)].userId)) continue;
        beginRemoveRows({}, row, row);
        m_people.erase(m_people.begin() + row);
        endRemoveRows();
    }
    for (int i = 0; i < static_cast<int>(people.size()); ++i) {
        const PersonHit& next = people[static_cast<std::size_t>(i)];
        if (i < count() && m_people[static_cast<std::size_t>(i)].userId == next.userId) {
            // already in place
        } else if (const int from = rowOf(next.userId); from > i) {
            beginMoveRows({}, from, from, {}, i);
            PersonHit moved = std::move(m_people[static_cast<std::size_t>(from)]);
            m_people.erase(m_people.begin() + from);
            m_people.insert(m_people.begin() + i, std::move(moved));
            endMoveRows();
        } else {
            beginInsertRows({}, i, i);
            m_people.insert(m_people.begin() + i, next);
            endInsertRows();
            continue;
        }
        PersonHit& current = m_people[static_cast<std::size_t>(i)];
        const QList<int> roles = changedRoles(current, next);
        if (!roles.isEmpty()) {
            current = next;
            const QModelIndex index = this->index(i);
            emit dataChanged(index, index, roles);
        }
    }
    if (count() != before) emit countChanged();
}

}  // namespace velmor
