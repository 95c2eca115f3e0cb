#pragma once

#include "app_entry.h"

#include <functional>
#include <memory>
#include <vector>

namespace velmor::host {

// A plugin that serves channels on the messenger and must be shut down before the engine goes.
class HostPlugin {
public:
    virtual ~HostPlugin() = default;
    virtual void shutdown() = 0;
};

using HostPluginFactory = std::function<std::unique_ptr<HostPlugin>(Messenger&)>;

// The radio plugins this program serves: the Bluetooth LE mesh radio.
std::vector<HostPluginFactory> radioPluginFactories();

// The plugins registered on the messenger, shut down in reverse order.
class PluginRegistry {
public:
    ~PluginRegistry();
    // A plugin that fails to register is left out; the program runs without it.
    void registerAll(Messenger& messenger, const std::vector<HostPluginFactory>& factories);
    void shutdownAll();
    std::size_t size() const { return m_plugins.size(); }

private:
    std::vector<std::unique_ptr<HostPlugin>> m_plugins;
};

}  // namespace velmor::host
