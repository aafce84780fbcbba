// Names in a package are code page 437: the built installer makes them on
// the disk as their UTF-8 characters, and its screen, its failure report,
// its --list, and vemopkg's list and plan show those same characters; files
// that a case-insensitive disk takes for one are laid down in package order
// with writer threads too; vemopkg build and init turn UTF-8 names into
// code page 437.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

ProcessResult run(const std::string &program, const std::vector<std::string> &arguments, const std::string &directory,
                  std::vector<std::string> environment = {})
{
    ProcessOptions options;
    options.directory = directory;
    options.environment = {"LANG=C.UTF-8", "COMSPEC=/bin/sh", "SOURCE_DATE_EPOCH="};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return run_process(program, arguments, options);
}

// The tree below root without the marker of a fresh installation, whose
// lifetime is not what these tests are about.
std::vector<std::string> tree_without_marker(const std::string &root)
{
    std::vector<std::string> tree = list_tree(root);
    tree.erase(std::remove(tree.begin(), tree.end(), ".vemo-install-incomplete"), tree.end());
    return tree;
}

// Each name as the package holds it and as the disk should.
struct Name {
    const char *package, *disk;
};

// e acute, E acute; UTF-8 bytes in a package, which are two code page 437
// letters; control bytes, DEL and 0xFF; A and O with diaereses; sharp s;
// U with diaeresis; o with diaeresis.
const Name FILE_ACUTE = {"\x82T\x90.TXT", "\xC3\xA9T\xC3\x89.TXT"};
const Name FILE_UTF8 = {"\xC3\x89.TXT", "\xE2\x94\x9C\xC3\xAB.TXT"};
const Name FILE_CONTROLS = {"\x01\x1F\x7F\xFF.TXT", "\xE2\x98\xBA\xE2\x96\xBC\xE2\x8C\x82\xC2\xA0.TXT"};
const Name DIR_UMLAUTS = {"\x8E\x99", "\xC3\x84\xC3\x96"};
const Name FILE_SHARP = {"\xE1.DAT", "\xC3\x9F.DAT"};
const Name TOUCH_UMLAUT = {"\x9A.TXT", "\xC3\x9C.TXT"};
const Name DELETED = {"\x94LD.TXT", "\xC3\xB6LD.TXT"};

std::vector<Entry> package()
{
    return {dir_entry("."),
            file_entry(FILE_ACUTE.package, "acute"),
            file_entry(FILE_UTF8.package, "utf8"),
            file_entry(FILE_CONTROLS.package, "controls"),
            delete_entry(DELETED.package),
            // The command names a file as the package does.
            exec_entry("printf \x82>\x90.O"),
            dir_entry(DIR_UMLAUTS.package),
            // Large enough for a writer of its own.
            file_entry(FILE_SHARP.package, pattern_bytes(3 << 20, 7)),
            touch_entry(TOUCH_UMLAUT.package),
            // No parent: a failure, named as the disk would have had it.
            dir_entry("\x90\\SUB")};
}

TEST(Names, AreMadeAsTheirCodePage437CharactersAndShownAsMade)
{
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("VEMO_THREADS=") + threads);
        ScratchDir scratch;
        std::string root = scratch.path;
        // What an earlier run of the product made: the file that the package
        // replaces and the one that it deletes, under their disk names.
        mkdir((root + "/" + DIR_UMLAUTS.disk).c_str(), 0755);
        write_file(root + "/" + DIR_UMLAUTS.disk + "/" + FILE_SHARP.disk, "old");
        write_file(root + "/" + DELETED.disk, "old");
        write_installer(root + "/setup", read_stub(), package());
        chmod((root + "/setup").c_str(), 0755);

        ProcessResult listed = run(root + "/setup", {"--list"}, root);
        EXPECT_EQ(listed.status, 0) << listed.err;
        ProcessResult tool_listed = run(VEMOPKG_PATH, {"list", root + "/setup"}, root);
        ProcessResult json_listed = run(VEMOPKG_PATH, {"list", root + "/setup", "--json"}, root);
        ProcessResult result = run(root + "/setup", {}, root, {std::string("VEMO_THREADS=") + threads});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, "vemo-install: \xC3\x89/SUB: the directory could not be made: No such file or "
                              "directory\n")
            << "the report names the path in the characters that the disk would hold";

        std::string umlauts = std::string(DIR_UMLAUTS.disk) + "/";
        std::vector<std::string> expected = {std::string(FILE_CONTROLS.disk), std::string(FILE_UTF8.disk),
                                             umlauts + TOUCH_UMLAUT.disk, umlauts,
                                             umlauts + FILE_SHARP.disk, "\xC3\x89.O", std::string(FILE_ACUTE.disk),
                                             "setup"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree_without_marker(root), expected) << "every name in UTF-8, no raw code page 437 byte";
        EXPECT_EQ(read_file(root + "/" + FILE_ACUTE.disk), "acute");
        EXPECT_EQ(read_file(root + "/" + umlauts + FILE_SHARP.disk), pattern_bytes(3 << 20, 7))
            << "the file that an earlier run made under the disk name is the one replaced";
        EXPECT_EQ(read_file(root + "/\xC3\x89.O"), "\xC3\xA9") << "the command got the names in UTF-8";

        // Every listing shows the characters that the disk got.
        for (const Name &name : {FILE_ACUTE, FILE_UTF8, FILE_CONTROLS, DIR_UMLAUTS, FILE_SHARP, TOUCH_UMLAUT}) {
            EXPECT_TRUE(contains(listed.out, std::string("  ") + name.disk + "\n")) << listed.out;
            EXPECT_TRUE(contains(tool_listed.out, std::string("  ") + name.disk + "\n")) << tool_listed.out;
            EXPECT_TRUE(contains(json_listed.out, std::string("\"name\": \"") + name.disk + "\"")) << json_listed.out;
        }
        EXPECT_TRUE(contains(listed.out, "printf \xC3\xA9>\xC3\x89.O\n")) << listed.out;

        // The plan looks the names up as the run makes them: the files that
        // the run made are there to be replaced, the deleted one is gone.
        ProcessResult planned = run(VEMOPKG_PATH, {"plan", root + "/setup", root}, root);
        EXPECT_EQ(planned.status, 0) << planned.err;
        for (const std::string &row :
             {std::string("replace file         ") + FILE_ACUTE.disk + "\n",
              std::string("replace file         ") + FILE_CONTROLS.disk + "\n",
              std::string("directory exists     ") + DIR_UMLAUTS.disk + "\n",
              std::string("replace file         ") + umlauts + FILE_SHARP.disk + "\n",
              std::string("stamp file           ") + umlauts + TOUCH_UMLAUT.disk + "\n",
              std::string("nothing to delete    ") + DELETED.disk + "\n",
              std::string("fail: no parent      \xC3\x89/SUB\n")})
            EXPECT_TRUE(contains(planned.out, row)) << row << " in " << planned.out;
    }
}

TEST(Names, TheInstallersOwnPathIsShownInItsOwnCharacters)
{
    // The system names it in UTF-8: shown as it is, but for a control
    // character, which is shown as a glyph, as in a package's names.
    ScratchDir scratch;
    std::string folder = scratch.path + "/Jos\xC3\xA9\x1B\xC2\x9B";
    mkdir(folder.c_str(), 0755);
    write_installer(folder + "/setup", read_stub(), {dir_entry("."), file_entry("CONFIG.DAT", "c")});
    chmod((folder + "/setup").c_str(), 0755);
    ProcessResult checked = run(folder + "/setup", {"--check"}, folder);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(contains(checked.out, "/Jos\xC3\xA9\xE2\x86\x90\xE2\x94\xAC\xC2\xA2/setup: intact")) << checked.out;
}

// An exFAT filesystem, which takes names for one file whatever their case
// (with code page 437's accented letters), mounted through FUSE from an
// image on a loop device; usable is false where that cannot be had.
struct CaseInsensitiveDisk {
    ScratchDir scratch;
    std::string mount_point, device;
    bool usable = false;

    CaseInsensitiveDisk()
    {
        if (geteuid() != 0 || system("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null") != 0)
            return;
        std::string image = scratch.path + "/image";
        mount_point = scratch.path + "/disk";
        mkdir(mount_point.c_str(), 0755);
        if (system(("truncate -s 128M " + image + " && mkfs.exfat " + image + " >/dev/null 2>&1").c_str()) != 0)
            return;
        device = command_output("losetup -f --show " + image + " 2>/dev/null");
        if (!device.empty() && device.back() == '\n')
            device.pop_back();
        if (device.empty())
            return;
        // The kernel keeps no name of its own for a while: it would hold the
        // file that the name in the other case replaced.
        usable = system(("mount.exfat-fuse -o entry_timeout=0,attr_timeout=0,negative_timeout=0 " + device + " " +
                         mount_point + " >/dev/null 2>&1")
                            .c_str()) == 0 &&
                 system(("touch " + mount_point + "/A && test -e " + mount_point + "/a").c_str()) == 0;
        unlink((mount_point + "/A").c_str());
    }

    ~CaseInsensitiveDisk()
    {
        if (!device.empty()) {
            // FUSE lets go of the mount a moment after its last user.
            for (int i = 0; i < 50 && umount(mount_point.c_str()) != 0; i++)
                usleep(100000);
            int ignored = system(("losetup -d " + device).c_str());
            (void)ignored;
        }
    }
};

TEST(Names, FilesThatACaseInsensitiveDiskTakesForOneAreLaidDownInPackageOrderByWriters)
{
    CaseInsensitiveDisk disk;
    if (!disk.usable)
        GTEST_SKIP() << "needs root, exfatprogs and exfat-fuse, and a loop device";
    // Each pair is one file to the disk. The first of each is large, so that
    // it has a writer of its own and is still being written when a writer
    // that took the second is done: unless the second waits for the first,
    // the first wins, or their temporaries collide.
    // Each pair is one file to the disk, the name of the second in another
    // case; the first of each is large.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"README.TXT", "readme.txt"}, {"\x90T\x90.TXT", "\x82t\x82.txt"}, {"\x8E.TXT", "\x84.TXT"}, {"\xE4.TXT", "\xE5.TXT"}};
    std::vector<Entry> entries = {dir_entry(".")};
    std::vector<std::string> expected;
    for (const auto &pair : pairs) {
        entries.push_back(file_entry(pair.first, pattern_bytes(4 << 20, 3)));
        entries.push_back(file_entry(pair.second, "last in package order: " + pair.second));
        expected.push_back("last in package order: " + pair.second);
    }
    std::sort(expected.begin(), expected.end());
    for (const char *threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("VEMO_THREADS=") + threads);
        std::string root = disk.mount_point + "/run" + threads, installer = disk.scratch.path + "/setup" + threads;
        mkdir(root.c_str(), 0755);
        write_installer(installer, read_stub(), entries);
        chmod(installer.c_str(), 0755);
        ProcessResult result = run(installer, {}, root, {std::string("VEMO_THREADS=") + threads});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Read by the names that the directory lists: exfat-fuse can give a
        // name in another case the file that a rename replaced.
        std::vector<std::string> contents;
        for (const std::string &name : tree_without_marker(root)) {
            std::string content = read_file(root + "/" + name);
            contents.push_back(content.size() < 100 ? content : name + ": the first file of its name");
        }
        std::sort(contents.begin(), contents.end());
        EXPECT_EQ(contents, expected) << "one file for each pair, the second of each, as on one thread";
    }
}

TEST(Names, ADirectoryNamedAgainInAnotherCaseIsTheOneTheDiskHasOnACaseInsensitiveDisk)
{
    CaseInsensitiveDisk disk;
    if (!disk.usable)
        GTEST_SKIP() << "needs root, exfatprogs and exfat-fuse, and a loop device";
    // A new directory is built apart and moved into place: a record that
    // names it, or a directory in it, in another case must find it as the
    // disk does, as on Windows and DOS.
    struct Case {
        const char *title;
        std::vector<Entry> package;
        std::vector<std::string> tree;
    } cases[] = {
        {"a directory in it",
         {dir_entry("."), dir_entry("NEW"), file_entry("A.TXT", "a"), dir_entry("new\\SUB"), file_entry("B.TXT", "b")},
         {"NEW/", "NEW/A.TXT", "NEW/SUB/", "NEW/SUB/B.TXT"}},
        {"the directory itself, after another",
         {dir_entry("."), dir_entry("NEW"), file_entry("A.TXT", "a"), dir_entry("TWO"), file_entry("C.TXT", "c"),
          dir_entry("new"), file_entry("B.TXT", "b")},
         {"NEW/", "NEW/A.TXT", "NEW/B.TXT", "TWO/", "TWO/C.TXT"}},
        {"the directory itself, at once",
         {dir_entry("."), dir_entry("NEW"), file_entry("A.TXT", "a"), dir_entry("new"), file_entry("B.TXT", "b")},
         {"NEW/", "NEW/A.TXT", "NEW/B.TXT"}},
    };
    int number = 0;
    for (const Case &c : cases)
        for (const char *threads : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.title) + ", VEMO_THREADS=" + threads);
            std::string name = std::to_string(++number);
            std::string root = disk.mount_point + "/run" + name, installer = disk.scratch.path + "/setup" + name;
            mkdir(root.c_str(), 0755);
            write_installer(installer, read_stub(), c.package);
            chmod(installer.c_str(), 0755);
            ProcessResult result = run(installer, {}, root, {std::string("VEMO_THREADS=") + threads});
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(tree_without_marker(root), c.tree);
        }
}

// A literal's bytes, NULs included.
template <size_t N> std::string literal(const char (&text)[N]) { return std::string(text, N - 1); }

// "E acute", as a manifest spells it, and as a record holds it.
#define E_ACUTE_UTF8 "\xC3\x89"
#define E_ACUTE_CP437 "\x90"

TEST(Names, VemopkgBuildStoresUtf8ManifestNamesAsCodePage437AndRefusesWhatItLacks)
{
    ScratchDir scratch;
    std::string root = scratch.path;
    write_file(root + "/src", "x");
    write_file(root + "/product.manifest",
               "dir .\n"
               "file CONFIG.DAT src\n"
               "file " E_ACUTE_UTF8 ".TXT src\n"
               // Thirteen code page 437 bytes, twenty-two of UTF-8.
               "file " E_ACUTE_UTF8 E_ACUTE_UTF8 E_ACUTE_UTF8 E_ACUTE_UTF8 E_ACUTE_UTF8 E_ACUTE_UTF8 E_ACUTE_UTF8
               E_ACUTE_UTF8 E_ACUTE_UTF8 ".TXT src\n"
               "file \xE2\x98\xBA\xE2\x8C\x82.TXT src\n"
               "dir \xC3\x84\xC3\x96\n"
               "touch \xC3\x9F\n"
               "exec echo \xC3\xA9>" E_ACUTE_UTF8 "\n");
    ProcessResult built = run(VEMOPKG_PATH, {"build", root + "/product.manifest", "-o", root + "/setup"}, root);
    ASSERT_EQ(built.status, 0) << built.err;
    std::string bytes = read_file(root + "/setup");
    // Kind, reserved and name of each record, with the name's NUL.
    for (const std::string &stored :
         {literal("\x07\0\0\0" E_ACUTE_CP437 ".TXT\0"),
          literal("\x07\0\0\0" E_ACUTE_CP437 E_ACUTE_CP437 E_ACUTE_CP437 E_ACUTE_CP437 E_ACUTE_CP437 E_ACUTE_CP437
                  E_ACUTE_CP437 E_ACUTE_CP437 E_ACUTE_CP437 ".TXT\0"),
          literal("\x07\0\0\0\x01\x7F.TXT\0"), literal("\x02\0\0\0\x8E\x99\0"), literal("\x09\0\0\0\xE1\0"),
          literal("\x08\0\0\0echo \x82>" E_ACUTE_CP437 "\0")})
        EXPECT_NE(bytes.find(stored), std::string::npos) << testing::PrintToString(stored) << " is a record";

    // Installed and listed as the manifest spelled them.
    std::string target = root + "/target";
    mkdir(target.c_str(), 0755);
    ProcessResult listed = run(VEMOPKG_PATH, {"list", root + "/setup"}, root);
    EXPECT_TRUE(contains(listed.out, "  " E_ACUTE_UTF8 ".TXT\n")) << listed.out;
    ProcessResult installed = run(root + "/setup", {}, target);
    ASSERT_EQ(installed.status, 0) << installed.err;
    std::vector<std::string> tree = {"CONFIG.DAT", E_ACUTE_UTF8,
                                     E_ACUTE_UTF8 ".TXT",
                                     repeat(E_ACUTE_UTF8, 9) + ".TXT",
                                     "\xC3\x84\xC3\x96/",
                                     "\xC3\x84\xC3\x96/\xC3\x9F",
                                     "\xE2\x98\xBA\xE2\x8C\x82.TXT"};
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree_without_marker(target), tree);
    EXPECT_EQ(read_file(target + "/" E_ACUTE_UTF8), "\xC3\xA9\n");

    // What a record cannot hold is refused with its line.
    struct Refusal {
        const char *line, *says;
    } refusals[] = {
        {"file \xE2\x82\xAC.TXT src", ":2: the name \"\xE2\x82\xAC.TXT\": the character U+20AC is not in code page 437"},
        // A C1 control, which would steer a terminal, is shown escaped.
        {"dir A\xC2\x9B" "B", ":2: the name \"A\\xc2\\x9b" "B\": the character U+009B is not in code page 437"},
        {"delete \xFF.TXT", ":2: the name \"\\xff.TXT\": it is not UTF-8 text (byte 1)"},
        {"file " E_ACUTE_UTF8 "1234567890.TXT src",
         ":2: " E_ACUTE_UTF8 "1234567890.TXT: the name is longer than 13 characters"},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.line);
        write_file(root + "/bad.manifest", std::string("dir .\n") + refusal.line + "\n");
        ProcessResult refused = run(VEMOPKG_PATH, {"build", root + "/bad.manifest", "-o", root + "/bad"}, root);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(contains(refused.err, refusal.says)) << refused.err;
        EXPECT_FALSE(path_exists(root + "/bad"));
    }
}

TEST(Names, VemopkgInitRefusesAFileNameThatCodePage437LacksAndNamesTheRest)
{
    ScratchDir scratch;
    std::string tree = scratch.path + "/product";
    mkdir(tree.c_str(), 0755);
    write_file(tree + "/" E_ACUTE_UTF8 ".TXT", "e");
    ProcessResult printed = run(VEMOPKG_PATH, {"init", tree}, scratch.path);
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_TRUE(contains(printed.out, "\nfile " E_ACUTE_UTF8 ".TXT " E_ACUTE_UTF8 ".TXT\n")) << printed.out;

    write_file(tree + "/\xE2\x82\xAC.TXT", "euro");
    printed = run(VEMOPKG_PATH, {"init", tree}, scratch.path);
    EXPECT_EQ(printed.status, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_TRUE(contains(printed.err, "/product/\xE2\x82\xAC.TXT: a package cannot store it: the name "
                                      "\"\xE2\x82\xAC.TXT\": the character U+20AC is not in code page 437"))
        << printed.err;
}

}  // namespace
