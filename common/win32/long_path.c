#include "long_path.h"

#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int starts_with(const wchar_t* text, const wchar_t* prefix) {
  return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

/* A malloc'ed `prefix` followed by `rest`, or NULL with the last error set. */
static wchar_t* joined(const wchar_t* prefix, const wchar_t* rest) {
  size_t a = wcslen(prefix), b = wcslen(rest);
  wchar_t* result = (wchar_t*)malloc(sizeof(wchar_t) * (a + b + 1));
  if (result == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  memcpy(result, prefix, sizeof(wchar_t) * a);
  memcpy(result + a, rest, sizeof(wchar_t) * (b + 1));
  return result;
}

wchar_t* tarvelion_long_path(const wchar_t* path) {
  /* Already extended: GetFullPathNameW would take it apart, and the system uses it as it is. */
  if (starts_with(path, L"\\\\?\\")) return joined(L"", path);

  SetLastError(ERROR_SUCCESS);
  DWORD size = GetFullPathNameW(path, 0, NULL, NULL);
  if (size == 0) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_NAME); /* "", under Wine */
    return NULL;
  }
  wchar_t* full = (wchar_t*)malloc(sizeof(wchar_t) * size);
  if (full == NULL) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  DWORD n = GetFullPathNameW(path, size, full, NULL);
  if (n == 0 || n >= size) {
    if (n >= size) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    free(full);
    return NULL;
  }

  wchar_t* result;
  if (full[0] != L'\0' && full[1] == L':') {
    result = joined(L"\\\\?\\", full);
  } else if (starts_with(full, L"\\\\") && !starts_with(full, L"\\\\.\\")) {
    result = joined(L"\\\\?\\UNC\\", full + 2); /* \\server\share\... */
  } else {
    result = joined(L"", full); /* a device such as \\.\NUL, which the prefix would not name */
  }
  free(full);
  return result;
}
