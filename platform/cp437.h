// Code page 437 to UTF-8, shared by standard output and the terminal mirror.
#ifndef VEMO_CP437_H
#define VEMO_CP437_H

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
// no name can steer a terminal. Returns out.
char *cp437_render(const char *name, char *out, unsigned long size);

// Puts code page 437 text on standard output (buffered): control bytes keep
// their meaning, every other byte shows as the screen shows it.
void cp437_print(const char *text, int length);

#endif
