#pragma once

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "velmor/signal/bytes.h"
#include "velmor/signal/limits.h"

namespace velmor::signal::detail {

inline bool parseProto(google::protobuf::MessageLite& message, ByteView bytes) {
  if (bytes.size() > kMaxSerializedMessageBytes) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Whether the unknown fields the parser set aside (wire format) hold one of the known field
// numbers: the parser keeps a known field of the wrong wire type there, where peers refuse the
// message. Unparsable unknown bytes count as such a field.
inline bool unknownHoldsKnownField(const std::string& unknown, std::initializer_list<std::uint32_t> known) {
  std::size_t pos = 0;
  int depth = 0;
  auto readVarint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= unknown.size()) return false;
      auto b = static_cast<std::uint8_t>(unknown[pos++]);
      v |= std::uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (pos < unknown.size()) {
    std::uint64_t tag = 0;
    if (!readVarint(tag)) return true;
    const auto number = static_cast<std::uint32_t>(tag >> 3);
    const auto wireType = static_cast<std::uint8_t>(tag & 7);
    if (depth == 0 && std::find(known.begin(), known.end(), number) != known.end()) return true;
    std::uint64_t n = 0;
    switch (wireType) {
      case 0:
        if (!readVarint(n)) return true;
        break;
      case 1:
      case 5:
        n = wireType == 1 ? 8 : 4;
        if (n > unknown.size() - pos) return true;
        pos += n;
        break;
      case 2:
        if (!readVarint(n) || n > unknown.size() - pos) return true;
        pos += n;
        break;
      case 3:
        ++depth;
        break;
      case 4:
        if (--depth < 0) return true;
        break;
      default:
        return true;
    }
  }
  return depth != 0;
}

inline Bytes serializeProto(const google::protobuf::MessageLite& message) {
  Bytes out(message.ByteSizeLong());
  if (!out.empty()) message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

inline SecretBytes serializeSecretProto(const google::protobuf::MessageLite& message) {
  SecretBytes out(message.ByteSizeLong());
  if (!out.empty()) message.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

inline void wipeString(std::string* s) noexcept {
  if (s && !s->empty()) secureWipe(s->data(), s->size());
}

inline ByteView viewOf(const std::string& s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace velmor::signal::detail
