// Opens (and so creates or upgrades) a database file, saying "ready" just before, so a test can kill it
// in the middle of the upgrade.
#include "data/local/app_database.h"
#include "velmor/test/support.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    velmor::AppDatabase db(QString::fromLocal8Bit(argv[1]));
    std::printf("ready\n");
    std::fflush(stdout);
    velmor::test::runTask(db.customSelect(QStringLiteral("SELECT 1")));
    std::printf("opened\n");
    std::fflush(stdout);
    return 0;
}
