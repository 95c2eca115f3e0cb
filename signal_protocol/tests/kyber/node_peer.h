#pragma once

// Runs js/kyber_peer.mjs under node and exchanges one JSON line per request with it.

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>

namespace velmor::signal::test {

class NodePeer {
 public:
  // Throws std::runtime_error when node cannot be started.
  NodePeer(const std::string& node, const std::string& script);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Sends the request and returns the answer; throws std::runtime_error on an error answer or when
  // the peer has gone.
  nlohmann::json call(const nlohmann::json& request);

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

}  // namespace velmor::signal::test
