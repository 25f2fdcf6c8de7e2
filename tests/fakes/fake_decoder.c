/* A stand-in for the decoder that records how it was started and then behaves as told.
 *
 * Environment:
 *   FAKE_DECODER_LOG     file to append the record to: each argument (argv[0] included)
 *                        followed by a NUL byte, then "fds:" and the open descriptors,
 *                        each as "N=what" (the file it is open on, or "pipe:[inode]" and
 *                        the like), "cwd:" and the working directory, "mode:" and the
 *                        permission bits of this program and of its directory, each ended
 *                        by a NUL byte
 *   FAKE_DECODER_PARTIAL   when set, write this text to the output file (the last argument)
 *                          before working, and keep the file open until the end, as a decoder
 *                          cut short mid-decode does
 *   FAKE_DECODER_READY     file to create once that is done (and the log written), holding
 *                          "pid:" and this process's id, and on Linux "sigign:" and "sigblk:"
 *                          with the ignored and blocked signal sets as /proc shows them
 *   FAKE_DECODER_TERM_LOG  when set, SIGTERM does not end it: each one it gets is noted by a
 *                          line in this file (not on Windows)
 *   FAKE_DECODER_TERM_EXIT when set, SIGTERM ends it with this exit status, as a decoder that
 *                          cleans up and exits does (after the note above; not on Windows)
 *   FAKE_DECODER_JOURNAL   file to append "start <pid>" to as it starts and "end <pid>" as it
 *                          ends by itself, each a line, so that runs side by side show their order
 *   FAKE_DECODER_HOLD      work until this file exists, looking every 10 ms: a file never made
 *                          is a decoder that never ends by itself
 *   FAKE_DECODER_SLEEP_MS  how long to work before ending (after the hold, if any)
 *   FAKE_DECODER_OUTPUT    when set, write this text to the output file (the last argument)
 *   FAKE_DECODER_EXIT      the exit status (default 0)
 *   FAKE_DECODER_SIGNAL    end by this signal instead
 *   FAKE_DECODER_SECURITY  (Windows) when set, the record ends with "sd:" and the access rules
 *                        of this program's folder as GetNamedSecurityInfoW reads them back:
 *                        "user=<SID of this process> control=<hex>" and, for each DACL entry,
 *                        " ace=<type>,<flags hex>,<mask hex>,<SID>" (or "error=<code>")
 * It always writes to its standard output and standard error, which must reach nobody.
 * On Windows the arguments are those the C runtime parses from the command line (wmain), and
 * they and the working directory are recorded in UTF-8; instead of "fds:" and "mode:" comes
 * "stdio:", the kinds of the three standard handles. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#define WRITE_BINARY L"wb"
#define APPEND_BINARY L"ab"

/* A malloc'ed UTF-8 copy of `wide`. */
static char* utf8(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
  char* text = malloc(n > 0 ? (size_t)n : 1);
  if (text != NULL && WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, n, NULL, NULL) <= 0) {
    text[0] = '\0';
  }
  return text;
}

static FILE* open_file(const char* name, const wchar_t* mode) {
  int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, NULL, 0);
  wchar_t* wide = malloc(sizeof(wchar_t) * (n > 0 ? (size_t)n : 1));
  if (wide == NULL || MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, n) <= 0) {
    free(wide);
    return NULL;
  }
  FILE* file = _wfopen(wide, mode);
  free(wide);
  return file;
}

static void record_sid(FILE* log, PSID sid) {
  wchar_t* text = NULL;
  char* narrow = ConvertSidToStringSidW(sid, &text) ? utf8(text) : NULL;
  fputs(narrow != NULL ? narrow : "?", log);
  free(narrow);
  LocalFree(text);
}

/* The DACL of the folder holding this program, read back from the system. */
static void record_security(FILE* log) {
  fputs("sd:", log);
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(NULL, self, 32768);
  wchar_t* slash = n > 0 && n < 32768 ? wcsrchr(self, L'\\') : NULL;
  HANDLE token = NULL;
  char user[256];
  DWORD size = 0;
  if (slash == NULL || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, user, sizeof user, &size)) {
    fprintf(log, "error=%lu", GetLastError());
    fputc('\0', log);
    return;
  }
  CloseHandle(token);
  *slash = L'\0';
  PACL dacl = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  DWORD error = GetNamedSecurityInfoW(self, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL,
                                      &dacl, NULL, &descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (error != ERROR_SUCCESS || !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    fprintf(log, "error=%lu", error != ERROR_SUCCESS ? error : GetLastError());
  } else {
    fputs("user=", log);
    record_sid(log, ((TOKEN_USER*)user)->User.Sid);
    fprintf(log, " control=%x", (unsigned)control);
    for (DWORD i = 0; dacl != NULL && i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = NULL;
      if (!GetAce(dacl, i, (void**)&ace)) continue;
      /* The allowed and denied entries share this layout. */
      fprintf(log, " ace=%u,%x,%lx,", (unsigned)ace->Header.AceType, (unsigned)ace->Header.AceFlags,
              (unsigned long)ace->Mask);
      record_sid(log, (PSID)&ace->SidStart);
    }
  }
  LocalFree(descriptor);
  fputc('\0', log);
}

static void record(const char* path, int argc, char** argv) {
  FILE* log = open_file(path, L"ab");
  if (log == NULL) return;
  for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, log);
  wchar_t cwd[4096];
  DWORD n = GetCurrentDirectoryW(4096, cwd);
  char* dir = utf8(n > 0 && n < 4096 ? cwd : L"?");
  fprintf(log, "cwd:%s", dir != NULL ? dir : "?");
  free(dir);
  fputc('\0', log);
  /* The kind of each standard handle: "char" for the null device (or a console), "pipe", "disk". */
  fputs("stdio:", log);
  const DWORD handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    DWORD kind = GetFileType(GetStdHandle(handles[i]));
    fputs(kind == FILE_TYPE_CHAR   ? "char "
          : kind == FILE_TYPE_PIPE ? "pipe "
          : kind == FILE_TYPE_DISK ? "disk "
                                   : "unknown ",
          log);
  }
  fputc('\0', log);
  if (_wgetenv(L"FAKE_DECODER_SECURITY") != NULL) record_security(log);
  fclose(log);
}

static void pause_ms(long ms) { Sleep((DWORD)ms); }

static void describe_self(FILE* out) {
  fprintf(out, "pid:%lu", (unsigned long)GetCurrentProcessId());
}

static void note_term(const char* path, const char* status) {
  (void)path;
  (void)status;
}

static int exists(const char* path) {
  FILE* file = open_file(path, L"rb");
  if (file == NULL) return 0;
  fclose(file);
  return 1;
}

static unsigned long self_id(void) { return (unsigned long)GetCurrentProcessId(); }

#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define WRITE_BINARY "wb"
#define APPEND_BINARY "ab"

static FILE* open_file(const char* name, const char* mode) { return fopen(name, mode); }

static void record(const char* path, int argc, char** argv) {
  FILE* log = fopen(path, "ab");
  if (log == NULL) return;
  for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, log);
  fputs("fds:", log);
  DIR* fds = opendir("/proc/self/fd");
  if (fds != NULL) {
    int own = dirfd(fds);
    struct dirent* entry;
    while ((entry = readdir(fds)) != NULL) {
      if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
      if (atoi(entry->d_name) == fileno(log)) continue;
      /* What the descriptor is: a file's path, or a kind and number such as "pipe:[1234]". */
      char link[300], target[4096];
      snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
      ssize_t n = readlink(link, target, sizeof target - 1);
      target[n > 0 ? n : 0] = '\0';
      fprintf(log, "%s=%s ", entry->d_name, target);
    }
    closedir(fds);
  }
  fputc('\0', log);
  char cwd[4096];
  fprintf(log, "cwd:%s", getcwd(cwd, sizeof cwd) ? cwd : "?");
  fputc('\0', log);
  /* The permissions of the staged file and of the directory holding it. */
  struct stat self, dir;
  char* slash = strrchr(argv[0], '/');
  if (slash != NULL && stat(argv[0], &self) == 0) {
    *slash = '\0';
    if (stat(argv[0], &dir) == 0) {
      fprintf(log, "mode:%o %o", (unsigned)(self.st_mode & 07777), (unsigned)(dir.st_mode & 07777));
    }
    *slash = '/';
  }
  fputc('\0', log);
  fclose(log);
}

static void pause_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  /* Resumed after a signal that did not end the program. */
  while (nanosleep(&pause, &pause) != 0) {
  }
}

static void describe_self(FILE* out) {
  fprintf(out, "pid:%ld", (long)getpid());
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return;
  char line[256];
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "SigIgn:", 7) == 0) fprintf(out, " sigign:%s", strtok(line + 7, " \t\n"));
    if (strncmp(line, "SigBlk:", 7) == 0) fprintf(out, " sigblk:%s", strtok(line + 7, " \t\n"));
  }
  fclose(status);
}

/* Read by the SIGTERM handler; set before it is installed. */
static const char* termLog;
static int termExit = -1;

static void on_term(int sig) {
  (void)sig;
  if (termLog != NULL) {
    int fd = open(termLog, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ssize_t n = write(fd, "SIGTERM\n", 8);
      (void)n;
      close(fd);
    }
  }
  if (termExit >= 0) _exit(termExit);
}

static void note_term(const char* path, const char* status) {
  termLog = path;
  termExit = status != NULL ? atoi(status) : -1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, NULL);
}

static int exists(const char* path) { return access(path, F_OK) == 0; }

static unsigned long self_id(void) { return (unsigned long)getpid(); }
#endif

/* Appends one line to the journal, if there is one. */
static void journal(const char* what) {
  const char* path = getenv("FAKE_DECODER_JOURNAL");
  if (path == NULL) return;
  FILE* out = open_file(path, APPEND_BINARY);
  if (out == NULL) return;
  fprintf(out, "%s %lu\n", what, self_id());
  fclose(out);
}

/* Creates `path` whole, so that whoever waits for it never reads half of it. */
static void announce(const char* path) {
  size_t n = strlen(path);
  char* temporary = malloc(n + 5);
  if (temporary == NULL) return;
  memcpy(temporary, path, n);
  memcpy(temporary + n, ".tmp", 5);
  FILE* out = open_file(temporary, WRITE_BINARY);
  if (out != NULL) {
    describe_self(out);
    fclose(out);
    rename(temporary, path);
  }
  free(temporary);
}

static int run(int argc, char** argv, const char* log) {
  journal("start");
  if (log != NULL) record(log, argc, argv);

  fputs("fake decoder: standard output\n", stdout);
  fputs("fake decoder: standard error\n", stderr);
  fflush(stdout);

  const char* termLogPath = getenv("FAKE_DECODER_TERM_LOG");
  const char* termExitStatus = getenv("FAKE_DECODER_TERM_EXIT");
  if (termLogPath != NULL || termExitStatus != NULL) note_term(termLogPath, termExitStatus);
  FILE* partial = NULL;
  const char* partialText = getenv("FAKE_DECODER_PARTIAL");
  if (partialText != NULL && argc > 1) {
    partial = open_file(argv[argc - 1], WRITE_BINARY);
    if (partial != NULL) {
      fputs(partialText, partial);
      fflush(partial);
    }
  }
  const char* ready = getenv("FAKE_DECODER_READY");
  if (ready != NULL) announce(ready);

  const char* hold = getenv("FAKE_DECODER_HOLD");
  while (hold != NULL && !exists(hold)) pause_ms(10);

  const char* sleepMs = getenv("FAKE_DECODER_SLEEP_MS");
  if (sleepMs != NULL) {
    pause_ms(atol(sleepMs));
  }

  if (partial != NULL) fclose(partial);

  const char* output = getenv("FAKE_DECODER_OUTPUT");
  if (output != NULL && argc > 1) {
    FILE* out = open_file(argv[argc - 1], WRITE_BINARY);
    if (out != NULL) {
      fputs(output, out);
      fclose(out);
    }
  }

  const char* sig = getenv("FAKE_DECODER_SIGNAL");
  if (sig != NULL) raise(atoi(sig));

  journal("end");
  const char* status = getenv("FAKE_DECODER_EXIT");
  return status != NULL ? atoi(status) : 0;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
  char** argv = calloc((size_t)argc + 1, sizeof(char*));
  if (argv == NULL) return 125;
  for (int i = 0; i < argc; ++i) argv[i] = utf8(wargv[i]);
  const wchar_t* log = _wgetenv(L"FAKE_DECODER_LOG");
  return run(argc, argv, log != NULL ? utf8(log) : NULL);
}
#else
int main(int argc, char** argv) { return run(argc, argv, getenv("FAKE_DECODER_LOG")); }
#endif
