#pragma once

#include "conversations/person_directory.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace velmor {

// A people list (picker rows, contact rows). A new list is applied as single-row removes, moves
// and inserts, with dataChanged for the rows whose values changed, carrying only those roles.
class PersonListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by a people controller")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        UserIdRole = Qt::UserRole + 1,
        UsernameRole,
        DisplayNameRole,
        NicknameRole,
        NoteRole,
        SavedRole,
        LabelRole,
        PublicNameRole,
        ListSubtitleRole,
        SectionLetterRole,
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_people.size()); }
    const std::vector<PersonHit>& people() const { return m_people; }
    const PersonHit* at(int row) const;
    int rowOf(const QString& userId) const;

    // Makes the rows equal `people` (user ids unique) one change at a time.
    void apply(const std::vector<PersonHit>& people);

signals:
    void countChanged();

private:
    static QList<int> changedRoles(const PersonHit& before, const PersonHit& after);

    std::vector<PersonHit> m_people;
};

}  // namespace velmor
