/* The processor count of decoding_threads.h on a POSIX system. */
#define _GNU_SOURCE /* sched_getaffinity */
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include "decoding_threads.h"

int tarvelion_processors(void) {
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
