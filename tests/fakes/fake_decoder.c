/* A stand-in for the decoder that records how it was started and then behaves as told.
 *
 * Environment:
 *   FAKE_DECODER_LOG     file to append the record to: each argument (argv[0] included)
 *                        followed by a NUL byte, then "fds:" and the open descriptors,
 *                        "cwd:" and the working directory, "mode:" and the permission bits
 *                        of this program and of its directory, each ended by a NUL byte
 *   FAKE_DECODER_SLEEP_MS  how long to work before ending
 *   FAKE_DECODER_OUTPUT    when set, write this text to the output file (the last argument)
 *   FAKE_DECODER_EXIT      the exit status (default 0)
 *   FAKE_DECODER_SIGNAL    end by this signal instead
 * It always writes to its standard output and standard error, which must reach nobody. */
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
      fprintf(log, "%s ", entry->d_name);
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

int main(int argc, char** argv) {
  const char* log = getenv("FAKE_DECODER_LOG");
  if (log != NULL) record(log, argc, argv);

  fputs("fake decoder: standard output\n", stdout);
  fputs("fake decoder: standard error\n", stderr);
  fflush(stdout);

  const char* sleepMs = getenv("FAKE_DECODER_SLEEP_MS");
  if (sleepMs != NULL) {
    long ms = atol(sleepMs);
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }

  const char* output = getenv("FAKE_DECODER_OUTPUT");
  if (output != NULL && argc > 1) {
    FILE* out = fopen(argv[argc - 1], "wb");
    if (out != NULL) {
      fputs(output, out);
      fclose(out);
    }
  }

  const char* sig = getenv("FAKE_DECODER_SIGNAL");
  if (sig != NULL) raise(atoi(sig));

  const char* status = getenv("FAKE_DECODER_EXIT");
  return status != NULL ? atoi(status) : 0;
}
