#pragma once
// Our side of an interop exchange: one identity with in-memory stores, bundles in the JSON form
// the reference driver speaks.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velmor/signal/signal_protocol.h"

namespace velmor::signal::interop {

struct Party {
  explicit Party(std::uint32_t registrationId);

  // Fresh signed, Kyber and (when oneTime) one-time pre-keys stored under the given ids.
  nlohmann::json makeBundle(std::uint32_t preKeyId, std::uint32_t signedId, std::uint32_t kyberId, bool oneTime);

  SessionCipher cipher(const std::string& peer);
  void processBundle(const std::string& peer, const nlohmann::json& bundle);
  CiphertextMessage encrypt(const std::string& peer, ByteView plaintext);
  Bytes decrypt(const std::string& peer, int type, ByteView body);

  std::uint32_t registrationId;
  InMemoryProtocolStore store;
};

PreKeyBundle bundleFromJson(const nlohmann::json& j);

}  // namespace velmor::signal::interop
