#include "radio_plugins.h"

namespace velmor::host {

std::vector<HostPluginFactory> radioPluginFactories() { return {}; }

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
