#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "exit_status.h"
#include "interrupt.h"
#include "interrupt_posix.h"
#include "platform.h"

extern char** environ;

namespace tarvelion {
namespace platform {
namespace {

Error errnoError(int code) { return failure(std::strerror(code)); }

// Writes all of `bytes` to `fd`, resuming after interruptions and short writes.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Descriptor {
  int value = -1;
  ~Descriptor() {
    if (value >= 0) ::close(value);
  }
};

// The child between fork and execve: async-signal-safe calls only, for the parent has other
// threads. Every signal arrives blocked (see startChild). A failure is written to `report`.
[[noreturn]] void execChild(const char* program, char* const argv[], pid_t parent, int report) {
  // Every signal at its default action, whatever the patcher set, and none blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // Killed with the patcher, even one killed outright, which may have happened already.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // The null device on the standard streams, and no other descriptor of ours.
  int code = 0;
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(out, STDERR_FILENO) < 0) {
    code = errno;
  } else if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    code = errno;
  } else {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, environ);
    code = errno;
  }
  ssize_t n = ::write(report, &code, sizeof code);
  (void)n;
  ::_exit(127);
}

// Starts `program` as a child; its execve's failure, if any, is the error.
Error startChild(const char* program, char* const argv[], pid_t* pid) {
  // A pipe that execve closes: it carries back only a failure. Above the standard streams, which
  // the child replaces.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errnoError(errno);
  Descriptor read{::fcntl(ends[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
  Descriptor write{::fcntl(ends[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
  ::close(ends[0]);
  ::close(ends[1]);
  if (read.value < 0 || write.value < 0) return errnoError(EMFILE);

  // No handler of ours may run in the child before it has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) execChild(program, argv, parent, write.value);
  int forkCode = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (child < 0) return errnoError(forkCode);
  ::close(std::exchange(write.value, -1));

  *pid = child;
  int code = 0;
  ssize_t n = 0;
  while ((n = ::read(read.value, &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == sizeof code) return errnoError(code);
  return {};
}

// Waits for the end of child `pid` and reaps it. Once an interrupt has arrived, the child is
// asked to end (SIGTERM) and, if it has not within 2 seconds, made to (SIGKILL).
Error reapChild(pid_t pid, int* status) {
  using Clock = std::chrono::steady_clock;
  bool asked = false;
  bool forced = false;
  Clock::time_point deadline;
  for (;;) {
    pid_t ended = ::waitpid(pid, status, WNOHANG);
    if (ended == pid) return {};
    if (ended < 0 && errno != EINTR) return errnoError(errno);
    if (!asked && interrupted()) {
      ::kill(pid, SIGTERM);
      asked = true;
      deadline = Clock::now() + std::chrono::seconds(2);
    }
    int timeoutMs = -1;
    if (asked && !forced) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        forced = true;
      } else {
        timeoutMs = static_cast<int>(left);
      }
    }
    waitForSignal(timeoutMs);
  }
}

}  // namespace

void writeOut(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

void skipInputLine() {
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

void discardPendingInput() {
  if (::isatty(STDIN_FILENO)) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

Error tempDirectory(std::string* path) {
  const char* dir = std::getenv("TMPDIR");
  *path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  return {};
}

Error currentDirectory(std::string* path) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return errnoError(errno);
  *path = cwd.get();
  return {};
}

Error listDirectory(const std::string& dir, std::vector<std::string>* names) {
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return errnoError(errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return errnoError(errno);
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
  }
}

Error entrySize(const std::string& path, std::uint64_t* size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errnoError(errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

bool isAbsent(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error makePrivateDirectory(const std::string& parent, std::string* path) {
  std::string pattern = joinPath(parent, "tarvelion-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return errnoError(errno);
  *path = pattern;
  return {};
}

Error writeNewExecutable(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return errnoError(errno);
  bool ok = ::fchmod(fd, 0755) == 0 && writeAll(fd, bytes);
  int code = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok) return errnoError(code);
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

bool fileIdentity(const std::string& path, FileId* id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  *id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

void removeFileIfSame(const std::string& path, const FileId& id) {
  FileId now;
  if (fileIdentity(path, &now) && now == id) removeFile(path);
}

void removeDirectory(const std::string& path) { ::rmdir(path.c_str()); }

Error runProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  Error started = startChild(program.c_str(), argv.data(), &pid);
  int status = 0;
  // A child whose execve failed has ended already; it is reaped all the same.
  Error reaped = pid > 0 ? reapChild(pid, &status) : Error{};
  if (started) return started;
  if (reaped) return reaped;
  // A decoder that ends as an interrupt arrives may have been cut short whatever its status:
  // its output is not a finished image.
  if (interrupted()) return interruptedEnd();
  if (WIFEXITED(status)) return exitStatusEnd(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return signalEnd(::strsignal(WTERMSIG(status)));
  return exitStatusEnd(status);
}

}  // namespace platform
}  // namespace tarvelion
