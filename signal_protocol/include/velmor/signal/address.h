#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace velmor::signal {

struct ProtocolAddress {
  std::string name;
  std::uint32_t deviceId = 1;

  auto operator<=>(const ProtocolAddress&) const = default;
  bool operator==(const ProtocolAddress&) const = default;
};

}  // namespace velmor::signal
