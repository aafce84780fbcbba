// The string functions that the shared sources use, given by the DOS
// layer itself (platform/dos/libc.cpp).
#ifndef VEMO_DOS_STRING_H
#define VEMO_DOS_STRING_H
#include <stddef.h>
extern "C" {
void *memcpy(void *to, const void *from, size_t count);
// The two ranges may overlap here; memcpy makes no allowance for that.
void *memmove(void *to, const void *from, size_t count);
void *memset(void *to, int byte, size_t count);
int memcmp(const void *a, const void *b, size_t count);
size_t strlen(const char *text);
// Reads no byte past `most`, so the text may lack a closing NUL.
size_t strnlen(const char *text, size_t most);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
char *strcpy(char *to, const char *from);
// A byte of 0 finds the closing NUL.
char *strchr(const char *text, int byte);
char *strrchr(const char *text, int byte);
char *strstr(const char *text, const char *part);
char *strpbrk(const char *text, const char *set);
size_t strcspn(const char *text, const char *set);
// Gives fixed text, not to be changed or freed.
char *strerror(int number);
}
#endif
