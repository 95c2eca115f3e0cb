#pragma once

#include <google/protobuf/message_lite.h>

#include <string>

#include "velmor/signal/bytes.h"
#include "velmor/signal/limits.h"

namespace velmor::signal::detail {

inline bool parseProto(google::protobuf::MessageLite& message, ByteView bytes) {
  if (bytes.size() > kMaxSerializedMessageBytes) return false;
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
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
