// The operating-system services the patcher needs, one implementation per platform
// (platform_posix.cc, platform_win32.cc). Texts and paths are UTF-8 on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelion {

// The result of an operation that can fail: no error, or the platform's own wording of it.
struct Error {
  bool failed = false;
  std::string text;

  explicit operator bool() const { return failed; }
};

inline Error failure(std::string text) { return Error{true, std::move(text)}; }

namespace platform {

// Console. Writes are unbuffered and go to standard output only.
void writeOut(std::string_view bytes);
// Reads and discards standard input up to a line feed, its end, or a read error.
void skipInputLine();
// Discards what was typed ahead on a terminal or console; a pipe or a file is left as it is.
void discardPendingInput();

// File system.
// The temporary directory: TMPDIR (or /tmp), or what GetTempPathW reports. On Windows it may
// have none that can be used (a TMP past 260 units): that is an error, never another folder.
Error tempDirectory(std::string* path);
Error currentDirectory(std::string* path);
// The names in `dir`, without "." and "..", in the order the system gives them.
Error listDirectory(const std::string& dir, std::vector<std::string>* names);
// The size from the entry's own status: a link is described by itself, not followed.
Error entrySize(const std::string& path, std::uint64_t* size);
// True only when the system says nothing exists under `path` (a link counts as something).
bool isAbsent(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);

// A new directory inside `parent` that only the current user can enter.
Error makePrivateDirectory(const std::string& parent, std::string* path);
// Creates `path`, which must not exist yet (not even as a link), as an executable holding `bytes`.
Error writeNewExecutable(const std::string& path, std::string_view bytes);
void removeFile(const std::string& path);
// What tells one file from another: device and inode, or volume serial number and file index.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of the entry under `path` (a link describes itself); false when there is none.
bool fileIdentity(const std::string& path, FileId* id);
// Removes `path` only while it is still the file `id` names.
void removeFileIfSame(const std::string& path, const FileId& id);
void removeDirectory(const std::string& path);

// Runs `program` with `args`, its standard streams on the null device, and waits for its end.
// No error when it exited with status 0. An interrupt ends it (and the wait for it, once it
// has ended), which is then an error whatever its status; it does not outlive the patcher,
// however that ends.
Error runProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
}  // namespace tarvelion
