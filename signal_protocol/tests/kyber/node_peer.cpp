#include "node_peer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor::signal::test {

NodePeer::NodePeer(const std::string& node, const std::string& script) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that died must show as an error, not kill the test
  int in[2], out[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(node.c_str(), node.c_str(), script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

NodePeer::~NodePeer() {
  if (toChild_ >= 0) close(toChild_);  // end of input ends the script
  if (fromChild_ >= 0) close(fromChild_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

nlohmann::json NodePeer::call(const nlohmann::json& request) {
  const std::string line = request.dump() + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(toChild_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the node peer is not running");
    written += static_cast<std::size_t>(n);
  }
  std::size_t newline;
  while ((newline = pending_.find('\n')) == std::string::npos) {
    char buf[65536];
    const ssize_t n = read(fromChild_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the node peer closed its output (see its messages above)");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  nlohmann::json answer = nlohmann::json::parse(pending_.substr(0, newline));
  pending_.erase(0, newline + 1);
  if (answer.contains("error")) throw std::runtime_error("node peer: " + answer["error"].get<std::string>());
  return answer;
}

}  // namespace velmor::signal::test
