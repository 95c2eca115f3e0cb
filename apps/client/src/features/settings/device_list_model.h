#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace velmor {

// The account's linked devices, in the profile's order. A new profile changes rows one at a time:
// a changed device is one dataChanged with the roles that changed, a new one an insert, a gone one
// a remove, a device that moved a remove and an insert.
class DeviceListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the settings screen")
public:
    // QML names: deviceId, name, current, detail (the subtitle).
    enum Role { DeviceIdRole = Qt::UserRole + 1, NameRole, CurrentRole, SubtitleRole };
    struct Row {
        QString deviceId;
        QString name;
        bool current = false;
        QString subtitle;
        bool operator==(const Row&) const = default;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void apply(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return m_rows; }

private:
    std::vector<Row> m_rows;
};

}  // namespace velmor
