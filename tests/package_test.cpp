// The record layout, the tiling check and the path check.
#include "package/package.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

TEST(Record, DecodesLittleEndianFieldsByteByByte)
{
    // A PKG_FILE record "README.TXT", time 0x1440, date 0x1C28, size 30000.
    const unsigned char bytes[PACKAGE_RECORD_SIZE] = {
        0x07, 0x00, 0x00, 0x00, 'R', 'E', 'A', 'D', 'M', 'E', '.', 'T', 'X', 'T',
        0x00, 0x00, 0x00, 0x00, 0x40, 0x14, 0x28, 0x1C, 0x30, 0x75, 0x00, 0x00};
    PackageRecord record;
    decode_record(bytes, &record);
    EXPECT_EQ(record.kind, PKG_FILE);
    EXPECT_STREQ(record.name, "README.TXT");
    EXPECT_EQ(record.time, 0x1440);
    EXPECT_EQ(record.date, 0x1C28);
    EXPECT_EQ(record.size, 30000u);
}

TEST(Record, NameStopsAtFirstNulAndUsesAllThirteenCharacters)
{
    struct Case {
        const char *stored;  // the 14 name bytes
        const char *name;
    } cases[] = {
        {"AB\0DEFGHIJKLM", "AB"},              // remnants of a longer name after the NUL
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},    // 13 characters, NUL in the 14th byte
        {"\0BCDEFGHIJKLM", ""},
    };
    for (const Case &c : cases) {
        unsigned char bytes[PACKAGE_RECORD_SIZE] = {PKG_DIR, 0};
        memcpy(bytes + 4, c.stored, 14);
        PackageRecord record;
        decode_record(bytes, &record);
        EXPECT_STREQ(record.name, c.name);
    }
}

TEST(Record, EncodesWhatItDecodesAndZeroesUnreadFields)
{
    PackageRecord record;
    ASSERT_EQ(make_record(&record, PKG_FILE, "CONFIG.DAT", 0x1C28, 0x1440, 0x01020304), 0);
    unsigned char bytes[PACKAGE_RECORD_SIZE];
    encode_record(&record, bytes);
    const unsigned char expected[PACKAGE_RECORD_SIZE] = {
        0x07, 0x00, 0x00, 0x00, 'C', 'O', 'N', 'F', 'I', 'G', '.', 'D', 'A', 'T',
        0x00, 0x00, 0x00, 0x00, 0x40, 0x14, 0x28, 0x1C, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof bytes));

    // A directory's stamp and size are not read, so they are written as zero.
    ASSERT_EQ(make_record(&record, PKG_DIR, "DOCS", 0x1C28, 0x1440, 99), 0);
    encode_record(&record, bytes);
    for (int i = 18; i < PACKAGE_RECORD_SIZE; i++)
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    ASSERT_EQ(make_record(&record, PKG_KEEP, "IGNORED", 0, 0, 0), 0);
    encode_record(&record, bytes);
    for (int i = 2; i < PACKAGE_RECORD_SIZE; i++)
        EXPECT_EQ(bytes[i], 0) << "byte " << i;

    EXPECT_EQ(make_record(&record, PKG_FILE, "FOURTEEN.CHARS", 0, 0, 0), -1);
}

// Runs the tiling check over the bytes of a whole installer file.
static PackageLayout layout_of(const std::string &installer)
{
    ScratchDir scratch;
    std::string path = scratch.path + "/installer";
    write_file(path, installer);
    int handle = file_open(path.c_str(), FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE);
    PackageLayout layout;
    check_package_layout(handle, &layout);
    file_close(handle);
    return layout;
}

TEST(Layout, TellsIntactFromDamagedPackages)
{
    const std::string stub(100, 'S');
    std::vector<Entry> entries = {keep_entry(), dir_entry("."), file_entry("A.TXT", std::string(40, 'a')),
                                  kind_entry(10), file_entry("EMPTY", "")};
    std::string good = stub + package_bytes(entries, stub.size());
    std::string empty = stub + package_bytes({}, stub.size());
    std::string with_trailer = [](std::string bytes, uint32_t offset) {
        write_le32(reinterpret_cast<unsigned char *>(&bytes[bytes.size() - 4]), offset);
        return bytes;
    }(good, (uint32_t)good.size());
    // Cuts keep the trailer: the download lost bytes from the middle.
    std::string header_cut = good.substr(0, 100 + 26 * 2 + 10) + good.substr(good.size() - 4);
    std::string content_cut = good.substr(0, 100 + 26 * 3 + 20) + good.substr(good.size() - 4);

    struct Case {
        const char *title;
        std::string bytes;
        int fault;
        int64_t records;
    } cases[] = {
        {"intact", good, PACKAGE_INTACT, 5},
        {"empty package", empty, PACKAGE_INTACT, 0},
        {"shorter than a trailer", "MZ!", PACKAGE_NO_TRAILER, 0},
        {"trailer past the end", with_trailer, PACKAGE_OFFSET_PAST_END, 0},
        {"header cut", header_cut, PACKAGE_HEADER_CUT, 2},
        {"content cut", content_cut, PACKAGE_CONTENT_CUT, 2},
    };
    for (const Case &c : cases) {
        PackageLayout layout = layout_of(c.bytes);
        EXPECT_EQ(layout.fault, c.fault) << c.title << ": " << describe_package_fault(layout.fault);
        EXPECT_EQ(layout.records, c.records) << c.title;
    }
    PackageLayout layout = layout_of(good);
    EXPECT_EQ(layout.first_record, 100);
    EXPECT_EQ(layout.content_bytes, 40);
    EXPECT_EQ(layout.length, (int64_t)good.size());
}

TEST(Layout, RefusesAStubWithNothingAppended)
{
    std::string stub = read_file(VEMO_INSTALL_PATH);
    EXPECT_NE(layout_of(stub).fault, PACKAGE_INTACT);
}

TEST(Layout, RefusesEveryTruncationOfAPackage)
{
    const std::string stub(64, 'S');
    std::string good = stub + package_bytes({dir_entry("."), file_entry("A", std::string(30000, 'x')),
                                             touch_entry("B"), file_entry("C", "ccc")},
                                            stub.size());
    for (size_t cut = stub.size(); cut < good.size(); cut += 7) {
        // The trailer goes with the cut, as when a download stops short.
        PackageLayout layout = layout_of(good.substr(0, cut));
        EXPECT_NE(layout.fault, PACKAGE_INTACT) << "cut at " << cut;
    }
}

TEST(PathCheck, RefusesPathsThatLeaveTheCurrentDirectory)
{
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"DOCS", 0},           {".", 0},          {"DOCS\\TEXT", 0},   {"A..B", 0},
        {"...", 0},            {"..", -1},        {"..\\UP", -1},      {"DOCS\\..\\..", -1},
        {"DOCS\\..", -1},      {"\\ROOT", -1},    {"/etc", -1},        {"C:\\DOS", -1},
        {"C:FILE", -1},        {"../UP", -1},     {"DOCS/../X", -1},   {".\\..\\X", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_package_path(c.name), c.result) << c.name;
}
