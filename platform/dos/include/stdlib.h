// The allocator and environment that the shared sources use, given by the
// DOS layer itself (platform/dos/libc.cpp).
#ifndef VEMO_DOS_STDLIB_H
#define VEMO_DOS_STDLIB_H
#include <stddef.h>
extern "C" {
void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *pointer);
char *getenv(const char *name);
void abort(void) __attribute__((noreturn));
}
#endif
