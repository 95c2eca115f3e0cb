#include "nist_drbg.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace velmor::signal::test {

NistDrbg::NistDrbg(std::span<const std::uint8_t, 48> entropy) { update(entropy.data()); }

void NistDrbg::encryptCounter(std::uint8_t* block) {
  for (int j = 15; j >= 0; --j) {
    if (++v_[j] != 0) break;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key_.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), block, &length, v_.data(), 16) != 1 || length != 16) {
    throw std::runtime_error("AES-256-ECB failed");
  }
}

void NistDrbg::update(const std::uint8_t* provided) {
  std::array<std::uint8_t, 48> temp;
  for (int i = 0; i < 3; ++i) encryptCounter(temp.data() + 16 * i);
  if (provided != nullptr) {
    for (std::size_t i = 0; i < temp.size(); ++i) temp[i] ^= provided[i];
  }
  std::copy_n(temp.begin(), 32, key_.begin());
  std::copy_n(temp.begin() + 32, 16, v_.begin());
}

void NistDrbg::generate(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::array<std::uint8_t, 16> block;
    encryptCounter(block.data());
    const std::size_t n = std::min<std::size_t>(16, out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  update(nullptr);
}

}  // namespace velmor::signal::test
