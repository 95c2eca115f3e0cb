// The conversation screen in the shell, drawn with the software scene graph on the offscreen
// platform: opening a conversation of 10,000 messages beside an empty one (from the route change
// to the first frame that shows its list), one incoming message to its bubble on screen, and the
// resident memory that a conversation of 10,000 messages with 200 pictures adds. Figures only.
#include "data/local/app_database.h"
#include "features/chats/conversation_controller.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "features/common/screen_scope.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "ui/velmor_router.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

#include <functional>
#include <map>
#include <memory>

using namespace velmor;

namespace {

constexpr int kLong = 10000;
constexpr int kPictures = 200;

qint64 residentKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

QByteArray picture(int n) {
    MediaDescriptor d;
    d.mediaId = QStringLiteral("media-%1").arg(n);
    d.contentType = QStringLiteral("image/jpeg");
    d.fileName = QStringLiteral("photo-%1.jpg").arg(n);
    d.mediaKey = QByteArray(32, char(n));
    d.mediaNonce = QByteArray(12, char(n));
    return d.encode();
}

// The shell signed in over a database with an empty conversation, "long" (10,000 messages, every
// 50th a picture) and "other", in a 1280 × 720 window.
struct Shell {
    QTemporaryDir dir;
    test::MemorySecretStore secrets;
    test::MemorySecretStore shellSecrets;
    std::unique_ptr<ProviderScope> providers;
    SettableSessionStateSource session{SessionStateSource::Form::SignedIn};
    std::unique_ptr<ShellScope> shell;
    std::unique_ptr<QQuickView> view;
    qint64 start = QDateTime::currentSecsSinceEpoch() - 2 * kLong * 60;

    Shell() {
        ProviderScopeConfig config;
        config.appDataFolder = dir.path();
        config.secrets = &secrets;
        config.apiBase = QStringLiteral("https://127.0.0.1:9");
        providers = std::make_unique<ProviderScope>(config);
        std::function<void(Transaction&)> fill = [this](Transaction& tx) {
            AppDatabase& db = providers->database();
            for (const char* id : {"empty", "long", "other"}) {
                LocalConversationsCompanion c;
                c.id = QString::fromLatin1(id);
                c.type = QStringLiteral("dm");
                c.peerUserId = QStringLiteral("peer-") + QString::fromLatin1(id);
                c.peerUsername = QStringLiteral("peer_") + QString::fromLatin1(id);
                c.transportHint = QStringLiteral("cloud");
                c.updatedAt = QDateTime::fromSecsSinceEpoch(start + kLong * 60, Qt::UTC);
                db.localConversations.insert(tx, c);
            }
            for (int m = 0; m < kLong; ++m) {
                const QByteArray payload = m % (kLong / kPictures) == 0
                                               ? picture(m)
                                               : QByteArray("A message of an ordinary length in a long thread, number ") +
                                                     QByteArray::number(m);
                auto row = LocalMessagesCompanion::insert(QStringLiteral("long-%1").arg(m), QStringLiteral("long"),
                                                          QStringLiteral("device"), payload,
                                                          QDateTime::fromSecsSinceEpoch(start + m * 60, Qt::UTC));
                row.isOutgoing = (m / 3) % 2 == 0;
                db.localMessages.insert(tx, row);
            }
        };
        test::runTask(providers->database().transaction(fill));
        test::runTask(providers->conversationPrefs().whenLoaded());

        shellSecrets.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        ShellScope::Options options;
        options.session = &session;
        options.secretStore = &shellSecrets;
        options.welcomeKey = QStringLiteral("seen");
        const ImageBytesSource noPicture = [](QString) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
        options.imageSources[QStringLiteral("avatar-user")] = noPicture;
        options.imageSources[QStringLiteral("avatar-conversation")] = noPicture;
        shell = std::make_unique<ShellScope>(std::move(options));
        view = std::make_unique<QQuickView>();
        view->resize(1280, 720);
        provideScreenScope(view->engine(), providers.get());
        StartupSteps steps;
        steps.apiBase = QStringLiteral("https://api.example.test");
        startApplication(*view, steps, [this] { return shell->context(); });
        view->show();
        go(QStringLiteral("/chats"));
    }
    ~Shell() {
        view.reset();
        shell.reset();
        test::runTask(providers->dispose());
    }

    // Routes to `location` and waits for the first frame swapped after `shown` holds, or 20 s.
    // Returns the milliseconds from the route change to that frame, -1 when it never came.
    double go(const QString& location, const std::function<bool()>& shown = [] { return true; }) {
        QElapsedTimer t;
        t.start();
        shell->context()->router()->go(location);
        return untilFrame(shown, t);
    }

    double untilFrame(const std::function<bool()>& shown, QElapsedTimer& since) {
        bool ready = false;
        double at = -1;
        QMetaObject::Connection c = QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [&] {
            if (ready && at < 0) at = double(since.nsecsElapsed()) / 1e6;
        }, Qt::DirectConnection);
        QElapsedTimer limit;
        limit.start();
        while (at < 0 && limit.elapsed() < 20000) {
            if (!ready && shown()) {
                ready = true;
                view->update();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            // Pages that left the stack go now: outside exec() nothing else deletes them.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QObject::disconnect(c);
        return at;
    }

    ConversationController* conversation(const QString& id) const {
        std::function<ConversationController*(QObject*)> find = [&](QObject* o) -> ConversationController* {
            if (!o) return nullptr;
            if (auto* c = qobject_cast<ConversationController*>(o); c && c->conversationId() == id) return c;
            for (QObject* child : o->children())
                if (auto* c = find(child)) return c;
            if (auto* item = qobject_cast<QQuickItem*>(o))
                for (QQuickItem* child : item->childItems())
                    if (auto* c = find(child)) return c;
            return nullptr;
        };
        return find(view->rootObject());
    }

    QQuickItem* messageList() const {
        std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
            if (!item) return nullptr;
            if (item->objectName() == QLatin1String("messageList") && item->isVisible()) return item;
            for (QQuickItem* child : item->childItems())
                if (auto* hit = find(child)) return hit;
            return nullptr;
        };
        return find(view->contentItem());
    }

    // The conversation `id` holds `rows` drawn messages and its list is revealed.
    std::function<bool()> showing(const QString& id, int rows) const {
        return [this, id, rows] {
            ConversationController* c = conversation(id);
            if (!c || !c->messages() || !c->messages()->loaded() || c->messages()->rowCount() != rows) return false;
            QQuickItem* list = messageList();
            return rows == 0 || (list && list->opacity() > 0.99);
        };
    }
};

Shell& shellOnce() {
    static Shell* shell = new Shell;  // one window for the whole run
    return *shell;
}

void BM_ConversationResidentMemory(benchmark::State& state) {
    Shell& s = shellOnce();
    for (auto _ : state) {
        s.go(QStringLiteral("/chats/other"), s.showing(QStringLiteral("other"), 0));
        s.go(QStringLiteral("/chats"));
        const qint64 before = residentKb();
        const double ms = s.go(QStringLiteral("/chats/long"), [&] {
            ConversationController* c = s.conversation(QStringLiteral("long"));
            return c && c->messages() && c->messages()->loaded() && c->messages()->rowCount() >= kLong;
        });
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        state.counters["added_MB"] = double(residentKb() - before) / 1024.0;
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetLabel("10,000 messages, 200 of them pictures");
}
BENCHMARK(BM_ConversationResidentMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenConversation(benchmark::State& state) {
    Shell& s = shellOnce();
    const bool empty = state.range(0) == 0;
    const QString id = empty ? QStringLiteral("empty") : QStringLiteral("long");
    for (auto _ : state) {
        s.go(QStringLiteral("/chats"));
        const double ms = s.go(QStringLiteral("/chats/") + id, s.showing(id, empty ? 0 : kLong));
        if (ms < 0) {
            state.SkipWithError("the conversation never showed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.SetLabel(empty ? "empty conversation" : "10,000 messages");
}
BENCHMARK(BM_OpenConversation)->Arg(0)->Arg(kLong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One incoming message to its drawn bubble, in the empty conversation and in the long one: the
// difference of the medians is what the 10,000 earlier messages cost.
std::map<int, double> bubbleMedians;

void BM_IncomingMessageToBubble(benchmark::State& state) {
    Shell& s = shellOnce();
    const int earlier = int(state.range(0));
    const QString conversationId = earlier == 0 ? QStringLiteral("empty") : QStringLiteral("long");
    s.go(QStringLiteral("/chats"));
    s.go(QStringLiteral("/chats/") + conversationId, s.showing(conversationId, earlier));
    AppDatabase& db = s.providers->database();
    int n = 0;
    double toModel = 0;
    std::vector<double> bubbles;
    for (auto _ : state) {
        // One incoming message as the incoming chain stores it: the row and the conversation's time.
        const QString id = conversationId + QStringLiteral("-incoming-%1").arg(n++);
        const QDateTime at = QDateTime::fromSecsSinceEpoch(s.start + kLong * 60 + n, Qt::UTC);
        LocalConversationsCompanion touched;
        touched.updatedAt = at;
        std::function<void(Transaction&)> store = [&](Transaction& tx) {
            db.localMessages.insert(tx, LocalMessagesCompanion::insert(id, conversationId, QStringLiteral("device"),
                                                                       QByteArray("new ") + id.toUtf8(), at));
            db.localConversations.update(tx, LocalConversationsTable::id.eq(conversationId), touched);
        };
        QElapsedTimer t;
        t.start();
        QCoro::Task<void> storing = db.transaction(store);
        ConversationController* c = s.conversation(conversationId);
        double modelMs = -1;
        const double ms = s.untilFrame([&] {
            const bool in = c && c->messages()->rowOf(id) == 0;
            if (in && modelMs < 0) modelMs = double(t.nsecsElapsed()) / 1e6;
            return in;
        }, t);
        test::runTask(std::move(storing));
        toModel += modelMs;
        if (ms < 0) {
            state.SkipWithError("the bubble never showed");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        bubbles.push_back(ms);
    }
    // The part until the model holds the new row (the rest is layout and drawing).
    state.counters["in_model_ms"] = toModel / double(std::max(n, 1));
    std::sort(bubbles.begin(), bubbles.end());
    const double median = bubbles.empty() ? 0 : bubbles[bubbles.size() / 2];
    bubbleMedians[earlier] = median;
    state.counters["median_ms"] = median;
    if (earlier == kLong) {
        state.counters["goal_ms"] = 8;
        if (bubbleMedians.count(0)) state.counters["beyond_empty_ms"] = median - bubbleMedians[0];
    }
    state.SetLabel(earlier == 0 ? "empty conversation" : "10,000 messages");
}
BENCHMARK(BM_IncomingMessageToBubble)->Arg(0)->Arg(kLong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("VELMOR_UI_TEST", "true");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
