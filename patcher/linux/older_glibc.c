/* The Linux programs run on glibc 2.34 and newer. The C++ and GCC runtimes are linked into the
 * patcher (CMakeLists.txt), and built on a newer glibc they call two of its newer functions:
 * arc4random (2.36), from std::random_device, and _dl_find_object (2.35), with which the
 * unwinder finds the frame tables of the code an exception passes through. The link sends
 * both calls here (-Wl,--wrap), where they are made of older calls: getrandom (2.25) and
 * dl_iterate_phdr (2.2.5), the call the unwinder itself used before _dl_find_object came. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

uint32_t __wrap_arc4random(void);
int __wrap__dl_find_object(void* address, struct dl_find_object* result);

/* As arc4random: four bytes from the kernel's generator, waiting until it is ready; it has no
 * way to report a failure, and a program without randomness must not go on. */
uint32_t __wrap_arc4random(void) {
  uint32_t value;
  unsigned char* at = (unsigned char*)&value;
  size_t left = sizeof value;
  while (left > 0) {
    ssize_t got = getrandom(at, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    at += got;
    left -= (size_t)got;
  }
  return value;
}

struct object_search {
  uintptr_t address;
  struct dl_find_object* result;
};

/* dl_iterate_phdr's callback: stops (returns 1) at the loaded object one of whose segments
 * holds the address, with its mapping and its PT_GNU_EH_FRAME segment in the result. */
static int find_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct object_search* search = data;
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  void* eh_frame = NULL;
  int holds = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    uintptr_t from = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      uintptr_t to = from + segment->p_memsz;
      if (from < start) start = from;
      if (to > end) end = to;
      if (search->address >= from && search->address < to) holds = 1;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (void*)from;
    }
  }
  if (!holds) return 0;
  memset(search->result, 0, sizeof *search->result);
  search->result->dlfo_map_start = (void*)start;
  search->result->dlfo_map_end = (void*)end;
  search->result->dlfo_eh_frame = eh_frame;
  return 1;
}

/* As _dl_find_object: 0 with the object that holds the address, -1 when none does. The
 * unwinder reads the frame tables' address only (dlfo_link_map is left null). */
int __wrap__dl_find_object(void* address, struct dl_find_object* result) {
  struct object_search search = {(uintptr_t)address, result};
  return dl_iterate_phdr(find_object, &search) ? 0 : -1;
}
