// Code page 437 to UTF-8, shared by standard output, the terminal mirror and
// the names that a POSIX disk holds.
#ifndef VEMO_CP437_H
#define VEMO_CP437_H

#include <stddef.h>

// The UTF-8 text of the glyph that a DOS screen shows for the byte.
const char *cp437_glyph(unsigned char byte);

// A printable ASCII character that looks like the byte's glyph.
char cp437_lookalike(unsigned char byte);

// Whether text for the user goes out in UTF-8: the locale's character set,
// as the environment names it (the first of LC_ALL, LC_CTYPE and LANG that
// is set), else ASCII look-alikes. Decided once.
bool cp437_utf8(void);

// A name from a package as text for the user, in out (size bytes, always
// ended): printable ASCII as it is, every other byte as its glyph, so that
// no name can steer a terminal. On DOS, which shows code page 437 itself,
// every byte as it is but a control byte, which becomes '?'. Returns out.
char *cp437_render(const char *name, char *out, unsigned long size);

// Text that the system gave (the installer's own path, in UTF-8) as text
// for the user, in out (size bytes, always ended): its characters as they
// are where the locale is UTF-8 (else ASCII as it is, '?' for any other
// character), and every control character (C0, DEL, C1) and byte that is
// no UTF-8 as the glyph of each of its bytes, so that it cannot steer a
// terminal. On DOS, whose paths are code page 437, as cp437_render.
// Returns out.
char *system_text_render(const char *text, char *out, unsigned long size);

// Package text as UTF-8: a name as the disk holds it, with printable ASCII
// as it is and every other byte as its glyph (a control byte too, so 0x01
// is U+263A), the characters that the screen shows; a command (name false)
// the same but for the bytes below 0x80, which keep their meaning. The one
// translation of package text on its way to a POSIX system. Returns the
// length in out (size bytes, ended), or -1 with errno ENAMETOOLONG when it
// does not fit.
int cp437_to_utf8(const char *text, bool name, char *out, size_t size);

// Decodes one UTF-8 character at text (which a NUL ends): its code point
// and length, or a length of 0 when the bytes there are no well-formed
// UTF-8.
int utf8_decode(const unsigned char *text, unsigned *point);

// Puts code page 437 text on standard output (buffered): control bytes keep
// their meaning, every other byte shows as the screen shows it.
void cp437_print(const char *text, int length);

#endif
