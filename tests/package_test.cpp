// The record layout, the tiling check and the path check.
#include "package/package.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

// The format's hash as the library computes it, for pieces checked against
// what the block holds.
#define XXH_INLINE_ALL
#include <xxhash.h>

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

// Runs the tiling check over the bytes of a whole installer, in memory.
static PackageLayout layout_of(const std::string &installer)
{
    static PackageReader reader;
    PackageSource source;
    source_from_memory(&source, installer.data(), (int64_t)installer.size());
    PackageLayout layout;
    check_package_layout(&reader, &source, &layout);
    return layout;
}

TEST(Listing, ALineHoldsEachFieldInItsColumn)
{
    // The stub's --list and vemopkg list both print these lines.
    struct Case {
        const char *what;
        PackageRecord record;
        const char *line;
    } cases[] = {
        {"a file with its stamp", {PKG_FILE, 0, "README.TXT", 0x1440, 0x1C28, 30000},
         "     7      69032  PKG_FILE         30000  1994-01-08T02:34:00  README.TXT"},
        {"the last stamp DOS holds, every field padded", {PKG_TOUCH, 0, "E", 0xBF7D, 0xFF9F, 0},
         "     7      69032  PKG_TOUCH            0  2107-12-31T23:59:58  E"},
        {"the first, zeros", {PKG_TOUCH, 0, "E", 0x0000, 0x0021, 0},
         "     7      69032  PKG_TOUCH            0  1980-01-01T00:00:00  E"},
        {"no stamp, and no blanks behind an empty name", {PKG_KEEP, 0, "", 0, 0, 0},
         "     7      69032  PKG_KEEP             0  -"},
        {"a kind not in use, with a size it does not read", {3, 0, "X", 0x1440, 0x1C28, 12},
         "     7      69032  kind 3              12  -                    X"},
    };
    for (const Case &c : cases) {
        char line[256];
        format_listing_line(7, 69032, &c.record, c.record.name, line, sizeof line);
        EXPECT_STREQ(line, c.line) << c.what;
    }
    PackageLayout layout = {};
    layout.records = 89;
    layout.content_bytes = 2035670;
    layout.first_record = 69032;
    layout.length = 2107020;
    char totals[256];
    format_listing_totals(&layout, totals, sizeof totals);
    EXPECT_STREQ(totals, "89 records of 2314 bytes, 2035670 content bytes; first record at 69032; installer 2107020 bytes");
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
    std::string stub = read_stub();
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

TEST(Layout, EachCutThatKeepsTheTrailerGivesItsOwnFault)
{
    // The download lost everything behind the cut, but the trailer came: a
    // cut at a record boundary still tiles, one inside a header or a content
    // is that record's fault, found at that record.
    const std::string stub(64, 'S');
    std::vector<Entry> entries = {dir_entry("."), file_entry("A", std::string(300, 'a')), touch_entry("B"),
                                  kind_entry(10), file_entry("C", "ccc"), file_entry("EMPTY", "")};
    std::string good = stub + package_bytes(entries, stub.size());
    std::string trailer = good.substr(good.size() - 4);
    std::vector<int64_t> starts;
    int64_t offset = (int64_t)stub.size();
    for (const Entry &e : entries) {
        starts.push_back(offset);
        offset += 26 + (e.kind == PKG_FILE ? (int64_t)e.content.size() : 0);
    }
    for (int64_t cut = (int64_t)stub.size(); cut < (int64_t)good.size() - 4; cut++) {
        size_t record = 0;
        while (record + 1 < starts.size() && starts[record + 1] <= cut)
            record++;
        int64_t into = cut - starts[record];
        int fault = into == 0 ? PACKAGE_INTACT : into < 26 ? PACKAGE_HEADER_CUT : PACKAGE_CONTENT_CUT;
        PackageLayout layout = layout_of(good.substr(0, (size_t)cut) + trailer);
        ASSERT_EQ(layout.fault, fault) << "cut at " << cut << ": " << describe_package_fault(layout.fault);
        EXPECT_EQ(layout.records, (int64_t)record) << "cut at " << cut;
        if (fault != PACKAGE_INTACT) {
            EXPECT_EQ(layout.fault_offset, starts[record]) << "cut at " << cut;
        }
    }
}

TEST(Reader, AFailedReadIsAFaultAtItsRecordNeverTheEnd)
{
    // Enough small records that the headers take several blocks.
    std::vector<Entry> entries = {dir_entry(".")};
    for (int i = 0; i < 3000; i++)
        entries.push_back(file_entry("F" + std::to_string(i), std::string(20, 'x')));
    ScratchDir scratch;
    std::string path = scratch.path + "/installer";
    std::string bytes = write_installer(path, std::string(100, 'S'), entries);
    int handle = file_open(path.c_str(), FILE_ACCESS_READ, FILE_PERMISSION_READ_WRITE);
    static PackageReader reader;
    PackageSource source;
    source_from_file(&source, handle);
    PackageLayout layout;
    file_inject_read_fault(0, 0);
    ASSERT_EQ(check_package_layout(&reader, &source, &layout), 0);
    int64_t reads = file_reads_made();
    ASSERT_GT(reads, 2) << "the trailer and more than one block of headers";
    for (int64_t nth = 1; nth <= reads; nth++) {
        for (int64_t partial : {0, 10}) {
            file_inject_read_fault(nth, partial);
            EXPECT_EQ(check_package_layout(&reader, &source, &layout), -1) << "read " << nth;
            EXPECT_EQ(layout.fault, PACKAGE_READ_FAILED) << "read " << nth;
            EXPECT_EQ(layout.read_errno, EIO) << "read " << nth;
        }
    }
    file_inject_read_fault(0, 0);
    file_close(handle);
}

TEST(PathRules, NormaliseSpellingsAndRefuseWhatLeaves)
{
    struct Case {
        const char *name;
        int fault;
        const char *normal;
    } cases[] = {
        {"DOCS", PATH_USABLE, "DOCS"},          {".", PATH_USABLE, "."},
        {"DOCS\\TEXT", PATH_USABLE, "DOCS/TEXT"}, {".\\DATA\\MSGS", PATH_USABLE, "DATA/MSGS"},
        {"DATA\\\\X\\", PATH_USABLE, "DATA/X"}, {"DATA\\.\\X", PATH_USABLE, "DATA/X"},
        {".\\.", PATH_USABLE, "."},            {"A..B", PATH_USABLE, "A..B"},
        {"...", PATH_USABLE, "..."},            {"", PATH_EMPTY, ""},
        {"..", PATH_LEAVES, ""},                {"..\\UP", PATH_LEAVES, ""},
        {"DOCS\\..\\..", PATH_LEAVES, ""},     {"DOCS\\..", PATH_LEAVES, ""},
        {"\\ROOT", PATH_LEAVES, ""},            {"/etc", PATH_LEAVES, ""},
        {"C:\\DOS", PATH_LEAVES, ""},           {"C:FILE", PATH_LEAVES, ""},
        {"../UP", PATH_LEAVES, ""},             {"DOCS/../X", PATH_LEAVES, ""},
        {".\\..\\X", PATH_LEAVES, ""},
        // Where new directories are built, in any case a disk may fold.
        {".vemo-staging", PATH_RESERVED, ""},
        {"DATA\\.VEMO-Staging\\X", PATH_RESERVED, ""},
        {".vemo-staging2", PATH_USABLE, ".vemo-staging2"},
        {".VEMO-STAGING. .", PATH_RESERVED, ""},
    };
    for (const Case &c : cases) {
        char out[PACKAGE_PATH_SIZE];
        EXPECT_EQ(normalize_package_path(c.name, out), c.fault) << c.name;
        EXPECT_STREQ(out, c.normal) << c.name;
    }

    // A file name is one level, and joins its directory's normal form.
    struct JoinCase {
        const char *directory, *name;
        int fault;
        const char *path;
    } joins[] = {
        {".", "A.TXT", PATH_USABLE, "A.TXT"},
        {".\\DATA\\", "A.TXT", PATH_USABLE, "DATA/A.TXT"},
        {"DATA", "/ABS", PATH_NOT_ONE_LEVEL, ""},
        {"DATA", "\\BS", PATH_NOT_ONE_LEVEL, ""},
        {"DATA", "C:X", PATH_NOT_ONE_LEVEL, ""},
        {"DATA", "SUB\\F", PATH_NOT_ONE_LEVEL, ""},
        {"DATA", ".", PATH_NOT_ONE_LEVEL, ""},
        {"DATA", "..", PATH_LEAVES, ""},
        {"DATA", "", PATH_EMPTY, ""},
        {"DATA", ".vemo-part-X", PATH_RESERVED, ""},
        {"DATA", ".VEMO-Part-X", PATH_RESERVED, ""},
        {"DATA", ".vemo-par", PATH_USABLE, "DATA/.vemo-par"},
        // Longer than a record holds, but the installer's own whatever a record may hold.
        {".", ".vemo-install-incomplete", PATH_RESERVED, ""},
        {".", ".vemo-install-lock", PATH_RESERVED, ""},
        {".", ".Vemo-Staging", PATH_RESERVED, ""},
        {"..\\OUT", "F", PATH_LEAVES, ""},
        {"", "F", PATH_EMPTY, ""},
        {"ABCDEFGH\\IJKL", "ABCDEFGH.IJK", PATH_USABLE, "ABCDEFGH/IJKL/ABCDEFGH.IJK"},
    };
    for (const JoinCase &j : joins) {
        char out[PACKAGE_PATH_SIZE];
        EXPECT_EQ(join_target_path(j.directory, j.name, out), j.fault) << j.directory << " + " << j.name;
        EXPECT_STREQ(out, j.path) << j.directory << " + " << j.name;
    }

    // A refused path is named as the records spell it, one separator between
    // directory and name.
    struct SpellCase {
        const char *directory, *name, *spelled;
    } spells[] = {
        {"D:\\", "EVIL.TXT", "D:\\EVIL.TXT"},
        {"DATA/", "F", "DATA/F"},
        {"C:EVIL", "F", "C:EVIL\\F"},
        {"..", "F", "..\\F"},
        {"\\", "F", "\\F"},
    };
    for (const SpellCase &c : spells) {
        WalkState walk = {true, false, true, {}};
        text_copy(walk.target_directory, sizeof walk.target_directory, c.directory);
        char out[PACKAGE_PATH_SIZE];
        spell_target_path(&walk, c.name, out);
        EXPECT_STREQ(out, c.spelled) << c.directory << " + " << c.name;
    }
}

TEST(PathRules, NamesThatADiskMayTakeForOneFoldAlike)
{
    struct Case {
        const char *a, *b;
        bool alike;
    } cases[] = {
        {"readme.txt", "README.TXT", true},
        {"\x82t\x82.txt", "\x90T\x90.TXT", true},  // e and E with an acute
        {"\x84\x94\x81", "\x8E\x99\x9A", true},   // a, o, u and A, O, U with diaereses
        {"\xE5\xED", "\xE4\xE8", true},             // sigma and phi, small and capital
        {"STRA\xE1" "E", "strasse", true},           // sharp s folds to ss
        {"PAGE. .", "page", true},                    // trailing dots and blanks go
        {"\x82", "E", false},                         // an accent is no case
        {"\x85", "\xB7", false},                      // a with a grave has no capital in code page 437
        {"\xE0", "\xE1", false},                      // alpha is not sharp s
        {"A.B", "AB", false},
        {".A", "A", false},
    };
    for (const Case &c : cases) {
        char a[PACKAGE_FOLDED_SIZE], b[PACKAGE_FOLDED_SIZE];
        fold_package_name(c.a, a);
        fold_package_name(c.b, b);
        EXPECT_EQ(strcmp(a, b) == 0, c.alike) << c.a << " and " << c.b;
    }
    char folded[PACKAGE_FOLDED_SIZE];
    fold_package_name("\xE1\xE1\xE1\xE1\xE1\xE1\xE1\xE1\xE1\xE1\xE1\xE1\xE1", folded);
    EXPECT_EQ(std::string(folded), std::string(26, 'S')) << "the longest name folds whole";
}

TEST(Step, SwitchesModesSetsTheTargetAndSkipsKeepSectionsOfUpdates)
{
    const std::vector<Entry> entries = {dir_entry("A"), keep_entry(), dir_entry("B"), file_entry("F", "f"),
                                        touch_entry("T"), delete_entry("D"), exec_entry("X"), kind_entry(3),
                                        replace_entry(), file_entry("G", "g")};
    struct Case {
        bool update;
        std::vector<int> actions;
        const char *target_at_end;
    } cases[] = {
        {false,
         {ACTION_APPLY_DIR, ACTION_SET_KEEP, ACTION_APPLY_DIR, ACTION_APPLY_FILE, ACTION_APPLY_TOUCH,
          ACTION_APPLY_DELETE, ACTION_APPLY_EXEC, ACTION_PASS_OVER, ACTION_SET_REPLACE, ACTION_APPLY_FILE},
         "B"},
        {true,
         {ACTION_APPLY_DIR, ACTION_SET_KEEP, ACTION_SKIP_DIR, ACTION_SKIP_FILE, ACTION_SKIP_TOUCH,
          ACTION_APPLY_DELETE, ACTION_APPLY_EXEC, ACTION_PASS_OVER, ACTION_SET_REPLACE, ACTION_APPLY_FILE},
         "A"},  // a skipped directory leaves the target where it was
    };
    for (const Case &c : cases) {
        WalkState walk;
        init_walk_state(&walk, c.update);
        std::vector<int> actions;
        for (const Entry &e : entries) {
            PackageRecord record;
            ASSERT_EQ(make_record(&record, e.kind, e.name.c_str(), 0, 0, (uint32_t)e.content.size()), 0);
            actions.push_back(step_record(&walk, &record));
        }
        EXPECT_EQ(actions, c.actions) << (c.update ? "update" : "fresh");
        EXPECT_STREQ(walk.target_directory, c.target_at_end);
        EXPECT_TRUE(walk.replace_mode);
    }
}

TEST(Rules, CompareNormalisedPathsAndNameEveryFault)
{
    struct Case {
        const char *title;
        std::vector<Entry> entries;
        std::vector<int> faults;  // one a record
    } cases[] = {
        {"a child named with a \".\\\" spelling of its parent",
         {dir_entry("DATA"), dir_entry(".\\DATA\\MSGS"), dir_entry("DATA\\MSGS\\OLD")},
         {RULE_KEPT, RULE_KEPT, RULE_KEPT}},
        {"a parent never named", {dir_entry("DATA\\MSGS")}, {RULE_PARENT_NOT_NAMED}},
        {"file names that are not one level",
         {dir_entry("."), file_entry("/ABS", ""), file_entry("\\BS", ""), file_entry("C:X", ""),
          touch_entry("A\\B")},
         {RULE_KEPT, RULE_NAME_NOT_ONE_LEVEL, RULE_NAME_NOT_ONE_LEVEL, RULE_NAME_NOT_ONE_LEVEL,
          RULE_NAME_NOT_ONE_LEVEL}},
        {"names that leave",
         {dir_entry("..\\OUT"), delete_entry("\\ROOT"), dir_entry(".")},
         {RULE_PATH_LEAVES, RULE_PATH_LEAVES, RULE_KEPT}},
        {"a file before any directory, and after a replace",
         {file_entry("A", ""), dir_entry("."), replace_entry(), file_entry("B", "")},
         {RULE_NO_DIRECTORY, RULE_KEPT, RULE_KEPT, RULE_NO_DIRECTORY_AFTER_REPLACE}},
        {"an empty directory name", {dir_entry("")}, {RULE_EMPTY_DIRECTORY}},
    };
    for (const Case &c : cases) {
        RuleState rules;
        init_rule_state(&rules);
        std::vector<int> faults;
        for (const Entry &e : c.entries) {
            PackageRecord record;
            ASSERT_EQ(make_record(&record, e.kind, e.name.c_str(), 0, 0, (uint32_t)e.content.size()), 0);
            faults.push_back(check_record_rules(&rules, &record));
        }
        free_rule_state(&rules);
        EXPECT_EQ(faults, c.faults) << c.title;
    }

    // A CONFIG.DAT reached through any spelling of "." is the update marker.
    RuleState rules;
    init_rule_state(&rules);
    PackageRecord record;
    make_record(&record, PKG_DIR, ".\\.", 0, 0, 0);
    check_record_rules(&rules, &record);
    make_record(&record, PKG_FILE, "CONFIG.DAT", 0, 0, 0);
    EXPECT_EQ(check_record_rules(&rules, &record), RULE_KEPT);
    EXPECT_TRUE(rules.config_laid_down);
    free_rule_state(&rules);
}

// The tiling check and the integrity block over the bytes, in memory.
static int verdict_of(const std::string &installer, PackageLayout *layout)
{
    static PackageReader reader;
    PackageSource source;
    source_from_memory(&source, installer.data(), (int64_t)installer.size());
    if (check_package_layout(&reader, &source, layout) != 0)
        return -1;
    return verify_package_block(&source, layout);
}

// Every changed byte of an installer behind one of the real stubs, the ELF
// one and, where it was built, the Windows one, whose headers tell where its
// image ends.
static void check_every_changed_byte_is_found(const std::string &stub)
{
    PackageSource source;
    source_from_memory(&source, stub.data(), (int64_t)stub.size());
    int64_t image;
    ASSERT_EQ(measure_image_length(&source, &image), 0);
    ASSERT_EQ(image, (int64_t)stub.size()) << "the stub's headers tell where its image ends";

    ScratchDir scratch;
    std::string bytes = write_installer_with_block(scratch.path + "/setup", stub,
                                                   {dir_entry("."), file_entry("A.TXT", pattern_bytes(5000, 1)),
                                                    touch_entry("T"), file_entry("B.TXT", pattern_bytes(300, 2))});
    PackageLayout layout;
    ASSERT_EQ(verdict_of(bytes, &layout), 0) << describe_package_fault(layout.fault);
    EXPECT_TRUE(layout.has_block && layout.block_verified);
    EXPECT_EQ(layout.block_offset, (int64_t)stub.size());

    // Every byte of the block and of the package behind it, and every 97th
    // of the stub: one bit changed is always found.
    for (size_t at = 0; at < bytes.size(); at += at < stub.size() ? 97 : 1) {
        std::string changed = bytes;
        changed[at] = (char)(changed[at] ^ 0x10);
        PackageLayout damaged;
        ASSERT_NE(verdict_of(changed, &damaged), 0) << "byte " << at;
        EXPECT_NE(damaged.fault, PACKAGE_INTACT) << "byte " << at;
    }

    // Without the block the same package is one of the old format.
    std::string plain = stub + package_bytes({dir_entry("."), file_entry("A.TXT", "a")}, stub.size());
    ASSERT_EQ(verdict_of(plain, &layout), 0);
    EXPECT_FALSE(layout.has_block);
    // Bytes between the image and the first record that are no block are
    // damage, not an old package.
    std::string padded = stub + std::string(64, '\0') + package_bytes({dir_entry(".")}, stub.size() + 64);
    EXPECT_NE(verdict_of(padded, &layout), 0);
    EXPECT_EQ(layout.fault, PACKAGE_BLOCK_DAMAGED);
}

TEST(IntegrityBlock, EveryChangedByteIsFoundBehindTheRealStub)
{
    check_every_changed_byte_is_found(read_stub());
}

TEST(IntegrityBlock, EveryChangedByteIsFoundBehindTheWindowsStub)
{
    if (!path_exists(VEMO_INSTALL_EXE_PATH))
        GTEST_SKIP() << "no Windows stub: the mingw-w64 cross compiler is not installed";
    check_every_changed_byte_is_found(read_file(VEMO_INSTALL_EXE_PATH));
}

// The headers of a PE file as a fixture: a DOS header pointing at the PE
// signature at 64, the file header, an optional header (PE32+ or PE32)
// whose directories hold a signature's place, and the section table.
struct PeShape {
    bool wide = true;                                   // PE32+, else PE32
    uint32_t headers_size = 0x200;
    std::vector<std::pair<uint32_t, uint32_t>> sections;  // raw data offset and size
    uint32_t signature_at = 0, signature_size = 0;
    uint32_t symbols_at = 0, symbols = 0, strings_size = 4;
};

static std::string pe_file(const PeShape &shape, size_t length)
{
    // Room for every header and the strings' length, cut to the file's length
    // at the end.
    size_t room = std::max<size_t>(length, 0x400);
    if (shape.symbols_at)
        room = std::max<size_t>(room, shape.symbols_at + 18 * shape.symbols + 4);
    std::string bytes(room, '\0');
    auto put16 = [&](size_t at, uint16_t value) { write_le16((unsigned char *)&bytes[at], value); };
    auto put32 = [&](size_t at, uint32_t value) { write_le32((unsigned char *)&bytes[at], value); };
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put32(0x3C, 64);
    memcpy(&bytes[64], "PE\0\0", 4);
    uint16_t optional_size = shape.wide ? 240 : 224;
    put16(64 + 6, (uint16_t)shape.sections.size());
    put32(64 + 12, shape.symbols_at);
    put32(64 + 16, shape.symbols);
    put16(64 + 20, optional_size);
    size_t optional = 64 + 24, directories = optional + (shape.wide ? 112 : 96);
    put16(optional, shape.wide ? 0x20B : 0x10B);
    put32(optional + 60, shape.headers_size);
    put32(directories - 4, 16);
    put32(directories + 8 * 4, shape.signature_at);
    put32(directories + 8 * 4 + 4, shape.signature_size);
    size_t table = optional + optional_size;
    for (size_t i = 0; i < shape.sections.size(); i++) {
        put32(table + 40 * i + 16, shape.sections[i].second);
        put32(table + 40 * i + 20, shape.sections[i].first);
    }
    if (shape.symbols_at)
        put32(shape.symbols_at + 18 * shape.symbols, shape.strings_size);
    bytes.resize(length);
    return bytes;
}

TEST(ImageLength, APeImageEndsBehindItsFarthestPart)
{
    struct Case {
        const char *title;
        PeShape shape;
        size_t file_length;
        int64_t image_length;  // -1: not a PE image known here
    } cases[] = {
        {"the farthest section, wherever it stands in the table", {true, 0x400, {{0x400, 0x800}, {0x1400, 0x200}, {0xC00, 0x600}}},
         0x3000, 0x1600},
        {"a section with no raw data (zeroed at load) takes no room", {true, 0x400, {{0x400, 0x200}, {0x9000, 0}}}, 0x3000, 0x600},
        {"the headers alone", {true, 0x400, {}}, 0x1000, 0x400},
        {"a signature behind the sections", {true, 0x400, {{0x400, 0x200}}, 0x600, 0x88}, 0x1000, 0x688},
        {"a PE32 image's signature, its directories 16 bytes nearer", {false, 0x400, {{0x400, 0x200}}, 0x600, 0x88}, 0x1000, 0x688},
        {"a symbol table and the strings behind it", {true, 0x400, {{0x400, 0x200}}, 0, 0, 0x600, 10, 0x30}, 0x1000,
         0x600 + 180 + 0x30},
        {"headers cut by the end of the file", {true, 0x400, {{0x400, 0x200}}}, 0x120, -1},
        {"a symbol table past the end of the file", {true, 0x400, {{0x400, 0x200}}, 0, 0, 0x5000, 1}, 0x1000, -1},
    };
    for (const Case &c : cases) {
        std::string bytes = pe_file(c.shape, c.file_length);
        PackageSource source;
        source_from_memory(&source, bytes.data(), (int64_t)bytes.size());
        int64_t length;
        EXPECT_EQ(measure_image_length(&source, &length), 0) << c.title;
        EXPECT_EQ(length, c.image_length) << c.title;
    }
    // An MZ header alone, as a DOS program has, is no image known here.
    std::string dos = pe_file(PeShape{}, 0x400);
    dos[64] = 'N';
    PackageSource source;
    source_from_memory(&source, dos.data(), (int64_t)dos.size());
    int64_t length;
    EXPECT_EQ(measure_image_length(&source, &length), 0);
    EXPECT_EQ(length, -1);
}

// The block holds each piece's XXH3 seeded with its number, whichever loop
// this processor hashes on: a block that other readers of the format would
// refuse passes no check here either. The covered bytes end on a whole
// piece, behind it in a long tail, and in the short and the shortest forms
// of the hash.
TEST(IntegrityBlock, EachPieceHoldsItsXxh3SeededWithItsNumber)
{
    const std::string stub(300, 'S');
    // The covered length less the stub's and a file's header and the trailer.
    const size_t frame = 300 + 2 * PACKAGE_RECORD_SIZE + 4;
    for (size_t tail : {(size_t)0, (size_t)5000, (size_t)241, (size_t)100, (size_t)9}) {
        size_t content = 2 * PACKAGE_PIECE_SIZE + tail - frame;
        ScratchDir scratch;
        std::string bytes = write_installer_with_block(scratch.path + "/setup", stub,
                                                       {dir_entry("."), file_entry("A", pattern_bytes(content, 4))});
        PackageLayout layout;
        ASSERT_EQ(verdict_of(bytes, &layout), 0) << "tail " << tail;
        std::string covered = bytes.substr(0, (size_t)layout.block_offset) +
                              bytes.substr((size_t)(layout.block_offset + layout.block_length));
        ASSERT_EQ(covered.size(), 2 * PACKAGE_PIECE_SIZE + tail);
        ASSERT_EQ(layout.piece_count, tail ? 3 : 2);
        for (int64_t piece = 0; piece < layout.piece_count; piece++) {
            std::string bytes_of_piece = covered.substr((size_t)piece * PACKAGE_PIECE_SIZE, PACKAGE_PIECE_SIZE);
            uint64_t stored = read_le64((const unsigned char *)bytes.data() + layout.block_offset + 40 + 8 * piece);
            EXPECT_EQ(stored, XXH3_64bits_withSeed(bytes_of_piece.data(), bytes_of_piece.size(), (XXH64_hash_t)piece))
                << "tail " << tail << ", piece " << piece;
        }
    }
}

TEST(IntegrityBlock, BehindAStubOfUnknownShapeTheBlockIsFoundByItsEnd)
{
    const std::string stub(300, 'S');
    ScratchDir scratch;
    std::string bytes =
        write_installer_with_block(scratch.path + "/setup", stub, {dir_entry("."), file_entry("A", pattern_bytes(2000, 3))});
    PackageLayout layout;
    ASSERT_EQ(verdict_of(bytes, &layout), 0);
    EXPECT_TRUE(layout.has_block);
    EXPECT_EQ(layout.image_length, -1);
    for (size_t at : {(size_t)0, (size_t)299, bytes.size() - 5, bytes.size() - 1000}) {
        std::string changed = bytes;
        changed[at] = (char)(changed[at] ^ 0x01);
        EXPECT_NE(verdict_of(changed, &layout), 0) << "byte " << at;
    }
}

TEST(Xxh3, TheDosStubsOwnGivesLibxxhashsHashInEveryLengthClass)
{
    // Each length class of the algorithm and its edges, the DOS stub's
    // piece size and a block more, with seeds that set high and low bits.
    const size_t lengths[] = {0,   1,   2,   3,   4,   5,   8,    9,    15,   16,   17,   32,   33,  64,
                              65,  96,  97,  127, 128, 129, 200,  239,  240,  241,  255,  256,  1023,
                              1024, 1025, 2047, 2048, 2049, 5000, 8191, 8192, 9217};
    const uint64_t seeds[] = {0, 1, 12345, 0x8000000000000000u, 0xFFFFFFFFFFFFFFFFu};
    std::string bytes = pattern_bytes(9217, 7);
    for (size_t length : lengths)
        for (uint64_t seed : seeds)
            EXPECT_EQ(hash_xxh3(bytes.data(), length, seed), XXH3_64bits_withSeed(bytes.data(), length, seed))
                << length << " bytes, seed " << seed;
    EXPECT_EQ(hash_xxh3(bytes.data(), 300, 0), XXH3_64bits(bytes.data(), 300));
}
