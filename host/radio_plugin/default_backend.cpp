#include "ble_mesh_plugin.h"
#include "qt_bluetooth_backend.h"
#include "simulated_air.h"
#include "velmor/build_settings.h"

namespace velmor::radio {

std::unique_ptr<RadioBackend> makeDefaultRadioBackend() {
    if constexpr (build::kDevSwitches) {
        const QString choice = qEnvironmentVariable("VELMOR_RADIO");
        if (choice.startsWith(QLatin1String("sim:")) && choice.size() > 4)
            return std::make_unique<SimulatedRadioBackend>(choice.mid(4));
    }
    return std::make_unique<QtBluetoothBackend>();
}

}  // namespace velmor::radio
