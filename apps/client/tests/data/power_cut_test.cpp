// Commits and power cuts: what a commit that must be durable keeps, and what an ordinary one may lose.
#include "data/local/app_database.h"
#include "power_cut_files.h"
#include "velmor/test/support.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace velmor;
using velmor::test::runTask;

namespace {

QCoro::Task<void> addConversation(AppDatabase& db, QString id, AppDatabase::Durability durability) {
    std::function<void(Transaction&)> add = [&db, id](Transaction& tx) {
        db.localConversations.insertOnConflictUpdate(tx, LocalConversationsCompanion::insert(id, QStringLiteral("dm")));
    };
    auto adding = db.run<void>(std::move(add), true, durability);
    co_await adding;
}

}  // namespace

// A power cut after four commits: the one that had to be durable is there with all before it; the
// ordinary one after it is gone, as the worst power cut may leave it.
TEST(PowerCut, ADurableCommitOutlivesIt) {
    test::PowerCutFiles& files = test::PowerCutFiles::install();
    test::TempAppData appData;
    const QString folder = QDir(appData.path()).filePath(QStringLiteral("cut"));
    ASSERT_TRUE(QDir().mkpath(folder));
    files.watch(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("velmor_local.sqlite"));
    {
        AppDatabase db(path);
        runTask(addConversation(db, QStringLiteral("closed"), AppDatabase::Durability::eventually));
        runTask(db.close());  // a clean close checkpoints: on disk
    }
    {
        AppDatabase db(path);
        runTask(addConversation(db, QStringLiteral("ordinary"), AppDatabase::Durability::eventually));
        runTask(addConversation(db, QStringLiteral("durable"), AppDatabase::Durability::atCommit));
        runTask(addConversation(db, QStringLiteral("late"), AppDatabase::Durability::eventually));
        files.cut(folder);
        runTask(db.close());
    }
    files.restore();
    AppDatabase db(path);
    for (const char* id : {"closed", "ordinary", "durable"})
        EXPECT_TRUE(runTask(db.localConversations.selectByKey(QString::fromLatin1(id))).has_value()) << id;
    EXPECT_FALSE(runTask(db.localConversations.selectByKey(QStringLiteral("late"))).has_value())
        << "the power cut is not simulated: an ordinary commit reached the disk";
    // The connection is back to ordinary commits afterwards.
    runTask(addConversation(db, QStringLiteral("after"), AppDatabase::Durability::eventually));
    const SqlResult mode = runTask(db.customSelect(QStringLiteral("PRAGMA synchronous")));
    EXPECT_EQ(mode.values(0).at(0), SqlValue(1)) << "synchronous=NORMAL";
}
