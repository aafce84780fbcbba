// Writes a small demo installer: the stub followed by a package with one
// record of every kind, so that `make demo` shows a whole run.
#include "package/package.h"
#include "platform/platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Content is written out for a PKG_FILE only, but its size goes into every entry's record, so an
// entry of another kind has to leave content empty or its record would announce bytes that never
// follow.
struct DemoEntry {
    unsigned kind;
    const char *name;
    std::string content;
};

int fail(const char *path, const char *what)
{
    fprintf(stderr, "make-demo-package: %s: %s\n", path, what);
    return 1;
}

std::string text_lines(const char *line, int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += std::string(line) + " " + std::to_string(i + 1) + "\r\n";
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make-demo-package STUB OUTPUT\n");
        return 2;
    }
    const char *stub_path = argv[1], *output_path = argv[2];
    std::vector<DemoEntry> entries = {
        {PKG_KEEP, "", ""},
        {PKG_DIR, "TEXTS", ""},
        {PKG_FILE, "WELCOME.TXT", text_lines("Welcome to the demo board, line", 400)},
        {PKG_DIR, ".", ""},
        {PKG_FILE, "CONFIG.DAT", std::string(8192, '\0')},
        {PKG_TOUCH, "CALLERS.LOG", ""},
        {PKG_REPLACE, "", ""},
        {PKG_DIR, ".", ""},
        {PKG_DELETE, "OLD.EXE", ""},
        {PKG_FILE, "VEMO.EXE", text_lines("demo program image", 20000)},
        {PKG_EXEC, "echo Welcome!", ""},
    };

    // Opened before the output, which is truncated on opening: a stub that cannot be opened leaves
    // an older output untouched.
    int stub = file_open(stub_path, FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
    if (stub < 0)
        return fail(stub_path, strerror(errno));
    int output = file_open(output_path, FILE_ACCESS_WRITE | FILE_ACCESS_CREATE | FILE_ACCESS_TRUNCATE | FILE_ACCESS_BINARY,
                           FILE_PERMISSION_READ_WRITE);
    if (output < 0)
        return fail(output_path, strerror(errno));
    static char buffer[65536];
    int64_t got, stub_length = 0;
    // Only the got bytes of a round are written and counted: the last read usually falls short of
    // the buffer, as with a stub of 70000 bytes, where 4464 are left after a full one.
    while ((got = file_read(stub, buffer, sizeof buffer)) > 0) {
        if (write_content(output, buffer, got) != 0)
            return fail(output_path, strerror(errno));
        stub_length += got;
    }
    // The loop ends on 0 at the end of the stub and below 0 on a failed read; only the second is
    // an error.
    if (got < 0)
        return fail(stub_path, strerror(errno));
    file_close(stub);
    for (const DemoEntry &entry : entries) {
        PackageRecord record;
        make_record(&record, entry.kind, entry.name, 0x1C28, 0x1440, (uint32_t)entry.content.size());
        if (write_record(output, &record) != 0 ||
            (entry.kind == PKG_FILE && write_content(output, entry.content.data(), (int64_t)entry.content.size()) != 0))
            return fail(output_path, strerror(errno));
    }
    // The stub's length is also the offset at which the first record starts. The close counts as
    // part of the writing, since a system may report a failed write only then.
    if (write_trailer(output, (uint32_t)stub_length) != 0 || file_close(output) != 0)
        return fail(output_path, strerror(errno));
    chmod(output_path, 0755);
    return 0;
}
