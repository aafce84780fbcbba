// Text helpers: bounded copies and decimal numbers, so that the installer's
// few fixed texts are put together without the printf family, which would be
// much of a static stub's size.
#include "platform/platform.h"

#include <stdarg.h>
#include <string.h>

void text_copy(char *to, size_t size, const char *from)
{
    if (size == 0)
        return;
    to[0] = '\0';
    text_append(to, size, from);
}

void text_append(char *to, size_t size, const char *from)
{
    size_t length = strnlen(to, size);
    while (*from && length + 1 < size)
        to[length++] = *from++;
    if (length < size)
        to[length] = '\0';
}

void text_join(char *to, size_t size, ...)
{
    va_list pieces;
    va_start(pieces, size);
    text_copy(to, size, "");
    for (const char *piece; (piece = va_arg(pieces, const char *)) != nullptr;)
        text_append(to, size, piece);
    va_end(pieces);
}

int text_decimal(int64_t value, char *text)
{
    // Digits of the magnitude, taken unsigned so that the most negative
    // value has one too.
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    char digits[20];
    int count = 0;
#if UINTPTR_MAX > UINT32_MAX
    do {
        digits[count++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
#else
    // A 32-bit machine divides 64 bits only by a library routine: the
    // magnitude goes in 16-bit pieces, from the top, each divided with the
    // rest of the one before in front of it.
    uint16_t pieces[4];
    for (int i = 0; i < 4; i++)
        pieces[i] = (uint16_t)(magnitude >> (48 - 16 * i));
    bool more;
    do {
        uint32_t rest = 0;
        more = false;
        for (uint16_t &piece : pieces) {
            uint32_t part = rest << 16 | piece;
            piece = (uint16_t)(part / 10);
            rest = part % 10;
            more |= piece != 0;
        }
        digits[count++] = (char)('0' + rest);
    } while (more);
#endif
    int length = 0;
    if (value < 0)
        text[length++] = '-';
    while (count > 0)
        text[length++] = digits[--count];
    text[length] = '\0';
    return length;
}

int stream_print(int stream, const char *text)
{
    return stream_write(stream, text, strlen(text));
}
