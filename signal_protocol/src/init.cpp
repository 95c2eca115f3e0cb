#include "velmor/signal/init.h"

#include <sodium.h>

#include <atomic>
#include <mutex>

#include "velmor/signal/errors.h"

namespace velmor::signal {
namespace {
std::atomic<bool> gInitialized{false};
std::mutex gInitMutex;
}  // namespace

void initialize() {
  std::lock_guard lock(gInitMutex);
  if (gInitialized.load(std::memory_order_acquire)) return;
  if (sodium_init() < 0) throw StateError("Signal Protocol library could not be initialised");
  gInitialized.store(true, std::memory_order_release);
}

bool isInitialized() noexcept { return gInitialized.load(std::memory_order_acquire); }

}  // namespace velmor::signal
