#pragma once

#include "app_entry.h"
#include "radio_backend.h"
#include "velmor/domain/clock.h"

#include <QCborMap>
#include <QCborValue>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace velmor::radio {

inline constexpr char kMethodChannel[] = "app.velmor/ble_mesh";
inline constexpr char kEventChannel[] = "app.velmor/ble_mesh_events";

// Limits of the radio's tables and timings.
struct RadioLimits {
    std::size_t maxConnecting = 4;
    std::size_t maxPeers = 8;
    std::chrono::milliseconds connectTimeout{10000};
    // One sighting (and connection decision) per address per interval.
    std::chrono::milliseconds sightingInterval{1000};
    std::size_t maxRememberedSightings = 512;
};

// The host's Bluetooth LE radio behind the method channel "app.velmor/ble_mesh" and the event
// channel "app.velmor/ble_mesh_events" (listened to with the calls "listen" and "cancel" on that
// channel). UI thread only, except the RadioEvents side of its core, which any thread may call.
class BleMeshPlugin {
public:
    BleMeshPlugin(Messenger& messenger, std::unique_ptr<RadioBackend> backend,
                  std::shared_ptr<Clock> clock = Clock::system(), RadioLimits limits = {});
    ~BleMeshPlugin();
    BleMeshPlugin(const BleMeshPlugin&) = delete;
    BleMeshPlugin& operator=(const BleMeshPlugin&) = delete;

    // Radio stopped, tables emptied, listener dropped, handlers removed; sends nothing. Idempotent.
    void shutdown();

    // For tests.
    std::size_t connectedCount() const;
    std::size_t connectingCount() const;
    bool isRunning() const;

private:
    class Core;
    std::shared_ptr<Core> m_core;
};

// The plugin of this process: one at a time. Registering again releases the previous one; a failing
// creation leaves none.
void registerBleMeshPlugin(Messenger& messenger, std::unique_ptr<RadioBackend> backend);
void shutdownBleMeshPlugin();
BleMeshPlugin* currentBleMeshPlugin();

// The backend this process uses: in a development or test build, the simulated air when VELMOR_RADIO
// names one ("sim:<socket path>"); else QtBluetooth.
std::unique_ptr<RadioBackend> makeDefaultRadioBackend();

}  // namespace velmor::radio
