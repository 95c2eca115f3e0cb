#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::signal {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the compiler keeps.
void secureWipe(void* data, std::size_t size) noexcept;

// Equal length and contents, in time independent of where they differ.
bool constantTimeEqual(ByteView a, ByteView b) noexcept;

inline ByteView asBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes that are wiped when they go: private keys, chain and root keys, shared secrets.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size) {}
  explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      data_ = other.data_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      other.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  ByteView view() const noexcept { return {data_.data(), data_.size()}; }
  std::span<std::uint8_t> span() noexcept { return {data_.data(), data_.size()}; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  void append(ByteView bytes);
  // Exact, constant-time comparison.
  bool operator==(const SecretBytes& other) const noexcept { return constantTimeEqual(view(), other.view()); }

 private:
  void wipe() noexcept {
    if (!data_.empty()) secureWipe(data_.data(), data_.size());
  }
  std::vector<std::uint8_t> data_;
};

}  // namespace velmor::signal
