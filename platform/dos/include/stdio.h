/*
 * Declares the one formatter, vsnprintf, with the types its signature needs.
 */
#ifndef VEMO_DOS_STDIO_H
#define VEMO_DOS_STDIO_H
#include <stdarg.h>
#include <stddef.h>
extern "C" int vsnprintf(char *text, size_t size, const char *format, va_list arguments);
#endif
