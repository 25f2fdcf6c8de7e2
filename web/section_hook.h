/* Where the decoder's sections come from (web/shims/xdelta3-decode.h calls these; they live in
 * web/decode_entry.c): each time xdelta3 would undo a section's secondary compression, it asks
 * tvw_section_given first. */
#ifndef TARVELION_SECTION_HOOK_H
#define TARVELION_SECTION_HOOK_H

#include <stddef.h>
#include <stdint.h>

/* The section kinds, in the order xdelta3 undoes them. */
enum { TVW_DATA = 0, TVW_INST = 1, TVW_ADDR = 2, TVW_KINDS = 3 };

enum {
  TVW_DECODE_HERE = -1000, /* xdelta3 undoes it here, then tells tvw_section_done */
  TVW_LEAVE = -1001        /* left as it is: the window fails at a later section anyway */
};

/* 0 with the plain section in *bytes and *size; TVW_DECODE_HERE; TVW_LEAVE; or the xdelta3
 * code the section failed with, its words in *msg. */
int tvw_section_given(int kind, const uint8_t **bytes, size_t *size, const char **msg);

/* What xdelta3 made of a section undone here: `ret`, and when it is 0 the plain bytes. */
void tvw_section_done(int kind, int ret, const uint8_t *bytes, size_t size);

#endif
