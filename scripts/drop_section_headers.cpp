// A step of the build: drops the section headers of a static ELF
// executable, with the section names and the compilers' notes behind its
// last loaded byte. The system loads a program by its program headers
// alone, so the stub runs as before, some 1.2 KiB shorter, and its image
// ends with its last segment.
// Usage: drop-section-headers FILE (rewritten in place). Exits 0, or 1 with
// a message when FILE is not a 64-bit little-endian ELF file.
#include <stdint.h>
#include <stdio.h>

#include <vector>

static uint64_t read_le(const unsigned char *bytes, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: drop-section-headers FILE\n");
        return 1;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> file;
    int c;
    while ((c = getc(in)) != EOF)
        file.push_back((unsigned char)c);
    fclose(in);
    if (file.size() < 64 || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F' ||
        file[4] != 2 || file[5] != 1) {
        fprintf(stderr, "%s: not a 64-bit little-endian ELF file\n", argv[1]);
        return 1;
    }
    uint64_t table = read_le(&file[32], 8), entry_size = read_le(&file[54], 2), count = read_le(&file[56], 2);
    uint64_t end = table + count * entry_size;
    if (entry_size < 56 || end > file.size()) {
        fprintf(stderr, "%s: its program headers run past its end\n", argv[1]);
        return 1;
    }
    // Every segment's bytes in the file, loaded or not, stay.
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char *header = &file[table + i * entry_size];
        uint64_t segment_end = read_le(header + 8, 8) + read_le(header + 32, 8);
        if (segment_end > end)
            end = segment_end;
    }
    if (end > file.size()) {
        fprintf(stderr, "%s: a segment runs past its end\n", argv[1]);
        return 1;
    }
    // No section table: its offset, entry size, count and names' index.
    for (int at = 40; at < 48; at++)
        file[at] = 0;
    for (int at = 58; at < 64; at++)
        file[at] = 0;
    FILE *out = fopen(argv[1], "wb");
    if (!out || fwrite(file.data(), 1, end, out) != end || fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
