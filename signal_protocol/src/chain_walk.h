#pragma once
// Steps several chain keys forward at once. Internal.

#include <span>

#include "session_state.h"

namespace velmor::signal::detail {

struct ChainWalk {
  ChainKey key;            // moved forward in place
  std::uint32_t target = 0;  // the index the key ends at (not below its own)
};

// What walks: the CPU's SHA-256 instructions, eight chains a wide vector, or one chain at a time.
enum class WalkUnits { Best, ShaInstructions, WideVectors, Portable };
bool hasWalkUnits(WalkUnits units);

// Same result as calling nextChainKey on each key until it reaches its target. Independent chains
// are interleaved, which keeps the SHA-256 units busy where one chain alone waits on each round.
void walkChains(std::span<ChainWalk> walks, WalkUnits units = WalkUnits::Best);

}  // namespace velmor::signal::detail
