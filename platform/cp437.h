// Code page 437 to UTF-8, shared by standard output and the terminal mirror.
#ifndef VEMO_CP437_H
#define VEMO_CP437_H

// The UTF-8 text of the glyph that a DOS screen shows for the byte.
const char *cp437_glyph(unsigned char byte);

// A printable ASCII character that looks like the byte's glyph.
char cp437_lookalike(unsigned char byte);

#endif
