// Running the built sorix binary as a child process for end-to-end tests:
// its standard output and error go to files in a temporary directory, its
// environment is exactly what the test gives (so the runner's own
// HP_SENSOR_KEY or SORIX_SIM_* never leak in), and each child is a
// simulated machine of its own (SORIX_SIM_MACHINE in its directory) unless
// the test names one: tests that run at once never share a capture lock.
#ifndef SORIX_TESTS_CHILD_H_
#define SORIX_TESTS_CHILD_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sorix::e2e {

// A fresh directory, removed with its content.
class tempDir {
 public:
  tempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "sorix-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  std::string path(std::string_view name) const {
    return (std::filesystem::path(path_) / name).string();
  }
  // Writes `content` to `name` and gives its path.
  std::string write(std::string_view name, std::string_view content) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// The whole content of a file; nullopt when it cannot be read.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `cond` until it holds; false if it still does not after a generous
// while (a broken program fails the test instead of hanging it).
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct exitStatus {
  bool exited = false;  // ended by exit; else by a signal or still running
  int code = -1;
  int signal = 0;
  bool timedOut = false;  // killed by the runner after the wait limit
};

inline std::string describe(const exitStatus& s) {
  if (s.timedOut) return "timed out";
  if (s.exited) return "exit " + std::to_string(s.code);
  return "signal " + std::to_string(s.signal);
}

struct childOptions {
  std::vector<std::string> args = {};  // after argv[0]
  std::vector<std::string> env = {};   // NAME=value: the whole environment
  std::string argv0 = SORIX_BINARY;
  // The program run; another than sorix (a tracer, say) is given sorix's
  // path among `args`.
  std::string program = SORIX_BINARY;
  // A limit on the size of files the child writes (RLIMIT_FSIZE), with
  // SIGXFSZ ignored so that a write past it fails with EFBIG the way a full
  // disk fails with ENOSPC, instead of killing the child.
  std::optional<rlim_t> fileSizeLimit = std::nullopt;
};

// One running sorix. The destructor kills and reaps a child still running.
class child {
 public:
  explicit child(childOptions opts) {
    outPath_ = dir_.path("stdout");
    errPath_ = dir_.path("stderr");
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    const std::string program = opts.program;
    std::vector<std::string> argvStore = {opts.argv0};
    argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv, envp;
    if (std::none_of(opts.env.begin(), opts.env.end(), [](const auto& e) {
          return e.starts_with("SORIX_SIM_MACHINE=");
        })) {
      opts.env.push_back("SORIX_SIM_MACHINE=" + dir_.path("machine"));
    }
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : opts.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out =
        ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err =
        ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

    pid_ = ::fork();
    if (pid_ < 0) status_ = exitStatus{};  // never ran
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      if (opts.fileSizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{*opts.fileSizeLimit, *opts.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
  }
  ~child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  std::string out() const { return readFile(outPath_).value_or(""); }
  std::string err() const { return readFile(errPath_).value_or(""); }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Whether the child has not ended yet (it is reaped when it has).
  bool alive() { return running(); }

  // Waits for the child to end, killing it after a generous limit.
  exitStatus wait() {
    for (int i = 0; i < 6000 && running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = exitStatus{};
      status_->timedOut = true;
    }
    return *status_;
  }

 private:
  bool running() {
    if (status_ || pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    exitStatus s;
    s.exited = WIFEXITED(st);
    s.code = s.exited ? WEXITSTATUS(st) : -1;
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    status_ = s;
    return false;
  }

  tempDir dir_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<exitStatus> status_;
};

struct result {
  exitStatus status;
  std::string out, err;
};

// Runs sorix to its end.
inline result runSorix(childOptions opts) {
  child c(std::move(opts));
  const exitStatus s = c.wait();
  return {s, c.out(), c.err()};
}

}  // namespace sorix::e2e

#endif  // SORIX_TESTS_CHILD_H_
