/* What our decoder build asks of a POSIX system: a read-only mapping of the source file.
 * (decoder/system_win32.h is the Windows half.) */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* The whole of `file` mapped read-only, if it is a regular file of `size` bytes; NULL if not. */
static const uint8_t *tarvelion_map_file(main_file *file, xoff_t size) {
  struct stat st;
  void *map;
  if (size == 0 || size > (xoff_t)SIZE_MAX || fstat(file->file, &st) != 0 || !S_ISREG(st.st_mode) ||
      (xoff_t)st.st_size != size) {
    return NULL;
  }
  map = mmap(NULL, (size_t)size, PROT_READ, MAP_PRIVATE, file->file, 0);
  return map == MAP_FAILED ? NULL : (const uint8_t *)map;
}
