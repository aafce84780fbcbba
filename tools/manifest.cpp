// The manifest: one record a line, in the order the installer applies them.
// Words are separated by blanks; an exec command is the rest of its line; a
// line whose first word starts with '#' is a comment. Lines are read as bytes,
// NULs included, and one with a control byte other than tab is refused.
// Names are UTF-8 text, and go into records as code page 437.
#include "tools/vemopkg.h"

#include "platform/cp437.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

std::vector<std::string> line_split(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// The text after the first word, without surrounding blanks.
std::string line_rest(const std::string &text)
{
    size_t start = text.find_first_not_of(" \t");
    start = text.find_first_of(" \t", start);
    if (start == std::string::npos)
        return "";
    start = text.find_first_not_of(" \t", start);
    size_t end = text.find_last_not_of(" \t");
    return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

bool words_fit(const std::vector<std::string> &words, size_t least, size_t most, const char *usage,
               std::string *error)
{
    size_t arguments = words.size() - 1;
    if (arguments >= least && arguments <= most)
        return true;
    *error = std::string("expected \"") + usage + "\"";
    return false;
}

// A record's name is NUL-terminated, so a NUL would cut it short, and the
// other control bytes would be read as separators or reach the terminal
// of whoever lists the installer. Tab is a blank.
bool line_carriable(const std::string &text, std::string *error)
{
    for (size_t column = 0; column < text.size(); column++) {
        unsigned char c = (unsigned char)text[column];
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            *error = "the control byte " + escaped_text(std::string(1, (char)c)) + " at column " +
                     std::to_string(column + 1) + ": a manifest line holds no control bytes but tabs";
            return false;
        }
    }
    return true;
}

// The code page 437 byte of each character that it holds: printable ASCII,
// and the glyph of every other byte but NUL.
const std::map<uint32_t, char> &cp437_bytes()
{
    static std::map<uint32_t, char> bytes;
    if (bytes.empty()) {
        for (int byte = 1; byte < 256; byte++) {
            std::string glyph = byte >= 0x20 && byte < 0x7F ? std::string(1, (char)byte) : cp437_glyph((unsigned char)byte);
            uint32_t point;
            decode_utf8(glyph, 0, &point);
            bytes[point] = (char)byte;
        }
    }
    return bytes;
}

// A name word of a line as the record holds it. Returns 0, or -1 with the
// cause in error.
int name_take(const std::string &word, std::string *name, std::string *error)
{
    std::string cause;
    if (utf8_to_cp437(word, name, &cause) == 0)
        return 0;
    *error = "the name \"" + escaped_text(word) + "\": " + cause;
    return -1;
}

}  // namespace

size_t decode_utf8(const std::string &text, size_t at, uint32_t *point)
{
    // The installer's own decoder; the string's NUL ends a cut character.
    unsigned value = 0;
    int length = utf8_decode((const unsigned char *)text.c_str() + at, &value);
    *point = value;
    return length > 0 ? (size_t)length : 0;
}

int utf8_to_cp437(const std::string &text, std::string *out, std::string *error)
{
    out->clear();
    const std::map<uint32_t, char> &bytes = cp437_bytes();
    for (size_t at = 0; at < text.size();) {
        uint32_t point = 0;
        size_t length = decode_utf8(text, at, &point);
        if (length == 0) {
            *error = "it is not UTF-8 text (byte " + std::to_string(at + 1) + ")";
            return -1;
        }
        auto found = bytes.find(point);
        if (found == bytes.end()) {
            char code[16];
            snprintf(code, sizeof code, "U+%04X", (unsigned)point);
            // Named by its number only: U+009B, say, would steer a terminal.
            *error = std::string("the character ") + code + " is not in code page 437, which a record's name is "
                     "written in";
            return -1;
        }
        *out += found->second;
        at += length;
    }
    return 0;
}

int parse_manifest_line(const std::string &text, ManifestEntry *entry, std::string *error)
{
    entry->kind = 0;
    entry->name.clear();
    entry->source.clear();
    entry->stamped = false;
    entry->date = entry->time = 0;
    if (!line_carriable(text, error))
        return -1;
    std::vector<std::string> words = line_split(text);
    if (words.empty() || words[0][0] == '#')
        return 0;
    const std::string &keyword = words[0];
    if (keyword == "keep" || keyword == "replace") {
        if (!words_fit(words, 0, 0, keyword.c_str(), error))
            return -1;
        entry->kind = keyword == "keep" ? PKG_KEEP : PKG_REPLACE;
        return 0;
    }
    if (keyword == "dir") {
        if (words.size() == 1) {
            *error = "the directory name is empty (use \".\" for the current directory)";
            return -1;
        }
        if (!words_fit(words, 1, 1, "dir NAME", error))
            return -1;
        entry->kind = PKG_DIR;
        return name_take(words[1], &entry->name, error);
    }
    if (keyword == "delete") {
        if (!words_fit(words, 1, 1, "delete NAME", error))
            return -1;
        entry->kind = PKG_DELETE;
        return name_take(words[1], &entry->name, error);
    }
    if (keyword == "exec") {
        entry->kind = PKG_EXEC;
        std::string command = line_rest(text);
        if (command.empty()) {
            *error = "expected \"exec COMMAND\"";
            return -1;
        }
        return name_take(command, &entry->name, error);
    }
    size_t stamp_word;
    if (keyword == "file") {
        if (!words_fit(words, 2, 3, "file NAME SOURCE [STAMP]", error))
            return -1;
        entry->kind = PKG_FILE;
        entry->source = words[2];
        stamp_word = 3;
    } else if (keyword == "touch") {
        if (!words_fit(words, 1, 2, "touch NAME [STAMP]", error))
            return -1;
        entry->kind = PKG_TOUCH;
        stamp_word = 2;
    } else {
        *error = "unknown record \"" + keyword + "\" (expected keep, replace, dir, file, touch, delete or exec)";
        return -1;
    }
    if (name_take(words[1], &entry->name, error) != 0)
        return -1;
    if (words.size() > stamp_word) {
        if (parse_stamp(words[stamp_word], &entry->date, &entry->time, error) != 0)
            return -1;
        entry->stamped = true;
    }
    return 0;
}

int parse_manifest(const std::string &path, Manifest *manifest)
{
    manifest->path = path;
    size_t slash = path.rfind('/');
    manifest->directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    manifest->entries.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "vemopkg: %s: cannot read the manifest: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        ManifestEntry entry;
        std::string error;
        if (parse_manifest_line(text, &entry, &error) != 0) {
            fprintf(stderr, "vemopkg: %s:%d: %s\n", path.c_str(), line, error.c_str());
            return -1;
        }
        entry.line = line;
        if (entry.kind != 0)
            manifest->entries.push_back(entry);
    }
    if (in.bad()) {
        fprintf(stderr, "vemopkg: %s: cannot read the manifest: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}
