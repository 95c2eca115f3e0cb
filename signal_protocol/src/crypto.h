#pragma once
// Symmetric primitives over OpenSSL and libsodium, for the library's own use.

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "velmor/signal/bytes.h"

namespace velmor::signal::detail {

void requireInitialized();

void randomBytes(std::span<std::uint8_t> out);

// HMAC-SHA256 over the concatenation of the parts.
std::array<std::uint8_t, 32> hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

// HKDF-SHA256; an absent salt is 32 zero bytes.
SecretBytes hkdfSha256(ByteView ikm, std::optional<ByteView> salt, ByteView info, std::size_t length);

Bytes aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
// Empty when the padding does not check out.
std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

std::array<std::uint8_t, 64> sha512(std::initializer_list<ByteView> parts);

}  // namespace velmor::signal::detail
