/* The xdelta3 command-line tool for Windows, with Unicode arguments and file names.
 *
 * Built as it comes, the tool takes its arguments in the ANSI code page and opens and examines
 * files with the ANSI calls, so a path holding a character outside that code page (a Chinese
 * folder on a Western system, say) cannot be opened at all. This file compiles the unmodified
 * source with its path-taking calls redirected: the arguments arrive as UTF-16 (wmain), travel
 * through xdelta3 as UTF-8, and turn back into UTF-16 where a file is opened (CreateFileW) or
 * examined (GetFileAttributesExW), in the absolute "\\?\" form (common/win32/long_path.h), so
 * that a path past 260 UTF-16 units opens whatever the system's long-path policy. Sizes and
 * offsets stay 64-bit (GetFileSizeEx, SetFilePointerEx, selected by XD3_USE_LARGEFILE64). */
#define WIN32_LEAN_AND_MEAN
#define WINVER 0x0600
#define _WIN32_WINNT 0x0600

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include "long_path.h"

/* A malloc'ed UTF-16 copy of `utf8`, or NULL with the last error set. */
static wchar_t* wide_from_utf8(const char* utf8) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, NULL, 0);
  if (n <= 0) return NULL;
  wchar_t* wide = (wchar_t*)malloc(sizeof(wchar_t) * (size_t)n);
  if (wide == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, n);
  return wide;
}

/* A malloc'ed UTF-16 copy of the UTF-8 path `utf8` as the file calls take it (absolute, "\\?\"),
 * or NULL with the last error set. A path that cannot be made absolute is passed on as it is,
 * for the call to report. */
static wchar_t* file_path_from_utf8(const char* utf8) {
  wchar_t* wide = wide_from_utf8(utf8);
  if (wide == NULL) return NULL;
  wchar_t* full = tarvelion_long_path(wide);
  if (full == NULL) return wide;
  free(wide);
  return full;
}

/* A malloc'ed UTF-8 copy of `wide`, or NULL. */
static char* utf8_from_wide(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
  if (n <= 0) return NULL;
  char* utf8 = (char*)malloc((size_t)n);
  if (utf8 != NULL) WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, n, NULL, NULL);
  return utf8;
}

static HANDLE WINAPI xd3_wide_create_file(LPCSTR name, DWORD access, DWORD share,
                                          LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                          DWORD flags, HANDLE template_file) {
  wchar_t* wide = file_path_from_utf8(name);
  if (wide == NULL) return INVALID_HANDLE_VALUE;
  HANDLE file = CreateFileW(wide, access, share, security, disposition, flags, template_file);
  DWORD error = GetLastError();
  free(wide);
  SetLastError(error);
  return file;
}

/* What xdelta3 asks of stat(): whether a regular file exists under `name`. */
static int xd3_wide_stat(const char* name, struct stat* st) {
  wchar_t* wide = file_path_from_utf8(name);
  if (wide == NULL) {
    errno = EINVAL;
    return -1;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  BOOL found = GetFileAttributesExW(wide, GetFileExInfoStandard, &data);
  free(wide);
  if (!found) {
    errno = ENOENT;
    return -1;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? _S_IFDIR : _S_IFREG;
  return 0;
}

#undef CreateFile
#define CreateFile xd3_wide_create_file
#undef stat
#define stat(name, buf) xd3_wide_stat(name, buf)
#define main xd3_main_utf8
#include "xdelta3.c"
#undef main
#undef stat

int wmain(int argc, wchar_t** wargv) {
  char** argv = (char**)calloc((size_t)argc + 1, sizeof(char*));
  if (argv == NULL) return EXIT_FAILURE;
  for (int i = 0; i < argc; ++i) {
    argv[i] = utf8_from_wide(wargv[i]);
    if (argv[i] == NULL) return EXIT_FAILURE;
  }
  return xd3_main_utf8(argc, argv);
}
