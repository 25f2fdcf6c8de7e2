/*
 * Carries out the program's system work through POSIX calls: console bytes, directory and file
 * queries, staging an executable, and running it to its end. Operations that can fail return an
 * Error, which is empty on success and otherwise holds the system's text for the error code or a
 * description of how the child ended. Results come back through pointer parameters. Staging
 * depends on order: the directory is made first, the file is written and closed before it is run,
 * and the file is removed before its directory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform.h"

extern char** environ;

namespace tarvelion::platform {
namespace {

// Takes the code as an argument so that a caller can save errno before a cleanup call overwrites
// it.
Error errnoError(int code) { return failure(std::strerror(code)); }

// Writes all of `bytes` to `fd`, resuming after interruptions and short writes.
bool writeAll(int fd, std::string_view bytes) {
  // If write takes 4 of 10 bytes, the view shrinks to the remaining 6 and the loop goes on. Empty
  // input succeeds without a call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lowerFirst(std::string text) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// unique_ptr skips its deleter for a null pointer, so closedir never sees a failed opendir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  // A copy would destroy the same file actions twice.
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

void writeOut(std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); }

void skipInputLine() {
  char c = 0;
  for (;;) {
    // One byte at a time, so that nothing after the newline is consumed. End of input or an error
    // also ends the wait.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Error currentDirectory(std::string* path) {
  // With a null buffer getcwd allocates one that fits the path, and it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return errnoError(errno);
  *path = cwd.get();
  return {};
}

Error listDirectory(const std::string& dir, std::vector<std::string>* names) {
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return errnoError(errno);
  for (;;) {
    // readdir returns null both at the end and on error. Clearing errno before each call is what
    // tells them apart.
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
  // lstat does not follow symbolic links, so a link reports its own size and not its target's.
  if (::lstat(path.c_str(), &st) != 0) return errnoError(errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

bool isAbsent(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent. A dangling link, or a path that can't be examined, is reported
  // as not absent.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // Keeps the root from doubling its slash: "/" and "a" give "/a".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error makePrivateDirectory(const std::string& parent, std::string* path) {
  std::string pattern = joinPath(parent, "tarvelion-XXXXXX");
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates the
  // directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return errnoError(errno);
  *path = pattern;
  return {};
}

Error writeNewExecutable(const std::string& path, std::string_view bytes) {
  // O_EXCL makes the call fail if the name already exists, even as a link, so no existing file is
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return errnoError(errno);
  // The umask cuts down the mode given to open: 077 would leave 0700. fchmod sets exactly 0755.
  bool ok = ::fchmod(fd, 0755) == 0 && writeAll(fd, bytes);
  // Saved here because close may change errno. A close error is reported only if everything before
  // it succeeded.
  int code = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok) return errnoError(code);
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// rmdir removes only an empty directory, so the files inside must go first.
void removeDirectory(const std::string& path) { ::rmdir(path.c_str()); }

Error runProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv borrows the strings' storage, so program and args must stay unchanged until the spawn.
  // posix_spawn does not write to them.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The child gets the null device on its standard streams and no other descriptor of ours.
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Actions run in the order added: standard output must already be the null device when standard
  // error is copied from it.
  posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);

  pid_t pid = 0;
  int code = ::posix_spawn(&pid, program.c_str(), &spawn.actions, nullptr, argv.data(), environ);
  // posix_spawn returns its error code and need not set errno.
  if (code != 0) return errnoError(code);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errnoError(errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return failure("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return failure("signal: " + lowerFirst(::strsignal(WTERMSIG(status))));
  return failure("exit status " + std::to_string(status));
}

}  // namespace tarvelion::platform
