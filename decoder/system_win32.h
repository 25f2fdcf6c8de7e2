/* What our decoder build asks of Windows: a read-only mapping of the source file.
 * (decoder/system_posix.h is the POSIX half.) */
#include <windows.h>

/* The whole of `file` mapped read-only, if it is a file on disk of `size` bytes; NULL if not.
 * While the view exists, Windows refuses to cut the file short. */
static const uint8_t *tarvelion_map_file(main_file *file, xoff_t size) {
  LARGE_INTEGER actual;
  HANDLE mapping;
  void *view;
  if (size == 0 || size > (xoff_t)SIZE_MAX || GetFileType(file->file) != FILE_TYPE_DISK ||
      !GetFileSizeEx(file->file, &actual) || (xoff_t)actual.QuadPart != size) {
    return NULL;
  }
  mapping = CreateFileMappingW(file->file, NULL, PAGE_READONLY, 0, 0, NULL);
  if (mapping == NULL) {
    return NULL;
  }
  view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  CloseHandle(mapping); /* the view keeps the mapping open */
  return (const uint8_t *)view;
}
