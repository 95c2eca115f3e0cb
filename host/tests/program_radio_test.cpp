#include "ble_mesh_plugin.h"
#include "host_main.h"
#include "host_messenger.h"
#include "simulated_air.h"
#include "velmor/test/support.h"

#include <QCborMap>
#include <QCoreApplication>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace velmor::host {
namespace {

// What the stand-in application saw.
struct Seen {
    int peers = 0;
    int beforeClose = 0;
    int afterClose = 0;
    bool closing = false;
    bool started = false;
    bool shutdownCalled = false;
} g;

// An application entry that listens to the radio and starts a scan, then closes the window.
void scanningEntry(AppHost* host) {
    Messenger* m = host->messenger;
    m->setEventListener(QString::fromLatin1(radio::kEventChannel), [](const QByteArray& e) {
        if (g.closing) {
            ++g.afterClose;
            return;
        }
        ++g.beforeClose;
        if (QCborValue::fromCbor(e).toMap().value(QStringLiteral("kind")).toString() == QLatin1String("peer")) ++g.peers;
    });
    m->invokeMethod(QString::fromLatin1(radio::kEventChannel), channel::encodeCall(QStringLiteral("listen")), {});
    m->invokeMethod(QString::fromLatin1(radio::kMethodChannel), channel::encodeCall(QStringLiteral("start")),
                    [](const QByteArray& r) { g.started = QCborValue::fromCbor(r).toMap().contains(QStringLiteral("ok")); });
    QQuickView* view = host->view;
    // Close once a peer has been sighted (or after a while).
    auto* poll = new QTimer(view);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, view, [view, poll, ticks = 0]() mutable {
        if (g.peers == 0 && ++ticks < 250) return;
        poll->stop();
        g.closing = true;
        view->close();
        QCoreApplication::quit();
    });
    poll->start();
    host->shutdown = [] { g.shutdownCalled = true; };
}

// The program closed while its radio scans: the radio is shut down before the engine, sends no
// event on the way (not even "linkDown"), and the program ends with 0.
TEST(ProgramRadio, ClosingTheWindowWhileScanningSendsNothingAndEndsWithZero) {
    QTemporaryDir dir;
    radio::SimulatedAirBroker broker;
    broker.setAdvertisingInterval(20);
    ASSERT_TRUE(broker.listen(dir.filePath(QStringLiteral("air"))));
    // Someone else on the air, so that the program's scan has something to see.
    HostMessenger otherMessenger;
    radio::BleMeshPlugin other(otherMessenger, std::make_unique<radio::SimulatedRadioBackend>(broker.serverName()));
    otherMessenger.invokeMethod(QString::fromLatin1(radio::kMethodChannel), channel::encodeCall(QStringLiteral("start")), {});

    qputenv("VELMOR_RADIO", (QStringLiteral("sim:") + broker.serverName()).toUtf8());
    const int code = runHostWith(&scanningEntry, {});
    qunsetenv("VELMOR_RADIO");

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(g.started);
    EXPECT_GT(g.peers, 0);
    EXPECT_EQ(g.afterClose, 0);
    EXPECT_TRUE(g.shutdownCalled);
    EXPECT_EQ(radio::currentBleMeshPlugin(), nullptr);
}

}  // namespace
}  // namespace velmor::host
