// Code page 437 glyphs as UTF-8, for standard output and the terminal, and
// plain ASCII look-alikes for a terminal whose character set is not UTF-8.
#include "platform/cp437.h"

#include "platform/platform.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Each byte's glyph; the control bytes carry the glyphs that a DOS screen
// shows for them (0x00 is shown as a blank). Kept in place rather than
// pointed to: a quarter of the size in the stub.
static const char glyphs[256][4] = {
    " ", "\xE2\x98\xBA", "\xE2\x98\xBB", "\xE2\x99\xA5", "\xE2\x99\xA6", "\xE2\x99\xA3", "\xE2\x99\xA0", "\xE2\x80\xA2",
    "\xE2\x97\x98", "\xE2\x97\x8B", "\xE2\x97\x99", "\xE2\x99\x82", "\xE2\x99\x80", "\xE2\x99\xAA", "\xE2\x99\xAB", "\xE2\x98\xBC",
    "\xE2\x96\xBA", "\xE2\x97\x84", "\xE2\x86\x95", "\xE2\x80\xBC", "\xC2\xB6", "\xC2\xA7", "\xE2\x96\xAC", "\xE2\x86\xA8",
    "\xE2\x86\x91", "\xE2\x86\x93", "\xE2\x86\x92", "\xE2\x86\x90", "\xE2\x88\x9F", "\xE2\x86\x94", "\xE2\x96\xB2", "\xE2\x96\xBC",
    " ", "!", "\"", "#", "$", "%", "&", "'",
    "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7",
    "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G",
    "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W",
    "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g",
    "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w",
    "x", "y", "z", "{", "|", "}", "~", "\xE2\x8C\x82",
    "\xC3\x87", "\xC3\xBC", "\xC3\xA9", "\xC3\xA2", "\xC3\xA4", "\xC3\xA0", "\xC3\xA5", "\xC3\xA7",
    "\xC3\xAA", "\xC3\xAB", "\xC3\xA8", "\xC3\xAF", "\xC3\xAE", "\xC3\xAC", "\xC3\x84", "\xC3\x85",
    "\xC3\x89", "\xC3\xA6", "\xC3\x86", "\xC3\xB4", "\xC3\xB6", "\xC3\xB2", "\xC3\xBB", "\xC3\xB9",
    "\xC3\xBF", "\xC3\x96", "\xC3\x9C", "\xC2\xA2", "\xC2\xA3", "\xC2\xA5", "\xE2\x82\xA7", "\xC6\x92",
    "\xC3\xA1", "\xC3\xAD", "\xC3\xB3", "\xC3\xBA", "\xC3\xB1", "\xC3\x91", "\xC2\xAA", "\xC2\xBA",
    "\xC2\xBF", "\xE2\x8C\x90", "\xC2\xAC", "\xC2\xBD", "\xC2\xBC", "\xC2\xA1", "\xC2\xAB", "\xC2\xBB",
    "\xE2\x96\x91", "\xE2\x96\x92", "\xE2\x96\x93", "\xE2\x94\x82", "\xE2\x94\xA4", "\xE2\x95\xA1", "\xE2\x95\xA2", "\xE2\x95\x96",
    "\xE2\x95\x95", "\xE2\x95\xA3", "\xE2\x95\x91", "\xE2\x95\x97", "\xE2\x95\x9D", "\xE2\x95\x9C", "\xE2\x95\x9B", "\xE2\x94\x90",
    "\xE2\x94\x94", "\xE2\x94\xB4", "\xE2\x94\xAC", "\xE2\x94\x9C", "\xE2\x94\x80", "\xE2\x94\xBC", "\xE2\x95\x9E", "\xE2\x95\x9F",
    "\xE2\x95\x9A", "\xE2\x95\x94", "\xE2\x95\xA9", "\xE2\x95\xA6", "\xE2\x95\xA0", "\xE2\x95\x90", "\xE2\x95\xAC", "\xE2\x95\xA7",
    "\xE2\x95\xA8", "\xE2\x95\xA4", "\xE2\x95\xA5", "\xE2\x95\x99", "\xE2\x95\x98", "\xE2\x95\x92", "\xE2\x95\x93", "\xE2\x95\xAB",
    "\xE2\x95\xAA", "\xE2\x94\x98", "\xE2\x94\x8C", "\xE2\x96\x88", "\xE2\x96\x84", "\xE2\x96\x8C", "\xE2\x96\x90", "\xE2\x96\x80",
    "\xCE\xB1", "\xC3\x9F", "\xCE\x93", "\xCF\x80", "\xCE\xA3", "\xCF\x83", "\xC2\xB5", "\xCF\x84",
    "\xCE\xA6", "\xCE\x98", "\xCE\xA9", "\xCE\xB4", "\xE2\x88\x9E", "\xCF\x86", "\xCE\xB5", "\xE2\x88\xA9",
    "\xE2\x89\xA1", "\xC2\xB1", "\xE2\x89\xA5", "\xE2\x89\xA4", "\xE2\x8C\xA0", "\xE2\x8C\xA1", "\xC3\xB7", "\xE2\x89\x88",
    "\xC2\xB0", "\xE2\x88\x99", "\xC2\xB7", "\xE2\x88\x9A", "\xE2\x81\xBF", "\xC2\xB2", "\xE2\x96\xA0", "\xC2\xA0",
};

// The result points into the static table, so it stays valid for the whole run and nobody frees
// it. Its text is one to three bytes and a NUL, and a byte as index can't leave the 256 entries.
const char *cp437_glyph(unsigned char byte)
{
    return glyphs[byte];
}

// Lines and corners become - | + =, shades '.' and ':', blocks '#', letters
// lose their accents; what has no look-alike becomes '?'.
static const char lookalikes[] =
    " oo****o#o#??***><|!PS-|^v><L-^v"
    " !\"#$%&'()*+,-./0123456789:;<=>?"
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
    "`abcdefghijklmnopqrstuvwxyz{|}~^"
    "CueaaaaceeeiiiAAEaAooouuyOUcLYPf"
    "aiounNao?--24!<>..:|++++++|+++++"
    "++++-++++++++=+++++++++++++#####"
    "aBGpSsutPTOdoose=+><||/=o..vn2# ";

// The table holds eight rows of 32 characters, indexed by the byte itself: 0x80 is index 128, the
// first of the fifth row, and gives 'C'. A row that gained or lost a character would shift every
// look-alike after it.
char cp437_lookalike(unsigned char byte)
{
    return lookalikes[byte];
}

bool cp437_utf8(void)
{
    static int decided = -1;
    if (decided >= 0)
        return decided == 1;
    // Set before the search, so that no variable set, or a locale without a '.', leaves the answer
    // at ASCII.
    decided = 0;
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *name : names) {
        const char *locale = getenv(name);
        if (!locale || !*locale)
            continue;
        const char *codeset = strchr(locale, '.');
        if (codeset) {
            // UTF-8 or UTF8 in any case, up to a modifier (@euro).
            char folded[6] = "";
            // At most five characters are copied, so the sixth byte of folded stays the NUL that
            // its initializer put there.
            for (size_t i = 0; i < 5 && codeset[i + 1] && codeset[i + 1] != '@'; i++) {
                char c = codeset[i + 1];
                folded[i] = c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
            }
            // The full length is compared too, since folded holds only a prefix: "UTF-8X" folds to
            // "utf-8" but is six long, and is refused.
            size_t length = strcspn(codeset + 1, "@");
            decided = length == strlen(folded) && (strcmp(folded, "utf-8") == 0 || strcmp(folded, "utf8") == 0);
        }
        // The first variable with a value settles it, even without a codeset: LC_ALL=C gives ASCII
        // whatever LANG says.
        break;
    }
    return decided == 1;
}

// Writes point only on success. The ending NUL is no continuation byte, so a sequence cut short by
// it fails there and nothing past it is read.
int utf8_decode(const unsigned char *text, unsigned *point)
{
    unsigned char lead = text[0];
    // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms,
    // and 0xF5 and up would pass U+10FFFF; all get length 0.
    int length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
    if (length == 0)
        return 0;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. So E2
    // 98 BA starts with 2, becomes 0x98, then 0x263A.
    unsigned value = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (text[i] & 0x3F);
    }
    // The least value for each length rejects overlong forms, such as E0 80 80, which would
    // otherwise decode to 0. Surrogates are refused as well.
    static const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000))
        return 0;
    *point = value;
    return length;
}

// Text that does not fit is cut without notice, and size must be at least 1, for the NUL.
char *cp437_render(const char *name, char *out, unsigned long size)
{
    bool utf8 = cp437_utf8();
    size_t length = 0;
    for (const unsigned char *byte = (const unsigned char *)name; *byte; byte++) {
        char lookalike[2] = {(char)*byte, 0};
        const char *shown = lookalike;
        if (*byte < 0x20 || *byte >= 0x7F) {
            if (utf8)
                shown = cp437_glyph(*byte);
            else
                lookalike[0] = cp437_lookalike(*byte);
        }
        size_t part = strlen(shown);
        // The >= keeps a byte for the NUL, and stopping before the whole part never splits a
        // glyph: with size 4, "a" and a three-byte glyph give just "a".
        if (length + part >= size)
            break;
        memcpy(out + length, shown, part);
        length += part;
    }
    out[length] = '\0';
    return out;
}

// Unlike cp437_render, this ignores the locale and fails rather than cuts, since a shortened name
// would be another name. After -1, out has no NUL and must not be used as text.
int cp437_to_utf8(const char *text, bool name, char *out, size_t size)
{
    size_t length = 0;
    for (const unsigned char *byte = (const unsigned char *)text; *byte; byte++) {
        char plain[2] = {(char)*byte, 0};
        // A tab in a command stays a tab, while in a name it becomes the glyph U+25CB.
        bool glyph = *byte >= 0x80 || (name && (*byte < 0x20 || *byte == 0x7F));
        const char *character = glyph ? cp437_glyph(*byte) : plain;
        size_t part = strlen(character);
        if (length + part >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(out + length, character, part);
        length += part;
    }
    out[length] = '\0';
    return (int)length;
}

char *system_text_render(const char *text, char *out, unsigned long size)
{
    bool utf8 = cp437_utf8();
    size_t length = 0;
    for (const unsigned char *at = (const unsigned char *)text; *at;) {
        unsigned point = 0;
        int used = utf8_decode(at, &point);
        // C1 controls are tested on the code point, because their encoding is well-formed: C2 85
        // decodes to U+0085 and must still not go out as it is.
        bool plain = used > 0 && point >= 0x20 && point != 0x7F && (point < 0x80 || point >= 0xA0);
        char one[2] = {'?', 0};
        const char *shown = one;
        size_t part = 1;
        // A printable character beyond ASCII in a locale that is not UTF-8 takes neither branch:
        // C3 A9 stays one '?', and both its bytes are consumed.
        if (plain && (point < 0x80 || utf8)) {
            shown = (const char *)at;
            // The character lies inside the source text with no NUL after it, so its length comes
            // from the decoder, not from strlen.
            part = (size_t)used;
        } else if (!plain) {
            // One byte at a time, as a package name's.
            used = 1;
            shown = utf8 ? cp437_glyph(*at) : one;
            // Where shown points to one, this replaces the '?' that it would show.
            one[0] = cp437_lookalike(*at);
            part = strlen(shown);
        }
        if (length + part >= size)
            break;
        memcpy(out + length, shown, part);
        length += part;
        // used is at least 1 here in every case, so the loop always advances.
        at += used;
    }
    out[length] = '\0';
    return out;
}

void cp437_print(const char *text, int length)
{
    bool utf8 = cp437_utf8();
    // Gathered, then written at once: a glyph takes at most three bytes.
    char out[1024];
    size_t used = 0;
    for (int i = 0; i < length; i++) {
        unsigned char byte = (unsigned char)text[i];
        // Room for the longest glyph is checked before each byte, so none is split between two
        // writes.
        if (used + 3 > sizeof out) {
            stream_write(STREAM_OUTPUT, out, used);
            used = 0;
        }
        // The length counts the text, not a NUL, and bytes below 0x80 pass unchanged, so newlines
        // and other controls still act.
        if (byte >= 0x80 && utf8)
            for (const char *glyph = cp437_glyph(byte); *glyph; glyph++)
                out[used++] = *glyph;
        else
            out[used++] = byte < 0x80 ? (char)byte : cp437_lookalike(byte);
    }
    stream_write(STREAM_OUTPUT, out, used);
}
