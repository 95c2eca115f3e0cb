// Renders the Nearby screen (off, looking, people, first-meeting sheet) in both themes at 1280 × 720
// and 800 × 720, over the real radio plugin on a simulated air and the local service, for a person
// to look at. Usage: velmor_nearby_screenshots <output folder> (under Xvfb).
#include "ble_mesh_plugin.h"
#include "crypto/velmor_secure_storage.h"
#include "features/common/screen_scope.h"
#include "providers/nearby_enabled_controller.h"
#include "features/nearby/nearby_page_controller.h"
#include "host_messenger.h"
#include "screenshot_support.h"
#include "network/api_client.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "simulated_air.h"
#include "ui/app_startup.h"
#include "ui/velmor_router.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/nearby_discovery.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace velmor;

namespace {

// The Nearby screen's controller, found through the items on screen.
NearbyPageController* findPage(QQuickItem* item) {
    if (!item) return nullptr;
    if (item->objectName() == QLatin1String("nearbyPage")) return item->findChild<NearbyPageController*>();
    for (QQuickItem* child : item->childItems())
        if (auto* found = findPage(child)) return found;
    return nullptr;
}

struct Person : test::SignedInDevice {
    host::HostMessenger messenger;
    std::unique_ptr<radio::BleMeshPlugin> plugin;

    Person(test::DevService& service, const QString& folder, const QString& air, const QString& name, const QString& shown)
        : SignedInDevice(service, folder, {.openNow = false}) {
        plugin = std::make_unique<radio::BleMeshPlugin>(messenger, std::make_unique<radio::SimulatedRadioBackend>(air));
        options.configure = [this](ProviderScopeConfig& config) { config.messenger = &messenger; };
        open();
        test::signUp(*scope, shown, name);
    }
    ~Person() {
        plugin->shutdown();
        close();
    }
};

enum class State { off, looking, peers, sheet };

bool render(const QString& folder, const QString& name, State state, bool dark, QSize size, Person& ana, Person& ben) {
    test::QuietShell shell(dark);

    const bool anaOn = state != State::off, benOn = state == State::peers || state == State::sheet;
    test::runTask(ana.scope->nearbyEnabled().setEnabled(anaOn));
    test::runTask(ben.scope->nearbyEnabled().setEnabled(benOn));
    if (benOn) {
        test::spinUntil([&] { return ana.plugin->connectedCount() == 1 && ben.plugin->connectedCount() == 1; });
        test::runTask(ben.scope->nearbyBleTransport().announceIdentity());
        const QString benId = ben.scope->currentSession()->userId;
        test::spinUntil([&] { return ana.scope->nearbyDiscovery().isUserNearby(benId); });
        NearbyPeer stranger;
        stranger.id = QStringLiteral("4C:1D:96:0A:9E:07");
        stranger.displayName = QStringLiteral("Velmor 9E:07");
        stranger.rssi = -71;
        ana.scope->nearbyDiscovery().upsertPeer(stranger);
    }

    QQuickView view;
    view.resize(size);
    provideScreenScope(view.engine(), ana.scope.get());
    if (!test::startShell(view, *shell.scope, QStringLiteral("/nearby"))) return false;
    view.show();
    test::settle(700);
    if (state == State::sheet) {
        auto* page = findPage(view.rootObject());
        if (!page) {
            std::fprintf(stderr, "no Nearby screen\n");
            return false;
        }
        for (const NearbyPeer& p : page->peers()->peers())
            if (p.hasAccountIdentity()) {
                auto opening = page->openNearbyChat(p);
                Q_UNUSED(opening);
                break;
            }
        test::spinUntil([&] { return page->sheet() == NearbyPageController::SheetState::Number; });
        test::settle(600);
    }
    const QImage image = view.grabWindow();
    const QString file = test::shotFile(folder, QStringLiteral("nearby-") + name, dark, size);
    if (state == State::sheet) {
        if (auto* page = findPage(view.rootObject())) page->leave();
        test::settle(300);
    }
    if (!test::saveShot(image, file)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString folder = test::outputFolder(argc, argv);
    if (folder.isEmpty()) return 2;
    test::ServiceRun run;
    radio::SimulatedAirBroker broker;
    broker.setAdvertisingInterval(50);
    if (!broker.listen(run.work.filePath(QStringLiteral("air")))) return 1;
    bool ok = true;
    {
        Person ana(run.service, run.work.filePath(QStringLiteral("ana")), broker.serverName(), QStringLiteral("ana_") + run.tag, QStringLiteral("Ana Lima"));
        Person ben(run.service, run.work.filePath(QStringLiteral("ben")), broker.serverName(), QStringLiteral("ben_") + run.tag, QStringLiteral("Ben Okafor"));
        ok = test::eachShot<State>({{QStringLiteral("off"), State::off},
                                    {QStringLiteral("looking"), State::looking},
                                    {QStringLiteral("peers"), State::peers},
                                    {QStringLiteral("sheet"), State::sheet}},
                                   [&](const QString& name, State state, bool dark, QSize size) {
                                       return render(folder, name, state, dark, size, ana, ben);
                                   });
    }
    return ok ? 0 : 1;
}
