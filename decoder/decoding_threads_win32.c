/* The processor count of decoding_threads.h on Windows. */
#include <windows.h>

#include "decoding_threads.h"

int tarvelion_processors(void) {
  DWORD_PTR mine, system;
  int n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system)) {
    for (; mine != 0; mine &= mine - 1) {
      n += 1;
    }
  }
  return n > 0 ? n : 1;
}
