#pragma once
// Starting the real marvolin-infer binary, reading its output, signalling it; laying out the
// tiny fixture models as a Hub cache.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace marvolin::testing {

namespace fs = std::filesystem;

// A temporary models directory in the Hub cache layout, with snapshots linking to fixture dirs.
class HubCache {
 public:
  HubCache() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("marvolin-e2e-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~HubCache() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // repo "org/name" -> models--org--name/{refs/main, snapshots/<commit>/<three files>}
  void add(const std::string& repo, const fs::path& files_from) {
    std::string folder = "models--" + repo;
    for (std::size_t p = folder.find('/'); p != std::string::npos; p = folder.find('/')) folder.replace(p, 1, "--");
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    fs::create_directories(dir_ / folder / "refs");
    fs::create_directories(dir_ / folder / "snapshots" / commit);
    std::ofstream(dir_ / folder / "refs" / "main") << commit;
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
      fs::create_symlink(files_from / f, dir_ / folder / "snapshots" / commit / f);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// A port on 127.0.0.1 that is bound but not listening, for as long as this object lives:
// connecting to it is refused at once, and no other socket can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("bind failed");
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listening socket on 127.0.0.1 that never accepts: connections to it wait for ever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Process {
 public:
  Process(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // The caller decides the Hub settings and the device notice; nothing is inherited for them.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HF_") || v.starts_with("MARVOLIN_EMBEDDER_CPU=")) continue;
      env_s.emplace_back(v);
    }
    env_s.insert(env_s.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The port of the TCP socket the process listens on (it was started with port 0), found
  // through /proc once the listener exists; 0 if the process ends or the timeout passes first.
  int listening_port(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (int port = find_listening_port()) return port;
      if (status_ || std::chrono::steady_clock::now() > deadline) return 0;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        return 0;
      }
      pump(std::chrono::milliseconds(10));
    }
  }

  // Whether one of the process's threads is named `name` now.
  bool has_thread(const std::string& name) const {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream comm(t.path() / "comm");
      std::string n;
      if (std::getline(comm, n) && n == name) return true;
    }
    return false;
  }

  // Reads standard error until it holds `count` complete lines (or the timeout passes).
  std::vector<std::string> stderr_lines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto lines = split(err_);
      if (lines.size() >= count) return lines;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(left)) return lines;
    }
  }

  // Waits for the exit; the raw wait status, or nothing after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pump(std::chrono::milliseconds(20));
    }
    while (pump(std::chrono::milliseconds(0))) {
    }
    return status_;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t p = s.find('\n'); p != std::string::npos; p = s.find('\n', start)) {
      lines.push_back(s.substr(start, p - start));
      start = p + 1;
    }
    return lines;
  }
  // Reads whatever is available within `timeout`; false once both pipes are at their end.
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n <= 0) return n == 0 && (out_open_ || err_open_);
    char buf[4096];
    if (fds[0].revents) {
      ssize_t r = ::read(out_fd_, buf, sizeof buf);
      if (r > 0) out_.append(buf, r); else out_open_ = false;
    }
    if (fds[1].revents) {
      ssize_t r = ::read(err_fd_, buf, sizeof buf);
      if (r > 0) err_.append(buf, r); else err_open_ = false;
    }
    return out_open_ || err_open_;
  }

  // Socket inodes of the process matched against the listening entries of its TCP table.
  int find_listening_port() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(proc + "/fd", ec)) {
      auto target = fs::read_symlink(f.path(), ec);
      const std::string t = ec ? "" : target.string();
      if (t.starts_with("socket:[")) inodes.push_back(t.substr(8, t.size() - 9));
    }
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream in(proc + table);
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (state != "0A") continue;  // LISTEN
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
        return std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
      }
    }
    return 0;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_open_ = true, err_open_ = true;
  std::string out_, err_;
  std::optional<int> status_;
};

constexpr const char* kEmb = "org/tiny-emb";

// No test may reach a real Hub: an endpoint on a closed loopback port fails at once. The port
// stays reserved for the whole test program. `more` are further variables for the process.
inline std::vector<std::string> offline_env(std::vector<std::string> more = {}) {
  static const ClosedPort nowhere;
  more.push_back("HF_ENDPOINT=http://127.0.0.1:" + std::to_string(nowhere.port()));
  more.push_back("HF_HOME=/nonexistent");
  return more;
}

// Servers listen on a port the system picks (no other test can take it between a choice and
// the bind); the test finds it with Process::listening_port().
constexpr const char* kAnyPort = "127.0.0.1:0";

// Arguments serving the tiny embedder alone from `cache` (on 127.0.0.1:port when given).
inline std::vector<std::string> embedder_only(const HubCache& cache, int port = 0) {
  return {"--models-dir", cache.dir().string(), "--embed-model", kEmb, "--no-rerank", "--listen",
          "127.0.0.1:" + std::to_string(port)};
}

// A TCP port on 127.0.0.1 that was free a moment ago, for a listener whose port the test must
// name before the process starts (another process may take it meanwhile: prefer kAnyPort).
inline int free_port() {
  const ClosedPort probe;
  return probe.port();
}

inline bool exited_with(const std::optional<int>& st, int code) {
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == code;
}
inline bool killed_by(const std::optional<int>& st, int sig) { return st && WIFSIGNALED(*st) && WTERMSIG(*st) == sig; }

}  // namespace marvolin::testing
