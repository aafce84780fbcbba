// The path rules of package names: one normal form, so that two spellings
// of a path are one path, and one test of what may be used at all. The
// install run, its failure report, the dry run, the writing rules and the
// package tool all go through these.
#include "package/package.h"

#include <string.h>

// Where normalize_package_path refuses a path, out is left empty.
static int path_refuse(char *out, int fault)
{
    out[0] = '\0';
    return fault;
}

// Whether text begins with the first length bytes of the lower-case word
// as a disk that folds case would take it: ASCII letters in either case.
static bool begins_folded(const char *text, const char *word, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        char c = text[i] >= 'A' && text[i] <= 'Z' ? (char)(text[i] - 'A' + 'a') : text[i];
        if (c != word[i])
            return false;
    }
    return true;
}

// Whether a level of a path (length bytes) is the staging directory's name
// in any case, trailing dots and blanks dropped, as Windows and FAT drop
// them.
static bool level_is_staging(const char *level, size_t length)
{
    while (length > 0 && (level[length - 1] == '.' || level[length - 1] == ' '))
        length--;
    return length == strlen(PACKAGE_STAGING_DIR) && begins_folded(level, PACKAGE_STAGING_DIR, length);
}

int normalize_package_path(const char *path, char *out)
{
    out[0] = '\0';
    if (path[0] == '\0')
        return PATH_EMPTY;
    if (strlen(path) >= PACKAGE_PATH_SIZE)
        return PATH_TOO_LONG;
    if (path[0] == '\\' || path[0] == '/' || path[1] == ':')
        return PATH_LEAVES;
    size_t length = 0;
    const char *level = path;
    for (;;) {
        size_t n = strcspn(level, "\\/");
        if (n == 2 && level[0] == '.' && level[1] == '.')
            return path_refuse(out, PATH_LEAVES);
        if (level_is_staging(level, n))
            return path_refuse(out, PATH_RESERVED);
        if (n > 0 && !(n == 1 && level[0] == '.')) {
            if (length > 0)
                out[length++] = '/';
            memcpy(out + length, level, n);
            length += n;
        }
        if (level[n] == '\0')
            break;
        level += n + 1;
    }
    if (length == 0)
        out[length++] = '.';
    out[length] = '\0';
    return PATH_USABLE;
}

int check_file_name(const char *name)
{
    if (name[0] == '\0')
        return PATH_EMPTY;
    if (strcmp(name, "..") == 0)
        return PATH_LEAVES;
    if (strpbrk(name, "\\/") || name[1] == ':' || strcmp(name, ".") == 0)
        return PATH_NOT_ONE_LEVEL;
    // A record's file of such a name would be taken for one that the
    // installer is writing (in any case, where the disk folds it), or would
    // be its marker or its lock.
    if (begins_folded(name, PACKAGE_TEMPORARY_PREFIX, strlen(PACKAGE_TEMPORARY_PREFIX)) ||
        level_is_staging(name, strlen(name)))
        return PATH_RESERVED;
#ifdef VEMO_DOS
    // DOS takes a name in either case: the marker's or the lock's (here in
    // lower case, with their NUL), or one of a temporary's shape, would be
    // the stub's own file.
    const char *extension = strchr(name, '.');
    if (begins_folded(name, "~vemo.inc", 10) || begins_folded(name, "~vemo.lck", 10) ||
        (extension && extension[1] == '~'))
        return PATH_RESERVED;
#else
    // (Today these are longer than a record holds.)
    if (strcmp(name, PACKAGE_PROGRESS_MARKER) == 0 || strcmp(name, PACKAGE_LOCK_FILE) == 0)
        return PATH_RESERVED;
#endif
    return PATH_USABLE;
}

int join_target_path(const char *directory, const char *name, char *out)
{
    int fault = normalize_package_path(directory, out);
    if (fault == PATH_USABLE)
        fault = check_file_name(name);
    if (fault != PATH_USABLE) {
        out[0] = '\0';
        return fault;
    }
    size_t length = strcmp(out, ".") == 0 ? 0 : strlen(out);
    if (length > 0)
        out[length++] = '/';
    size_t name_length = strlen(name);
    if (length + name_length >= PACKAGE_PATH_SIZE) {
        out[0] = '\0';
        return PATH_TOO_LONG;
    }
    memcpy(out + length, name, name_length + 1);
    return PATH_USABLE;
}

const char *describe_path_fault(int fault)
{
    switch (fault) {
    case PATH_USABLE:
        return "the path can be used";
    case PATH_EMPTY:
        return "the name is empty";
    case PATH_LEAVES:
        return "the path leaves the installation directory (absolute, a drive letter or a \"..\" level)";
    case PATH_NOT_ONE_LEVEL:
        return "a file name must be a single level, without a separator or a drive letter";
    case PATH_TOO_LONG:
        return "the path is too long";
    case PATH_NO_DIRECTORY:
        return "no directory was named before this file";
    // Where no link can stand (DOS), the fault never arises, and the build
    // keeps no words for it.
    case PATH_FOREIGN_LINK:
        return PLATFORM_SPECIAL_ENTRIES ? "a link on the way belongs to another user, so it is not followed"
                                        : "the path cannot be used";
    case PATH_RESERVED:
        return "the name is kept for the installer's own files";
    default:
        return "the path cannot be used";
    }
}

void fold_package_name(const char *name, char *out)
{
    // The lower-case letters of code page 437 whose capitals it holds too,
    // each with its capital.
    static const unsigned char pairs[][2] = {
        {0x87, 0x80}, {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F},
        {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}, {0xE5, 0xE4}, {0xED, 0xE8},
    };
    size_t length = 0, kept = 0;
    for (const unsigned char *byte = (const unsigned char *)name; *byte && length + 2 < PACKAGE_FOLDED_SIZE; byte++) {
        unsigned char folded = *byte >= 'a' && *byte <= 'z' ? (unsigned char)(*byte - 'a' + 'A') : *byte;
        // The pairs are all above ASCII, where few names go: the walk folds
        // every name it hands to writers.
        if (folded >= 0x80) {
            for (const auto &pair : pairs)
                if (folded == pair[0])
                    folded = pair[1];
            // Sharp s folds to "ss".
            if (folded == 0xE1) {
                out[length++] = 'S';
                folded = 'S';
            }
        }
        out[length++] = (char)folded;
        if (folded != '.' && folded != ' ')
            kept = length;
    }
    out[kept] = '\0';
}
