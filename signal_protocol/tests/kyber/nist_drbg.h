#pragma once

// The AES-256 CTR DRBG (no derivation function) with which the published known-answer files were
// generated; test use only.

#include <array>
#include <cstdint>
#include <span>

namespace velmor::signal::test {

class NistDrbg {
 public:
  explicit NistDrbg(std::span<const std::uint8_t, 48> entropy);
  void generate(std::span<std::uint8_t> out);

 private:
  void update(const std::uint8_t* provided);
  void encryptCounter(std::uint8_t* block);

  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> v_{};
};

}  // namespace velmor::signal::test
