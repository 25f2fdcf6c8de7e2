/* xdelta3's secondary compression as our build compiles it: with the check that Debian's build
 * of xdelta3 makes and xdelta3 as it comes leaves out.
 *
 * Debian builds xdelta3 with REGRESSION_TEST=1, which compiles in the program's self-tests and
 * the "test" command, and one thing a decode meets: the djw and fgk decoders refuse a section
 * whose last byte has padding bits set after the last code ("secondary decoder garbage").
 * Without it, ours would accept some patches that Debian's refuses, and name the fault of
 * others in other words. So this takes the check alone: xdelta3's own xd3_test_clean_bits,
 * compiled as REGRESSION_TEST=1 compiles it, and its two callers in xdelta3-djw.h and
 * xdelta3-fgk.h (IF_REGRESSION, used nowhere else), which xdelta3.c includes right after this.
 * The rest of REGRESSION_TEST stays off: no self-test code in the program we ship. */
#undef REGRESSION_TEST
#define REGRESSION_TEST 1
#include_next "xdelta3-second.h"
#undef REGRESSION_TEST
#define REGRESSION_TEST 0

#undef IF_REGRESSION
#define IF_REGRESSION(x) x
