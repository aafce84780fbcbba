// Writes the seed corpus of the fuzz targets: small installers with records
// of every kind, in both modes, with a stub of a few bytes.
#include "tests/test_support.h"

#include <stdio.h>

#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make-fuzz-seeds DIRECTORY\n");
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
    for (size_t i = 0; i < seeds.size(); i++)
        write_installer(directory + "/seed-" + std::to_string(i), stub, seeds[i]);
    return 0;
}
