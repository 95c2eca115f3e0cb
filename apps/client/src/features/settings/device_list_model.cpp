#include "features/settings/device_list_model.h"

#include <algorithm>

namespace velmor {

int DeviceListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case DeviceIdRole:
        return row.deviceId;
    case NameRole:
    case Qt::DisplayRole:
        return row.name;
    case CurrentRole:
        return row.current;
    case SubtitleRole:
        return row.subtitle;
    default:
        return {};
    }
}

QHash<int, QByteArray> DeviceListModel::roleNames() const {
    return {{DeviceIdRole, "deviceId"}, {NameRole, "name"}, {CurrentRole, "current"}, {SubtitleRole, "detail"}};
}

void DeviceListModel::apply(std::vector<Row> rows) {
    // Devices no longer listed go first, from the end.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        const QString& id = m_rows[static_cast<std::size_t>(i)].deviceId;
        const bool kept = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.deviceId == id; });
        if (kept) continue;
        beginRemoveRows({}, i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& next = rows[i];
        const int at = static_cast<int>(i);
        if (i < m_rows.size() && m_rows[i].deviceId == next.deviceId) {
            Row& row = m_rows[i];
            QList<int> roles;
            if (row.name != next.name) roles << NameRole << Qt::DisplayRole;
            if (row.current != next.current) roles << CurrentRole;
            if (row.subtitle != next.subtitle) roles << SubtitleRole;
            if (roles.isEmpty()) continue;
            row = next;
            emit dataChanged(index(at), index(at), roles);
            continue;
        }
        // Listed further down (it moved): out of its old place first.
        for (std::size_t j = i + 1; j < m_rows.size(); ++j) {
            if (m_rows[j].deviceId != next.deviceId) continue;
            beginRemoveRows({}, static_cast<int>(j), static_cast<int>(j));
            m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(j));
            endRemoveRows();
            break;
        }
        beginInsertRows({}, at, at);
        m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(i), next);
        endInsertRows();
    }
}

}  // namespace velmor
