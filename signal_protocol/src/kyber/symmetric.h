#pragma once

// The hash functions of the scheme, over OpenSSL's EVP interface. Every call builds a fresh context
// and finishes it once: OpenSSL 3.0 cannot squeeze a SHAKE output in several steps.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace velmor::signal::kyber1024::detail {

using Bytes = std::span<const std::uint8_t>;

// SHA3-256 over the concatenation of the parts.
void sha3_256(std::span<std::uint8_t, 32> out, std::initializer_list<Bytes> parts);
// SHA3-512 over the concatenation of the parts.
void sha3_512(std::span<std::uint8_t, 64> out, std::initializer_list<Bytes> parts);
// SHAKE-128 / SHAKE-256 over the concatenation of the parts, out.size() bytes of output.
void shake128(std::span<std::uint8_t> out, std::initializer_list<Bytes> parts);
void shake256(std::span<std::uint8_t> out, std::initializer_list<Bytes> parts);

// Fills out from the system random generator; throws std::runtime_error if it cannot.
void randomBytes(std::span<std::uint8_t> out);

// Overwrites memory that held secrets, in a way the optimiser keeps.
void wipe(void* data, std::size_t size);

template <typename T>
void wipe(T& object) {
  wipe(&object, sizeof object);
}

}  // namespace velmor::signal::kyber1024::detail
