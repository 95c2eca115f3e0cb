#include "reference_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velmor::signal::interop {
namespace {

constexpr int kReplyTimeoutMs = 120'000;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string toBase64(ByteView bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Bytes fromBase64(const std::string& text) {
  Bytes out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("reference peer sent bad Base64");
  out.resize(len);
  return out;
}

std::string ReferencePeer::missingPrerequisite() {
  const std::string node = VELMOR_NODE_EXECUTABLE;
  if (node.empty() || !exists(node)) return "node was not found (install nodejs; scripts/setup does)";
  if (!exists(VELMOR_SIGNAL_PEER_SCRIPT)) return std::string("driver script missing: ") + VELMOR_SIGNAL_PEER_SCRIPT;
  const std::string pkg = std::string(VELMOR_SIGNAL_PEER_DIR) + "/node_modules/@signalapp/libsignal-client/package.json";
  if (!exists(pkg))
    return "the reference package is not installed: run `npm ci` in " + std::string(VELMOR_SIGNAL_PEER_DIR) +
           " (scripts/setup does)";
  return {};
}

ReferencePeer::ReferencePeer() {
  if (std::string why = missingPrerequisite(); !why.empty()) throw std::runtime_error(why);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, VELMOR_SIGNAL_PEER_DIR);
  std::string node = VELMOR_NODE_EXECUTABLE;
  std::string script = VELMOR_SIGNAL_PEER_SCRIPT;
  char* argv[] = {node.data(), script.data(), nullptr};
  int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("could not start node: ") + std::strerror(rc));
  }
  ::signal(SIGPIPE, SIG_IGN);
}

ReferencePeer::~ReferencePeer() {
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
  if (pid_ > 0) {
    int status = 0;
    // Closing stdin ends the driver; give it a moment, then make sure.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
}

std::string ReferencePeer::readLine() {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{fromChild_, POLLIN, 0};
    int ready = ::poll(&p, 1, kReplyTimeoutMs);
    if (ready == 0) throw std::runtime_error("reference peer did not answer in time");
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char chunk[65536];
    ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("reference peer exited");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json ReferencePeer::call(const std::string& op, nlohmann::json args) {
  args["op"] = op;
  args["id"] = nextId_++;
  std::string line = args.dump() + "\n";
  for (std::size_t off = 0; off < line.size();) {
    ssize_t n = ::write(toChild_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("reference peer closed its input");
    off += static_cast<std::size_t>(n);
  }
  nlohmann::json reply = nlohmann::json::parse(readLine());
  if (reply.value("id", -1) != args["id"].get<int>()) throw std::runtime_error("reference peer answered out of order");
  return reply;
}

nlohmann::json ReferencePeer::must(const std::string& op, nlohmann::json args) {
  nlohmann::json reply = call(op, std::move(args));
  if (!reply.value("ok", false))
    throw std::runtime_error("reference peer refused " + op + ": " + reply.value("message", std::string("?")));
  return reply;
}

}  // namespace velmor::signal::interop
