/* What our decoder build asks of a POSIX system: a read-only mapping of the source file, and
 * how many processors this process may decode on. (decoder/system_win32.h is the Windows half.) */
#ifdef __linux__
#include <sched.h>
#endif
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

/* The processors this process may run on: its affinity mask, where the system has one (a
 * process pinned with taskset, or confined by a cgroup's cpuset, sees only its own). */
static int tarvelion_processors(void) {
  long n;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
#endif
  n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 && n < 1024 ? (int)n : 1;
}
