#include "features/nearby/nearby_page_controller.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmor;

namespace {

NearbyPeer radioPeer(const QString& id, const QString& name) {
    NearbyPeer p;
    p.id = id;
    p.displayName = name;
    return p;
}

// The list changes one row at a time: new peers are inserted at the end, a changed peer is one
// dataChanged of its own row, and a stopped list removes every row.
TEST(NearbyPeerListModelTest, InsertsChangesAndRemovesSingleRanges) {
    NearbyPeerListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    NearbyPeer a = radioPeer("AA:00:00:00:00:01", "Velmor 00:01"), b = radioPeer("AA:00:00:00:00:02", "Velmor 00:02");
    model.setPeers({a});
    model.setPeers({a, b});
    ASSERT_EQ(inserted.size(), 2);
    EXPECT_EQ(inserted[1][1].toInt(), 1);
    EXPECT_EQ(inserted[1][2].toInt(), 1);
    EXPECT_TRUE(changed.isEmpty());  // the same list again changes nothing
    model.setPeers({a, b});
    EXPECT_TRUE(changed.isEmpty());

    // Ben's beacon lands on the second row: that row alone changes.
    NearbyPeer ben = b;
    ben.userId = QStringLiteral("u-ben");
    ben.username = QStringLiteral("ben");
    ben.displayName = QStringLiteral("Ben");
    model.setPeers({a, ben});
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(model.data(model.index(1), NearbyPeerListModel::UsernameRole).toString(), QStringLiteral("ben"));
    EXPECT_TRUE(model.data(model.index(1), NearbyPeerListModel::IdentifiedRole).toBool());
    EXPECT_FALSE(model.data(model.index(0), NearbyPeerListModel::IdentifiedRole).toBool());

    model.setPeers({});
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 1);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(reset.isEmpty());
}

// One row per person: a person seen through two radio entries (or through a beacon entry and a
// radio entry) is listed once, at the first of them.
TEST(NearbyPeerListModelTest, ListsEachPersonOnce) {
    NearbyPeerListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto person = [](NearbyPeer p, const QString& userId, const QString& username) {
        p.userId = userId;
        p.username = username;
        return p;
    };
    const NearbyPeer ben = person(radioPeer("AA:00:00:00:00:01", "Ben"), "u-ben", "ben");
    const NearbyPeer benAgain = person(radioPeer("AA:00:00:00:00:07", "Ben"), "u-ben", "ben");
    const NearbyPeer benBeacon = person(radioPeer("user:u-ben", "Ben"), "u-ben", "ben");
    const NearbyPeer cleo = person(radioPeer("AA:00:00:00:00:02", "Cleo"), "u-cleo", "cleo");
    const NearbyPeer unknown = radioPeer("AA:00:00:00:00:03", "Velmor 00:03");
    const NearbyPeer otherUnknown = radioPeer("AA:00:00:00:00:04", "Velmor 00:04");

    model.setPeers({ben, cleo, benAgain, unknown, benBeacon, otherUnknown});
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.data(model.index(0), NearbyPeerListModel::IdRole).toString(), ben.id);
    EXPECT_EQ(model.data(model.index(1), NearbyPeerListModel::IdRole).toString(), cleo.id);
    EXPECT_EQ(model.data(model.index(2), NearbyPeerListModel::IdRole).toString(), unknown.id);
    EXPECT_EQ(model.data(model.index(3), NearbyPeerListModel::IdRole).toString(), otherUnknown.id);
    EXPECT_EQ(model.peers().size(), 4u);

    // The first entry goes: the person stays listed, through the next one.
    model.setPeers({cleo, benAgain, unknown});
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.data(model.index(1), NearbyPeerListModel::IdRole).toString(), benAgain.id);
    EXPECT_EQ(model.data(model.index(1), NearbyPeerListModel::UserIdRole).toString(), QStringLiteral("u-ben"));
}

}  // namespace
