#pragma once

// Kyber1024 key encapsulation, third-round construction (SHA3/SHAKE, implicit rejection).
// Keys and ciphertexts are the raw encodings, without any type prefix.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmor::signal::kyber1024 {

inline constexpr std::size_t kPublicKeyBytes = 1568, kSecretKeyBytes = 3168, kCiphertextBytes = 1568,
                             kSharedSecretBytes = 32;

struct KeyPair {
  std::vector<std::uint8_t> publicKey;
  std::vector<std::uint8_t> secretKey;
};

struct Encapsulation {
  std::vector<std::uint8_t> ciphertext;
  std::array<std::uint8_t, 32> sharedSecret;
};

// Fresh key pair from the system random generator.
KeyPair generateKeyPair();

// Deterministic key pair: coins are d (32 bytes, expanded into the matrix seed and the noise seed)
// followed by z (32 bytes, the implicit-rejection secret).
KeyPair generateKeyPairDerand(std::span<const std::uint8_t, 64> coins);

// Throws std::invalid_argument unless publicKey is kPublicKeyBytes long.
Encapsulation encapsulate(std::span<const std::uint8_t> publicKey);

// Deterministic encapsulation; the coins are hashed before use, as in the random variant.
Encapsulation encapsulateDerand(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t, 32> coins);

// Never fails on a well-sized but invalid ciphertext: it then yields a pseudorandom secret bound to
// the secret key and the ciphertext. Throws std::invalid_argument on wrong lengths.
std::array<std::uint8_t, 32> decapsulate(std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t> secretKey);

}  // namespace velmor::signal::kyber1024
