#pragma once

#include <optional>
#include <string>

#include "velmor/signal/bytes.h"

namespace velmor::signal::test {

inline Bytes hex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace velmor::signal::test

#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmor::signal::test {

// Top-level protobuf fields of a message, to alter one the way an attacker on the wire would.
struct ProtoField {
  std::uint32_t number = 0;
  std::uint8_t wireType = 0;
  Bytes encoded;  // tag and value as they appeared
  Bytes payload;  // the bytes of a length-delimited field
};

inline Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(static_cast<std::uint8_t>(b | (v ? 0x80 : 0)));
  } while (v);
  return out;
}

inline std::vector<ProtoField> protoFields(ByteView in) {
  std::vector<ProtoField> out;
  std::size_t pos = 0;
  auto readVarint = [&]() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) throw std::runtime_error("truncated varint");
      std::uint8_t b = in[pos++];
      v |= std::uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    throw std::runtime_error("long varint");
  };
  while (pos < in.size()) {
    std::size_t start = pos;
    std::uint64_t tag = readVarint();
    ProtoField f;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.wireType = static_cast<std::uint8_t>(tag & 7);
    if (f.wireType == 0) {
      readVarint();
    } else if (f.wireType == 2) {
      std::size_t n = readVarint();
      f.payload.assign(in.begin() + pos, in.begin() + pos + n);
      pos += n;
    } else if (f.wireType == 1) {
      pos += 8;
    } else if (f.wireType == 5) {
      pos += 4;
    } else {
      throw std::runtime_error("unexpected wire type");
    }
    f.encoded.assign(in.begin() + start, in.begin() + pos);
    out.push_back(std::move(f));
  }
  return out;
}

inline Bytes lengthDelimited(std::uint32_t number, ByteView value) {
  Bytes out = varint((std::uint64_t(number) << 3) | 2);
  Bytes n = varint(value.size());
  out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The message with the length-delimited field `number` given a new value; `prefix` bytes (the
// version byte) are kept as they are.
inline Bytes replaceField(ByteView message, std::size_t prefix, std::uint32_t number, ByteView value) {
  Bytes out(message.begin(), message.begin() + prefix);
  for (const ProtoField& f : protoFields(message.subspan(prefix))) {
    Bytes part = f.number == number ? lengthDelimited(number, value) : f.encoded;
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

inline std::optional<Bytes> fieldPayload(ByteView message, std::size_t prefix, std::uint32_t number) {
  for (const ProtoField& f : protoFields(message.subspan(prefix)))
    if (f.number == number) return f.payload;
  return std::nullopt;
}

// 1/u mod 2^255 - 19 of a little-endian u-coordinate: the same point plus the one of order two.
inline Bytes invertU(ByteView u) {
  struct Free {
    void operator()(BIGNUM* b) const { BN_free(b); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
  std::unique_ptr<BIGNUM, Free> p(BN_new()), x(nullptr), inv(BN_new());
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = u[31 - i];
  x.reset(BN_bin2bn(be, 32, nullptr));
  if (!BN_mod_inverse(inv.get(), x.get(), p.get(), ctx.get())) throw std::runtime_error("no inverse");
  std::uint8_t out[32];
  BN_bn2binpad(inv.get(), out, 32);
  Bytes le(32);
  for (int i = 0; i < 32; ++i) le[i] = out[31 - i];
  return le;
}

// The two other encodings of a serialized (0x05-prefixed) public key that X25519 treats alike.
inline Bytes withTopBit(ByteView serialized) {
  Bytes b(serialized.begin(), serialized.end());
  b.at(32) |= 0x80;
  return b;
}
inline Bytes withInvertedU(ByteView serialized) {
  Bytes b{serialized[0]};
  Bytes inv = invertU(serialized.subspan(1));
  b.insert(b.end(), inv.begin(), inv.end());
  return b;
}

}  // namespace velmor::signal::test
