#pragma once

namespace velmor::signal {

// Brings up the primitives once per process; safe to call again and from several threads. Every
// operation that generates, parses or uses keys fails with StateError until it has run.
void initialize();
bool isInitialized() noexcept;

}  // namespace velmor::signal
