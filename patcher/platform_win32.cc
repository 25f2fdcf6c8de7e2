#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "command_line.h"
#include "console_chunk.h"
#include "exit_status.h"
#include "interrupt.h"
#include "interrupt_win32.h"
#include "long_path.h"
#include "platform.h"
#include "private_security.h"

namespace tarvelion::platform {
namespace {

// UTF-16 text of the UTF-8 `text`, converted whole so that no character is split.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

struct Freer {
  void operator()(wchar_t* p) const { free(p); }
};

// `path` as the file calls take it: absolute and in its \\?\ form, so that the 260-unit limit
// does not apply whatever the system's long-path policy. A path that cannot be resolved is
// passed on as it is, for the call to report.
std::wstring filePath(const std::string& path) {
  std::wstring wide = widen(path);
  std::unique_ptr<wchar_t, Freer> full(tarvelion_long_path(wide.c_str()));
  if (!full) return wide;
  return full.get();
}

struct LocalFreer {
  void operator()(wchar_t* p) const { LocalFree(p); }
};

// The system's wording of error `code`, without the line end it comes with.
Error systemError(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::unique_ptr<wchar_t, LocalFreer> owned(buffer);
  if (n == 0) return failure("error " + std::to_string(code));
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
  if (text.empty()) return failure("error " + std::to_string(code));
  return failure(narrow(text));
}

Error lastError() { return systemError(GetLastError()); }

struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE h) : value(h) {}
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE && value != nullptr) CloseHandle(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
};

struct FindCloser {
  HANDLE value;
  ~FindCloser() { FindClose(value); }
};

struct AttributeList {
  std::unique_ptr<char[]> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list != nullptr) DeleteProcThreadAttributeList(list);
  }
};

bool writeAll(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(out, bytes.data(), chunk, &n, nullptr) || n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool writeConsole(HANDLE out, std::wstring_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(consoleChunkLength(text, 8192));
    if (!WriteConsoleW(out, text.data(), chunk, &n, nullptr) || n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// The identity of the file open as `file`.
bool handleIdentity(HANDLE file, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  *id = FileId{info.dwVolumeSerialNumber,
               (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return true;
}

// The entry under `path` itself (a link or junction is not followed), open with `access`.
HANDLE openEntry(const std::string& path, DWORD access) {
  return CreateFileW(filePath(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A job that ends every process in it when its last handle closes: when the patcher ends,
// however it ends.
HANDLE makeKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// How long a decoder told to end may take to be gone, so that the cleanup stays bounded.
constexpr DWORD decoderEndLimitMs = 2000;

// The null device, opened so that a child can inherit it.
HANDLE openNullDevice() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

void writeOut(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // A console shows UTF-16 whatever its code page; anything else gets the UTF-8 bytes as they are.
  if (GetConsoleMode(out, &mode)) {
    writeConsole(out, widen(bytes));
  } else {
    writeAll(out, bytes);
  }
}

void skipInputLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  bool console = GetConsoleMode(in, &mode);
  for (;;) {
    DWORD n = 0;
    if (console) {
      wchar_t c = 0;
      if (!ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0 || c == L'\n') return;
    } else {
      char c = 0;
      if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0 || c == '\n') return;
    }
  }
}

void discardPendingInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(in, &mode)) FlushConsoleInputBuffer(in);
}

Error tempDirectory(std::string* path) {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) {
    // No other folder stands in for it: the decoder is never staged beside the player's files.
    // (A TMP past 260 units fails here, as the decoder could not be started from it anyway.)
    DWORD code = n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return systemError(code != ERROR_SUCCESS ? code : ERROR_PATH_NOT_FOUND);
  }
  *path = narrow(std::wstring_view(buffer, n));
  return {};
}

Error currentDirectory(std::string* path) {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return lastError();
  std::wstring buffer(size, L'\0');
  DWORD n = GetCurrentDirectoryW(size, buffer.data());
  if (n == 0 || n >= size) return lastError();
  buffer.resize(n);
  *path = narrow(buffer);
  return {};
}

Error listDirectory(const std::string& dir, std::vector<std::string>* names) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(filePath(joinPath(dir, "*")).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return {};
    return systemError(code);
  }
  FindCloser closer{find};
  for (;;) {
    std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names->push_back(narrow(name));
    if (!FindNextFileW(find, &entry)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) return {};
      return systemError(code);
    }
  }
}

Error entrySize(const std::string& path, std::uint64_t* size) {
  // A link or junction reports its own attributes here; it is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(filePath(path).c_str(), GetFileExInfoStandard, &data))
    return lastError();
  *size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return {};
}

bool isAbsent(const std::string& path) {
  if (GetFileAttributesW(filePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

Error makePrivateDirectory(const std::string& parent, std::string* path) {
  // Only this user may enter it, whatever the rules of the temporary directory around it.
  PrivateSecurity security;
  if (DWORD code = makePrivateSecurity(&security)) return systemError(code);
  for (int attempt = 0;; ++attempt) {
    unsigned char random[8];
    NTSTATUS status =
        BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return failure("no random name: status " + std::to_string(status));
    char name[32];
    std::snprintf(name, sizeof name, "tarvelion-%02x%02x%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3], random[4], random[5]);
    std::string candidate = joinPath(parent, name);
    if (CreateDirectoryW(filePath(candidate).c_str(), &security.attributes)) {
      *path = candidate;
      return {};
    }
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt >= 100) return systemError(code);
  }
}

Error writeNewExecutable(const std::string& path, std::string_view bytes) {
  // CREATE_NEW fails on anything already there, a link included.
  Handle file(CreateFileW(filePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return lastError();
  if (!writeAll(file.value, bytes)) {
    // A write cut short by a file-size limit may leave no error code of its own.
    DWORD code = GetLastError();
    return systemError(code != ERROR_SUCCESS ? code : ERROR_WRITE_FAULT);
  }
  HANDLE h = std::exchange(file.value, INVALID_HANDLE_VALUE);
  if (!CloseHandle(h)) return lastError();
  return {};
}

void removeFile(const std::string& path) { DeleteFileW(filePath(path).c_str()); }

bool fileIdentity(const std::string& path, FileId* id) {
  Handle entry(openEntry(path, FILE_READ_ATTRIBUTES));
  return entry.valid() && handleIdentity(entry.value, id);
}

void removeFileIfSame(const std::string& path, const FileId& id) {
  // The identity is checked on the very handle that deletes the file. A process that has just
  // ended (or a virus scanner) may hold the file open a moment longer: try again, for a second
  // at most.
  Handle entry(openEntry(path, DELETE | FILE_READ_ATTRIBUTES));
  for (int attempt = 0; !entry.valid() && attempt < 50; ++attempt) {
    DWORD code = GetLastError();
    if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) return;
    Sleep(20);
    entry.value = openEntry(path, DELETE | FILE_READ_ATTRIBUTES);
  }
  FileId now;
  if (!entry.valid() || !handleIdentity(entry.value, &now) || now != id) return;
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(entry.value, FileDispositionInfo, &disposition, sizeof disposition);
}

void removeDirectory(const std::string& path) { RemoveDirectoryW(filePath(path).c_str()); }

Error runProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::wstring commandLine = widen(buildCommandLine(words));

  // The child gets the null device on its standard streams and no other handle of ours.
  Handle nul(openNullDevice());
  if (!nul.valid()) return lastError();
  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  AttributeList attributes;
  attributes.storage = std::make_unique<char[]>(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return lastError();
  attributes.list = list;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul.value,
                                 sizeof nul.value, nullptr, nullptr)) {
    return lastError();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.value;
  startup.StartupInfo.hStdOutput = nul.value;
  startup.StartupInfo.hStdError = nul.value;
  startup.lpAttributeList = list;
  // The decoder joins the job before its first instruction runs: it starts suspended. It has no
  // console, so no console event ends it behind our back: it ends when we end it.
  Handle job(makeKillOnCloseJob());
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | DETACHED_PROCESS, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return lastError();
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Where the patcher's own job forbids one inside it, the decoder runs without.
  bool inJob = job.valid() && AssignProcessToJobObject(job.value, process.value);
  ResumeThread(thread.value);

  HANDLE waits[2] = {process.value, interruptEvent()};
  DWORD woken = WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, INFINITE);
  if (woken == WAIT_OBJECT_0 + 1) {
    if (!inJob || !TerminateJobObject(job.value, STATUS_CONTROL_C_EXIT)) {
      TerminateProcess(process.value, STATUS_CONTROL_C_EXIT);
    }
    // Until the handle is signalled the decoder may still hold its output open.
    woken = WaitForSingleObject(process.value, decoderEndLimitMs);
  }
  if (woken != WAIT_OBJECT_0) return lastError();
  // A decoder that ends as an interrupt arrives may have been cut short whatever its status (one
  // that dies by its own Ctrl+C handler may even report 0): its output is not a finished image.
  if (interrupted()) return interruptedEnd();
  DWORD status = 0;
  if (!GetExitCodeProcess(process.value, &status)) return lastError();
  return exitStatusEnd(status);
}

}  // namespace tarvelion::platform
