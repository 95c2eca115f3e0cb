#pragma once
// Client side of the reference Signal peer (signal_peer.mjs under node): one child process, JSON
// lines both ways, one request answered before the next is sent.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "velmor/signal/bytes.h"

namespace velmor::signal::interop {

std::string toBase64(ByteView bytes);
Bytes fromBase64(const std::string& text);

class ReferencePeer {
 public:
  // Starts node on the driver script. Throws std::runtime_error with a readable reason when node,
  // the script or the installed npm package is missing, or the process does not come up.
  ReferencePeer();
  ~ReferencePeer();
  ReferencePeer(const ReferencePeer&) = delete;
  ReferencePeer& operator=(const ReferencePeer&) = delete;

  // Sends {"op": op, ...args}; returns the whole reply (check reply["ok"]).
  nlohmann::json call(const std::string& op, nlohmann::json args = nlohmann::json::object());
  // As call, but throws std::runtime_error when the reply is not ok.
  nlohmann::json must(const std::string& op, nlohmann::json args = nlohmann::json::object());

  // Where the driver lives; empty reason when everything is in place.
  static std::string missingPrerequisite();

 private:
  std::string readLine();
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  int nextId_ = 1;
};

}  // namespace velmor::signal::interop
