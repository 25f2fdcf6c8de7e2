// The two glibc calls of the linked-in C++ runtime that patcher/linux/older_glibc.c makes of
// older ones: the frame lookup agrees with glibc's own, and what rests on it and on the
// random draw still works.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <set>
#include <stdexcept>

extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result);
extern "C" int __real__dl_find_object(void* address, dl_find_object* result);

namespace {

[[gnu::noinline]] int throwThrough(int depth) {
  if (depth == 0) throw std::runtime_error("thrown");
  return throwThrough(depth - 1) + 1;
}

// Addresses in three objects (this program, glibc, the dynamic linker) and in none.
TEST(OlderGlibc, FindsTheObjectAsGlibcDoes) {
  int onStack = 0;
  struct Case {
    const char* what;
    void* address;
  } cases[] = {
      {"a function of this program", reinterpret_cast<void*>(&throwThrough)},
      {"glibc's getrandom", dlsym(RTLD_DEFAULT, "getrandom")},
      {"the dynamic linker's _dl_find_object", dlsym(RTLD_DEFAULT, "_dl_find_object")},
      {"the stack", &onStack},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.address, nullptr) << c.what;
    dl_find_object ours{}, glibcs{};
    int found = __wrap__dl_find_object(c.address, &ours);
    ASSERT_EQ(found, __real__dl_find_object(c.address, &glibcs)) << c.what;
    if (found != 0) continue;
    EXPECT_EQ(ours.dlfo_eh_frame, glibcs.dlfo_eh_frame) << c.what;
    EXPECT_NE(ours.dlfo_eh_frame, nullptr) << c.what;
    auto at = reinterpret_cast<uintptr_t>(c.address);
    EXPECT_LE(reinterpret_cast<uintptr_t>(ours.dlfo_map_start), at) << c.what;
    EXPECT_GT(reinterpret_cast<uintptr_t>(ours.dlfo_map_end), at) << c.what;
  }
}

TEST(OlderGlibc, AnExceptionIsCaughtThroughOurFrames) {
  EXPECT_THROW(throwThrough(4), std::runtime_error);
}

TEST(OlderGlibc, RandomDeviceOnArc4randomDraws) {
  std::random_device device("arc4random");
  std::set<unsigned> seen;
  for (int i = 0; i < 16; ++i) seen.insert(device());
  EXPECT_GT(seen.size(), 8u);
}

}  // namespace
