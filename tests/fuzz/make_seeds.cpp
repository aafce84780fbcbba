// Writes the seed corpus of the fuzz targets: small installers with records
// of every kind, in both modes, with a stub of a few bytes; and, given the
// sample product, its records with every content cut to a few bytes, so the
// fuzzer starts from the real structure at a size it can mutate quickly.
// Each is written with an integrity block and without one.
#include "platform/platform.h"
#include "tests/test_support.h"

#include <stdio.h>

#include <vector>

enum { SAMPLE_CONTENT_MAX = 24 };

// The sample installer's records, with their contents cut short.
static std::vector<Entry> shrink_installer(const char *path)
{
    std::vector<Entry> entries;
    int handle = file_open(path, FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE);
    static PackageReader reader;
    PackageSource source;
    source_from_file(&source, handle);
    PackageLayout layout;
    if (handle < 0 || check_package_layout(&reader, &source, &layout) != 0) {
        fprintf(stderr, "make-fuzz-seeds: %s: not an intact installer\n", path);
        exit(1);
    }
    PackageEntry item;
    int fault;
    while (next_package_entry(&reader, &item, &fault) == 1) {
        const PackageRecord &record = item.record;
        Entry entry{record.kind, record.name, "", record.date, record.time, ""};
        int64_t keep = item.content_size < SAMPLE_CONTENT_MAX ? item.content_size : SAMPLE_CONTENT_MAX;
        entry.content.resize((size_t)keep);
        if (keep > 0)
            read_package_content(&reader, item.content_offset, &entry.content[0], keep);
        entries.push_back(entry);
    }
    file_close(handle);
    return entries;
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: make-fuzz-seeds DIRECTORY [SAMPLE_INSTALLER]\n");
        return 2;
    }
    std::string directory = argv[1];
    const std::string stub = "MZ-stub";
    std::vector<std::vector<Entry>> seeds = {
        {},
        {dir_entry("."), file_entry("A.TXT", "hello\r\n")},
        {keep_entry(), dir_entry("DATA"), file_entry("USER.DAT", pattern_bytes(40, 1)), dir_entry("."),
         file_entry("CONFIG.DAT", pattern_bytes(64, 2)), replace_entry(), dir_entry("."),
         file_entry("VEMO.EXE", pattern_bytes(100, 3)), dir_entry("DATA"), dir_entry("DATA\\SUB")},
        {dir_entry("."), touch_entry("LOG"), delete_entry("OLD"), exec_entry("echo hi"), kind_entry(10),
         file_entry("EMPTY", "")},
        {dir_entry(".."), file_entry("UP", "u"), dir_entry("A\\B"), file_entry("F", "f"), delete_entry("\\ROOT")},
        {dir_entry("."), file_entry("CHUNK", pattern_bytes(12574, 4))},
    };
    if (argc == 3)
        seeds.push_back(shrink_installer(argv[2]));
    // Each with an integrity block and without one, and with a signature
    // block of the right shape behind the trailer (its signature is no
    // real one: only vemopkg verify judges it, and nothing fuzzed does).
    const std::string signature = std::string("VEMOSIGN\x01\x00\x01\x00", 12) + "0123456789abcdef" +
                                  std::string(64, '\x5a') + "VEMOSIGN";
    for (size_t i = 0; i < seeds.size(); i++) {
        std::string name = directory + "/seed-" + std::to_string(i);
        write_installer(name, stub, seeds[i]);
        std::string blocked = write_installer_with_block(name + "-block", stub, seeds[i]);
        write_file(name + "-signed", blocked + signature);
    }
    return 0;
}
