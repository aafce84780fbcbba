// What the shared sources need of a C library, for a program with no
// library under it: the string and memory functions, a heap in the
// program's segment, a small formatter, 64-bit division (which the
// compiler's own library has only as 32-bit protected-mode code) and the
// one-threaded atomics a 386 lacks. Each is the plain loop.
#include "platform/dos/dos.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

extern "C" {

// Set when a call fails and never cleared in this file, so it tells something only after a call
// has reported failure.
int errno;

// The copy must run upwards from the first byte: memmove passes its overlapping ranges here when
// `to` lies at or below `from`.
void *memcpy(void *to, const void *from, size_t count)
{
    unsigned char *t = (unsigned char *)to;
    const unsigned char *f = (const unsigned char *)from;
    while (count--)
        *t++ = *f++;
    return to;
}

void *memmove(void *to, const void *from, size_t count)
{
    unsigned char *t = (unsigned char *)to;
    const unsigned char *f = (const unsigned char *)from;
    if (t <= f)
        return memcpy(to, from, count);
    // Here `to` lies above `from`, so the copy runs from the last byte down. Upwards, moving "abc"
    // one byte higher would overwrite the b before it was read and leave "aaaa".
    while (count--)
        t[count] = f[count];
    return to;
}

void *memset(void *to, int byte, size_t count)
{
    unsigned char *t = (unsigned char *)to;
    while (count--)
        *t++ = (unsigned char)byte;
    return to;
}

// Bytes compare as unsigned, so 0x80 sorts above 0x7F.
int memcmp(const void *a, const void *b, size_t count)
{
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (; count; count--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

size_t strlen(const char *text)
{
    size_t length = 0;
    while (text[length])
        length++;
    return length;
}

size_t strnlen(const char *text, size_t most)
{
    size_t length = 0;
    while (length < most && text[length])
        length++;
    return length;
}

// Stops at the first difference or at a NUL that both strings share, so no byte behind the end is
// read even when count is larger.
int strncmp(const char *a, const char *b, size_t count)
{
    for (; count; count--, a++, b++)
        if (*a != *b || !*a)
            return (unsigned char)*a - (unsigned char)*b;
    return 0;
}

int strcmp(const char *a, const char *b)
{
    // The largest size_t serves as no limit; the closing NUL ends the comparison.
    return strncmp(a, b, (size_t)-1);
}

// Changes only A to Z, so 'A' (65) becomes 'a' (97). Bytes above 127 stay as they are, and
// accented letters keep their case.
static int letter_lower(int byte)
{
    return byte >= 'A' && byte <= 'Z' ? byte + 32 : byte;
}

int strncasecmp(const char *a, const char *b, size_t count)
{
    for (; count; count--, a++, b++) {
        int x = letter_lower((unsigned char)*a), y = letter_lower((unsigned char)*b);
        // Once x equals y, a zero x means that both strings have ended.
        if (x != y || !x)
            return x - y;
    }
    return 0;
}

char *strcpy(char *to, const char *from)
{
    // The extra byte is the closing NUL.
    return (char *)memcpy(to, from, strlen(from) + 1);
}

char *strchr(const char *text, int byte)
{
    for (;; text++) {
        // This test comes before the one for the end, so that a search for byte 0 finds the
        // closing NUL instead of returning null.
        if (*text == (char)byte)
            return (char *)text;
        if (!*text)
            return 0;
    }
}

char *strrchr(const char *text, int byte)
{
    const char *found = 0;
    for (;; text++) {
        if (*text == (char)byte)
            found = text;
        if (!*text)
            return (char *)found;
    }
}

size_t strcspn(const char *text, const char *set)
{
    size_t length = 0;
    while (text[length] && !strchr(set, text[length]))
        length++;
    return length;
}

char *strpbrk(const char *text, const char *set)
{
    // With no byte of the set in the text, this lands on the closing NUL, which the next line
    // turns into null.
    text += strcspn(text, set);
    return *text ? (char *)text : 0;
}

char *strstr(const char *text, const char *part)
{
    size_t length = strlen(part);
    for (; *text; text++)
        if (!strncmp(text, part, length))
            return (char *)text;
    // An empty part is found at the start of any text, even an empty one, which the loop never
    // enters.
    return length ? 0 : (char *)text;
}

char *strerror(int number)
{
    switch (number) {
    case ENOENT: return (char *)"No such file or directory";
    case EIO: return (char *)"I/O error";
    case EBADF: return (char *)"Bad file descriptor";
    case ENOMEM: return (char *)"Out of memory";
    case EACCES: return (char *)"Permission denied";
    case EEXIST: return (char *)"File exists";
    case ENOTDIR: return (char *)"Not a directory";
    case EISDIR: return (char *)"Is a directory";
    case EINVAL: return (char *)"Invalid argument";
    case EMFILE: return (char *)"No file handle left";
    case ENOSPC: return (char *)"No space left on device";
    case EROFS: return (char *)"Write-protected disk";
    case ENODEV: return (char *)"Drive not ready";
    case ENAMETOOLONG: return (char *)"Filename too long";
    case EFBIG: return (char *)"File of 2 GiB or more";
    }
    // Numbers without a case of their own, such as EINTR and ELOOP, end here.
    return (char *)"DOS error";
}

// The heap: from the end of the program's data up to the stack's reserve.
// A block is freed for reuse only when it is the last one handed out; the
// stub asks for a handful of blocks in a run.
extern char _end[];
// HEAP_ALIGN is also the size of the header before each block, which holds the block's rounded
// size in four bytes. Changing it moves the header that free looks for.
enum { STACK_RESERVE = 8192, HEAP_ALIGN = 4 };
// The offset of the first free byte; 0 until the first malloc sets it from _end.
static uintptr_t heap_top = 0;

// With heap_top at 0x4000, a request for 10 bytes is rounded to 12, its header goes to 0x4000, the
// caller gets 0x4004 and heap_top becomes 0x4010.
void *malloc(size_t size)
{
    if (!heap_top)
        heap_top = ((uintptr_t)_end + HEAP_ALIGN - 1) & ~(uintptr_t)(HEAP_ALIGN - 1);
    size = (size + HEAP_ALIGN - 1) & ~(size_t)(HEAP_ALIGN - 1);
    // The stack grows down from the top of this same segment, so blocks must end below 0x10000 -
    // 8192 = 57344. With heap_top at 53248, 4096 bytes are left, header included, and the largest
    // block is 4092.
    if (size > 0xFFF0u || 0x10000u - STACK_RESERVE - heap_top < size + HEAP_ALIGN) {
        errno = ENOMEM;
        return 0;
    }
    *(uint32_t *)heap_top = (uint32_t)size;
    void *block = (void *)(heap_top + HEAP_ALIGN);
    heap_top += size + HEAP_ALIGN;
    return block;
}

void *calloc(size_t count, size_t size)
{
    // Dividing first keeps the product from wrapping: 0x10000 times 0x10000 is 0 in 32 bits and
    // would pass malloc's own check.
    if (size && count > 0xFFF0u / size) {
        errno = ENOMEM;
        return 0;
    }
    void *block = malloc(count * size);
    // Clearing is needed because the start code zeroes memory only up to _end, and a reused block
    // keeps its old bytes.
    if (block)
        memset(block, 0, count * size);
    return block;
}

void free(void *pointer)
{
    if (!pointer)
        return;
    uintptr_t header = (uintptr_t)pointer - HEAP_ALIGN;
    // The block is the last one when its end meets heap_top. Any other block stays taken, even
    // after the blocks above it are freed.
    if (header + HEAP_ALIGN + *(uint32_t *)header == heap_top)
        heap_top = header;
}

// Ends the program with status 255 directly, without program_exit, so output still held in its
// block is not written. The loop keeps the promise not to return.
void abort(void)
{
    DosRegisters registers;
    dos_registers_clear(&registers);
    registers.ax = 0x4CFF;
    dos_call(&registers);
    for (;;) {
    }
}

// The formatter of the console and the status line: %s, %d, %c and %%,
// with '-', a width and a precision.
int vsnprintf(char *text, size_t size, const char *format, va_list arguments)
{
    // Counts the characters of the whole result, stored or not. With size 5, "abcdef" is stored as
    // "abcd" and a NUL, and the return value is 6.
    size_t length = 0;
    auto put = [&](char byte) {
        if (length + 1 < size)
            text[length] = byte;
        length++;
    };
    for (; *format; format++) {
        if (*format != '%') {
            put(*format);
            continue;
        }
        format++;
        bool left = false;
        if (*format == '-') {
            left = true;
            format++;
        }
        int width = 0, precision = -1;
        // A leading 0 is just a digit of the width: %02d pads with blanks, not zeros.
        while (*format >= '0' && *format <= '9')
            width = width * 10 + *format++ - '0';
        if (*format == '.') {
            precision = 0;
            for (format++; *format >= '0' && *format <= '9'; format++)
                precision = precision * 10 + *format - '0';
        }
        // Room for the longest number, -2147483648, which has 11 characters.
        char digits[12];
        const char *item = digits;
        int item_length;
        if (*format == 's') {
            item = va_arg(arguments, const char *);
            // A precision bounds the reading too, so %.8s may be given eight bytes without a NUL.
            // For %d it is read but has no effect.
            item_length = (int)strnlen(item, precision < 0 ? (size_t)-1 : (size_t)precision);
        } else if (*format == 'd') {
            long value = va_arg(arguments, int);
            // Negating as unsigned also works for the lowest int, whose positive value does not
            // fit an int.
            unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
            int at = sizeof digits;
            // Digits come out lowest first, so they fill the buffer from its end. The test at the
            // bottom lets 0 print one digit.
            do {
                digits[--at] = (char)('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude);
            if (value < 0)
                digits[--at] = '-';
            item = digits + at;
            item_length = (int)sizeof digits - at;
        } else if (*format == 'c') {
            digits[0] = (char)va_arg(arguments, int);
            item_length = 1;
        } else {
            digits[0] = '%';
            item_length = 1;
            // The format ended right behind the %; leaving now keeps the loop from stepping past
            // its NUL.
            if (!*format)
                break;
        }
        if (!left)
            for (int i = item_length; i < width; i++)
                put(' ');
        for (int i = 0; i < item_length; i++)
            put(item[i]);
        if (left)
            for (int i = item_length; i < width; i++)
                put(' ');
    }
    if (size)
        text[length < size ? length : size - 1] = 0;
    return (int)length;
}

// 64-bit division, bit by bit.
uint64_t __udivmoddi4(uint64_t dividend, uint64_t divisor, uint64_t *remainder)
{
    uint64_t quotient = 0, rest = 0;
    // Long division in base 2: each turn brings down one bit of the dividend. For 7 / 2, the last
    // three turns make rest 1, 3 and 3; the two 3s each give up 2, which leaves quotient 3 and
    // rest 1.
    for (int bit = 63; bit >= 0; bit--) {
        rest = (rest << 1) | ((dividend >> bit) & 1);
        if (rest >= divisor) {
            rest -= divisor;
            quotient |= (uint64_t)1 << bit;
        }
    }
    if (remainder)
        *remainder = rest;
    return quotient;
}

uint64_t __udivdi3(uint64_t a, uint64_t b)
{
    return __udivmoddi4(a, b, 0);
}

uint64_t __umoddi3(uint64_t a, uint64_t b)
{
    uint64_t rest;
    __udivmoddi4(a, b, &rest);
    return rest;
}

// Divides the magnitudes and then sets the sign, so the result rounds toward zero: -7 / 2 gives
// -3. Subtracting from 0 as unsigned avoids overflow for the lowest value.
int64_t __divdi3(int64_t a, int64_t b)
{
    uint64_t q = __udivmoddi4(a < 0 ? 0 - (uint64_t)a : (uint64_t)a, b < 0 ? 0 - (uint64_t)b : (uint64_t)b, 0);
    return (a < 0) != (b < 0) ? (int64_t)(0 - q) : (int64_t)q;
}

int64_t __moddi3(int64_t a, int64_t b)
{
    uint64_t rest;
    __udivmoddi4(a < 0 ? 0 - (uint64_t)a : (uint64_t)a, b < 0 ? 0 - (uint64_t)b : (uint64_t)b, &rest);
    // The remainder takes the dividend's sign, to match __divdi3: -7 % 2 is -1, since -3 * 2 - 1
    // is -7.
    return a < 0 ? (int64_t)(0 - rest) : (int64_t)rest;
}

// The run is one thread on DOS, so an 8-byte atomic is a plain access.
uint64_t __atomic_load_8(const volatile void *at, int)
{
    return *(const volatile uint64_t *)at;
}

void __atomic_store_8(volatile void *at, uint64_t value, int)
{
    *(volatile uint64_t *)at = value;
}

// Returns the value from before the addition.
uint64_t __atomic_fetch_add_8(volatile void *at, uint64_t value, int)
{
    uint64_t old = *(volatile uint64_t *)at;
    *(volatile uint64_t *)at = old + value;
    return old;
}

uint64_t __atomic_exchange_8(volatile void *at, uint64_t value, int)
{
    uint64_t old = *(volatile uint64_t *)at;
    *(volatile uint64_t *)at = value;
    return old;
}

// On a mismatch, `expected` receives the value found, so a caller's retry loop can go on without
// another load.
bool __atomic_compare_exchange_8(volatile void *at, void *expected, uint64_t wanted, bool, int, int)
{
    if (*(volatile uint64_t *)at == *(uint64_t *)expected) {
        *(volatile uint64_t *)at = wanted;
        return true;
    }
    *(uint64_t *)expected = *(volatile uint64_t *)at;
    return false;
}

}
