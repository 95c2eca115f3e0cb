#include "velmor/signal/bytes.h"

#include <sodium.h>

#include <algorithm>

namespace velmor::signal {

void secureWipe(void* data, std::size_t size) noexcept {
  if (data && size) sodium_memzero(data, size);
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Not sodium_memcmp: it needs sodium_init, and this must work before it.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

void SecretBytes::append(ByteView bytes) {
  // Grow into a fresh buffer so the old one can be wiped rather than left behind by realloc.
  std::vector<std::uint8_t> grown;
  grown.reserve(data_.size() + bytes.size());
  grown.insert(grown.end(), data_.begin(), data_.end());
  grown.insert(grown.end(), bytes.begin(), bytes.end());
  wipe();
  data_ = std::move(grown);
}

}  // namespace velmor::signal
