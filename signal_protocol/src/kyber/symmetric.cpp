#include "kyber/symmetric.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>
#include <stdexcept>

namespace velmor::signal::kyber1024::detail {
namespace {

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Md = std::unique_ptr<EVP_MD, MdDeleter>;

Md fetch(const char* name) {
  Md md(EVP_MD_fetch(nullptr, name, nullptr));
  if (!md) throw std::runtime_error(std::string("OpenSSL has no ") + name);
  return md;
}

// Fetched once per process: an implicit fetch on every digest init is slow in OpenSSL 3.
struct Algorithms {
  Md sha3_256 = fetch("SHA3-256");
  Md sha3_512 = fetch("SHA3-512");
  Md shake128 = fetch("SHAKE128");
  Md shake256 = fetch("SHAKE256");
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

std::unique_ptr<EVP_MD_CTX, CtxDeleter> absorb(const EVP_MD* md, std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest init failed");
  for (Bytes part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      throw std::runtime_error("digest update failed");
    }
  }
  return ctx;
}

void digest(const EVP_MD* md, std::span<std::uint8_t> out, std::initializer_list<Bytes> parts) {
  auto ctx = absorb(md, parts);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("digest final failed");
  }
}

void xof(const EVP_MD* md, std::span<std::uint8_t> out, std::initializer_list<Bytes> parts) {
  auto ctx = absorb(md, parts);
  if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) throw std::runtime_error("XOF final failed");
}

}  // namespace

void sha3_256(std::span<std::uint8_t, 32> out, std::initializer_list<Bytes> parts) {
  digest(algorithms().sha3_256.get(), out, parts);
}

void sha3_512(std::span<std::uint8_t, 64> out, std::initializer_list<Bytes> parts) {
  digest(algorithms().sha3_512.get(), out, parts);
}

void shake128(std::span<std::uint8_t> out, std::initializer_list<Bytes> parts) {
  xof(algorithms().shake128.get(), out, parts);
}

void shake256(std::span<std::uint8_t> out, std::initializer_list<Bytes> parts) {
  xof(algorithms().shake256.get(), out, parts);
}

void randomBytes(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("the system random generator failed");
  }
}

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace velmor::signal::kyber1024::detail
