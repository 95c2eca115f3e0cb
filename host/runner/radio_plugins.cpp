#include "radio_plugins.h"

#include "ble_mesh_plugin.h"

namespace velmor::host {

namespace {
// The process's radio plugin, shut down before the engine goes.
class BleMeshHostPlugin final : public HostPlugin {
public:
    void shutdown() override { radio::shutdownBleMeshPlugin(); }
};
}  // namespace

std::vector<HostPluginFactory> radioPluginFactories() {
    return {[](Messenger& messenger) -> std::unique_ptr<HostPlugin> {
        radio::registerBleMeshPlugin(messenger, radio::makeDefaultRadioBackend());
        return std::make_unique<BleMeshHostPlugin>();
    }};
}

PluginRegistry::~PluginRegistry() { shutdownAll(); }

void PluginRegistry::registerAll(Messenger& messenger, const std::vector<HostPluginFactory>& factories) {
    for (const auto& factory : factories) {
        try {
            if (auto plugin = factory(messenger)) m_plugins.push_back(std::move(plugin));
        } catch (...) {
        }
    }
}

void PluginRegistry::shutdownAll() {
    while (!m_plugins.empty()) {
        auto plugin = std::move(m_plugins.back());
        m_plugins.pop_back();
        try {
            plugin->shutdown();
        } catch (...) {
        }
    }
}

}  // namespace velmor::host
