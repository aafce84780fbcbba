/*
 * Declares the one string comparison that ignores the case of letters.
 */
#ifndef VEMO_DOS_STRINGS_H
#define VEMO_DOS_STRINGS_H
#include <stddef.h>
extern "C" int strncasecmp(const char *a, const char *b, size_t count);
#endif
