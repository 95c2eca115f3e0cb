// Stores chats in the database of the profile the environment names, through the program's own
// database code, for the real program's benchmarks (bench/program_memory.py): each chat a one-to-one
// chat with `messages` messages from its peer.
//
// Usage: velmor_profile_seed <from> <to> <messages>   stores chats number from to to - 1 (the
//        program of that profile must not be running)
#include "data/local/app_database.h"
#include "providers/provider_scope.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace velmor;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The program's names, so the profile's folder is the program's own.
    QCoreApplication::setOrganizationName(QStringLiteral("Lumeno"));
    QCoreApplication::setApplicationName(QStringLiteral("Velmor"));
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmor_profile_seed <from> <to> <messages>\n");
        return 2;
    }
    const int from = std::atoi(argv[1]);
    const int to = std::atoi(argv[2]);
    const int messages = std::atoi(argv[3]);
    // Times a week back, one chat after the other.
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 7 * 86400;
    ProviderScope scope;
    AppDatabase& db = scope.database();
    std::function<void(Transaction&)> fill = [&](Transaction& tx) {
        for (int c = from; c < to; ++c) {
            const QString id = QStringLiteral("seeded-%1").arg(c);
            LocalConversationsCompanion conv;
            conv.id = id;
            conv.type = QStringLiteral("dm");
            conv.peerUserId = QStringLiteral("seeded-user-%1").arg(c);
            conv.peerUsername = QStringLiteral("person_%1").arg(c);
            conv.transportHint = QStringLiteral("cloud");
            conv.updatedAt = QDateTime::fromSecsSinceEpoch(start + qint64(c) * messages + messages, Qt::UTC);
            db.localConversations.insert(tx, conv);
            for (int m = 0; m < messages; ++m) {
                auto row = LocalMessagesCompanion::insert(
                    QStringLiteral("%1-%2").arg(id).arg(m), id, QStringLiteral("device"),
                    QByteArray("A message of an ordinary length, number ") + QByteArray::number(m),
                    QDateTime::fromSecsSinceEpoch(start + qint64(c) * messages + m, Qt::UTC));
                db.localMessages.insert(tx, row);
            }
        }
    };
    try {
        test::runTask(db.transaction(fill));
        test::runTask(scope.dispose());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "seeding failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
