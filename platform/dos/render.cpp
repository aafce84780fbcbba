// Text for the user on DOS: names and DOS's own paths are code page 437,
// which DOS shows as it is, so they go out as their bytes; only a control
// byte, which the console would act on, becomes '?'.
#include "platform/cp437.h"

#include <stddef.h>

static char *bytes_render(const char *text, char *out, unsigned long size)
{
    size_t length = 0;
    for (const unsigned char *byte = (const unsigned char *)text; *byte && length + 1 < size; byte++)
        out[length++] = *byte < 0x20 ? '?' : (char)*byte;
    out[length] = '\0';
    return out;
}

char *cp437_render(const char *name, char *out, unsigned long size)
{
    return bytes_render(name, out, size);
}

char *system_text_render(const char *text, char *out, unsigned long size)
{
    return bytes_render(text, out, size);
}
