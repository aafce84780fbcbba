// Real faults on the built installer run as a process: a full disk, refused
// permissions, wrong shapes on disk, truncated and corrupted installers.
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The target of a symbolic link, or "" when it cannot be read.
std::string link_target(const std::string &path)
{
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, (size_t)length);
}

ProcessResult run_in(const std::string &installer, const std::string &directory, ProcessOptions options = {})
{
    options.directory = directory;
    options.environment.push_back("COMSPEC=/bin/true");
    return run_process(installer, {}, options);
}

TEST(Faults, AFullDiskFailsOneFileAndASecondRunCompletes)
{
    // On one thread and with writers alike, BIG.DAT's first write comes
    // short.
    for (const std::string threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
        SCOPED_TRACE(threads);
        ScratchDir scratch;
        std::string root = scratch.path;
        std::vector<Entry> package = {keep_entry(),
                                      dir_entry("."),
                                      file_entry("SMALL.TXT", pattern_bytes(1000, 1)),
                                      file_entry("BIG.DAT", pattern_bytes(300000, 2)),
                                      file_entry("CONFIG.DAT", pattern_bytes(8192, 3)),
                                      dir_entry("DOCS"),
                                      file_entry("MANUAL.TXT", pattern_bytes(2000, 4)),
                                      replace_entry(),
                                      dir_entry("."),
                                      file_entry("VEMO.EXE", pattern_bytes(50000, 5))};
        write_installer(root + "/setup", read_stub(), package);

        // No file may grow past 100,000 bytes: BIG.DAT's write comes short. The
        // installer itself ignores the signal that this sends.
        ProcessOptions limited;
        limited.environment.push_back(threads);
        limited.file_size_limit = 100000;
        ProcessResult full = run_in(root + "/setup", root, limited);
        EXPECT_EQ(full.status, 1);
        EXPECT_TRUE(contains(full.err, "vemo-install: BIG.DAT: the file could not be written in full: File too large"))
            << full.err;
        EXPECT_TRUE(path_exists(root + "/setup")) << "an incomplete run keeps the installer";
        EXPECT_FALSE(path_exists(root + "/BIG.DAT")) << "no half file is left to pass as installed";
        EXPECT_EQ(read_file(root + "/DOCS/MANUAL.TXT"), pattern_bytes(2000, 4)) << "later files are laid down whole";
        EXPECT_EQ(read_file(root + "/VEMO.EXE"), pattern_bytes(50000, 5));
        EXPECT_TRUE(path_exists(root + "/.vemo-install-incomplete")) << "the next run must be a fresh installation again";
        EXPECT_EQ(read_file(root + "/CONFIG.DAT"), pattern_bytes(8192, 3)) << "the configuration stays";

        ProcessResult again = run_in(root + "/setup", root, ProcessOptions{"", {threads}});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_FALSE(path_exists(root + "/setup"));
        EXPECT_EQ(read_file(root + "/BIG.DAT"), pattern_bytes(300000, 2));
        EXPECT_EQ(read_file(root + "/CONFIG.DAT"), pattern_bytes(8192, 3));
        EXPECT_EQ(list_tree(root), (std::vector<std::string>{"BIG.DAT", "CONFIG.DAT", "DOCS/", "DOCS/MANUAL.TXT",
                                                             "SMALL.TXT", "VEMO.EXE"}));
    }
}

TEST(Faults, PermissionAndShapeFaultsAreNamedAndTheWalkGoesOn)
{
    struct Case {
        const char *title;
        std::vector<Entry> package;
        std::vector<std::string> directories;  // made before the run
        std::vector<std::string> read_only_files;
        bool read_only_root;
        int status;
        std::string message;  // a line that standard error must hold
        std::vector<std::string> tree;  // the target directory afterwards
    } cases[] = {
        {"a read-only target directory", {dir_entry("."), file_entry("A.TXT", "a"), dir_entry("SUB")}, {}, {}, true, 1,
         "vemo-install: A.TXT: the file could not be opened for writing: Permission denied\n"
         "vemo-install: SUB: the directory could not be made: Permission denied\n",
         {}},
        {"a target path that is a directory", {dir_entry("."), file_entry("A", "a"), file_entry("B", "b")}, {"A"}, {},
         false, 1, "vemo-install: A: the file could not be opened for writing: Is a directory\n",
         {"A/", "B"}},
        {"a missing parent directory", {dir_entry("X\\Y"), file_entry("F", "f")}, {}, {}, false, 1,
         "vemo-install: X/Y/F: the file could not be opened for writing: No such file or directory\n",
         {}},
        {"a read-only file that a delete leaves in place", {delete_entry("OLD.TXT")}, {}, {"OLD.TXT"}, false, 0, "",
         {"OLD.TXT"}},
    };
    for (const Case &c : cases) {
        ScratchDir scratch;
        chmod(scratch.path.c_str(), 0777);  // the unprivileged run deletes its installer here
        std::string root = scratch.path + "/target", installer = scratch.path + "/setup";
        mkdir(root.c_str(), 0777);
        chmod(root.c_str(), 0777);
        for (const std::string &d : c.directories)
            mkdir((root + "/" + d).c_str(), 0777);
        for (const std::string &f : c.read_only_files) {
            write_file(root + "/" + f, "keep me");
            chmod((root + "/" + f).c_str(), 0444);
        }
        if (c.read_only_root)
            chmod(root.c_str(), 0555);
        write_installer(installer, read_stub(), c.package);
        ProcessOptions options;
        options.unprivileged = true;
        ProcessResult result = run_in(installer, root, options);
        EXPECT_EQ(result.status, c.status) << c.title << "\n" << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << c.title << "\n" << result.err;
        EXPECT_EQ(path_exists(installer), c.status != 0) << c.title;
        EXPECT_EQ(list_tree(root), c.tree) << c.title;
    }
}

TEST(Faults, AReadErrorInjectedIntoTheRealInstallerNeverPassesForSuccess)
{
    if (system("strace -o /dev/null -e trace=none true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    if (dynamically_linked(read_stub()))
        GTEST_SKIP() << "the stub is linked dynamically; its loader's reads would take the faults";
    // Big enough that the walk reads its headers in more than one block.
    std::vector<Entry> package = {dir_entry("."), file_entry("A.DAT", pattern_bytes(100000, 1)),
                                  file_entry("B.TXT", "b"), dir_entry("SUB"), file_entry("C.DAT", pattern_bytes(70000, 2)),
                                  touch_entry("D.LOG")};
    ScratchDir scratch;
    std::string root = scratch.path + "/target";
    std::string bytes = write_installer(scratch.path + "/built", read_stub(), package);
    // The walk alone, and with file writers: each on its own, so that
    // neither passes on the other's faults. strace counts each thread's
    // reads apart, and a writer makes a few, so the faults here land in the
    // walk's reads; the next test fails the writers' too.
    for (const char *threads : {"1", "4"}) {
        std::set<int> statuses;
        for (int nth = 1; nth <= 40; nth++) {
            mkdir(root.c_str(), 0755);
            // A fresh path each time: the system may still hold the last one busy.
            std::string installer = scratch.path + "/setup-" + threads + "-" + std::to_string(nth);
            write_file(installer, bytes);
            chmod(installer.c_str(), 0755);
            std::string where = std::string(threads) + " thread(s), pread " + std::to_string(nth);
            ProcessResult result = run_process(
                "/usr/bin/strace",
                {"-f", "-o", "/dev/null", "-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=" + std::to_string(nth),
                 installer},
                ProcessOptions{root, {"COMSPEC=/bin/true", std::string("VEMO_THREADS=") + threads}});
            statuses.insert(result.status);
            if (result.status == 0) {
                // The fault came after the last read: everything is there.
                EXPECT_EQ(read_file(root + "/SUB/C.DAT"), pattern_bytes(70000, 2)) << where;
                EXPECT_TRUE(path_exists(root + "/SUB/D.LOG")) << where;
            } else {
                EXPECT_TRUE(result.status == 1 || result.status == 2) << where << ": status " << result.status;
                EXPECT_TRUE(contains(result.err, "could not be read")) << where << "\n" << result.err;
                EXPECT_TRUE(path_exists(installer)) << where;
                // No half file under a final name.
                if (path_exists(root + "/A.DAT")) {
                    EXPECT_EQ(read_file(root + "/A.DAT"), pattern_bytes(100000, 1)) << where;
                }
                if (path_exists(root + "/SUB/C.DAT")) {
                    EXPECT_EQ(read_file(root + "/SUB/C.DAT"), pattern_bytes(70000, 2)) << where;
                }
                EXPECT_FALSE(path_exists(root + "/.vemo-staging")) << where << ": nothing stays apart";
            }
            remove_tree(root);
        }
        EXPECT_TRUE(statuses.count(1) && statuses.count(2))
            << threads << " thread(s): faults before the walk and in it: " << ::testing::PrintToString(statuses);
    }
}

TEST(Faults, AContentReadThatFailsStopsTheWalkBeforeTheNextRecordThatWaitsForFiles)
{
    if (system("strace -o /dev/null -e trace=none true 2>/dev/null") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    if (dynamically_linked(read_stub()))
        GTEST_SKIP() << "the stub is linked dynamically; its loader's reads would take the faults";
    // Many small files and a few of some MiB: the writers are still at them
    // when the walk comes to the record that must wait for them. The walk
    // makes some 45 reads, and a writer of a large file 64 more: so the
    // reads past 45 that fail are the writers'.
    std::vector<Entry> bulk = {dir_entry(".")};
    std::map<std::string, std::string> files;  // what the bulk lays down, by path
    for (int d = 0; d < 3; d++) {
        std::string dir = "S" + std::to_string(d);
        bulk.push_back(dir_entry(dir));
        for (int i = 0; i < 100; i++) {
            std::string name = "F" + std::to_string(i) + ".TXT";
            bulk.push_back(file_entry(name, pattern_bytes(1000 + 7 * i, 100 * d + i)));
            files[dir + "/" + name] = bulk.back().content;
        }
    }
    bulk.push_back(dir_entry("BIG"));
    for (int i = 0; i < 4; i++) {
        std::string name = "B" + std::to_string(i) + ".DAT";
        bulk.push_back(file_entry(name, pattern_bytes(8 << 20, 500 + i)));
        files["BIG/" + name] = bulk.back().content;
    }
    // Where the records behind the bulk start in the installer.
    int64_t barrier_offset = (int64_t)(read_stub().size() + package_bytes(bulk, read_stub().size()).size() - 4);
    struct Case {
        const char *title;
        std::vector<Entry> barrier;  // the records right behind the bulk
        const char *effect;          // what they leave when they are acted on
    } cases[] = {
        {"a command", {dir_entry("."), exec_entry("touch RAN.TXT")}, "RAN.TXT"},
        {"a deletion", {delete_entry("OLD.TXT")}, "OLD.TXT gone"},
        {"an empty file", {touch_entry("T.LOG")}, "BIG/T.LOG"},
        {"a second file of a name", {file_entry("B3.DAT", "second")}, "BIG/B3.DAT second"},
        {"a directory of a file's name", {dir_entry("BIG\\B3.DAT")}, "BIG/B3.DAT/"},
        {"a mode record", {keep_entry(), file_entry("K.TXT", "k")}, "BIG/K.TXT"},
    };
    ScratchDir scratch;
    std::string root = scratch.path + "/target";
    for (const Case &c : cases) {
        std::vector<Entry> package = bulk;
        package.insert(package.end(), c.barrier.begin(), c.barrier.end());
        // Whatever comes after must never be laid down either.
        package.push_back(dir_entry("LATER"));
        package.push_back(file_entry("AFTER.TXT", "after"));
        std::string bytes = write_installer(scratch.path + "/built", read_stub(), package);
        int stopped_in_bulk = 0;
        for (const char *threads : {"1", "8"})
        for (int nth : {5, 40, 48, 56, 62}) {
            std::string where = std::string(c.title) + ", " + threads + " thread(s), pread " + std::to_string(nth);
            mkdir(root.c_str(), 0755);
            write_file(root + "/OLD.TXT", "old");
            std::string installer = scratch.path + "/setup-" + threads + "-" + std::to_string(nth);
            write_file(installer, bytes);
            chmod(installer.c_str(), 0755);
            // Each thread's nth read fails: the walk's, and each writer's.
            ProcessResult result = run_process(
                "/usr/bin/strace",
                {"-f", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=pread64", "-e",
                 "inject=pread64:error=EIO:when=" + std::to_string(nth), installer},
                ProcessOptions{root, {"COMSPEC=/bin/sh", std::string("VEMO_THREADS=") + threads}});
            struct stat b3;
            bool b3_dir = stat((root + "/BIG/B3.DAT").c_str(), &b3) == 0 && S_ISDIR(b3.st_mode);
            bool b3_second = !b3_dir && path_exists(root + "/BIG/B3.DAT") && read_file(root + "/BIG/B3.DAT") == "second";
            std::string effect = c.effect;
            bool acted = effect == "RAN.TXT"             ? path_exists(root + "/RAN.TXT")
                         : effect == "OLD.TXT gone"      ? !path_exists(root + "/OLD.TXT")
                         : effect == "BIG/B3.DAT second" ? b3_second
                         : effect == "BIG/B3.DAT/"       ? b3_dir
                                                         : path_exists(root + "/" + effect);
            // The line of the read that stopped the run, if one did: the
            // file whose content failed, or the offset of a header.
            std::string err = result.err, failed;
            size_t at = err.find("could not be read");
            bool in_bulk = false;
            if (at != std::string::npos) {
                size_t line = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
                EXPECT_EQ(err.find('\n', at), err.size() - 1) << where << ": nothing is named after it\n" << err;
                std::string text = err.substr(line, err.find('\n', at) - line);
                EXPECT_TRUE(contains(text, "I/O error")) << where << "\n" << err;
                size_t offset = text.find("offset ");
                if (offset != std::string::npos) {
                    in_bulk = std::stoll(text.substr(offset + 7)) <= barrier_offset;
                } else {
                    failed = text.substr(14, text.find(": this file's content") - 14);
                    in_bulk = files.count(failed) > 0;
                }
            }
            if (result.status == 2) {
                EXPECT_EQ(list_tree(root), std::vector<std::string>{"OLD.TXT"}) << where;
            } else if (in_bulk) {
                EXPECT_EQ(result.status, 1) << where;
                EXPECT_FALSE(acted) << where << ": " << effect << " after a failed read\n" << err;
                EXPECT_FALSE(path_exists(root + "/LATER")) << where;
                EXPECT_TRUE(path_exists(installer)) << where;
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << where << ": only the read is named\n" << err;
                stopped_in_bulk += std::string(threads) == "8" && !failed.empty();
            } else if (result.status == 0) {
                EXPECT_TRUE(acted) << where;
                EXPECT_EQ(read_file(root + "/LATER/AFTER.TXT"), "after") << where;
            }
            // No half file under a final name, before the failure or after.
            for (const auto &file : files) {
                if (path_exists(root + "/" + file.first) && !(file.first == "BIG/B3.DAT" && (b3_dir || b3_second))) {
                    EXPECT_EQ(read_file(root + "/" + file.first), file.second) << where << ": " << file.first;
                }
            }
            remove_tree(root);
        }
        EXPECT_GT(stopped_in_bulk, 0) << c.title << ": some faults must hit the writers' content reads";
    }
}

TEST(Faults, EveryChangedByteOfABuiltInstallerIsRefusedBeforeAnythingIsDone)
{
    // Built by vemopkg, so with an integrity block; BIG.DAT spans pieces.
    ScratchDir scratch;
    std::string source = scratch.path + "/product";
    mkdir(source.c_str(), 0755);
    struct Content {
        std::string name, bytes;
    } contents[] = {{"CONFIG.DAT", pattern_bytes(300, 1)},
                    {"BIG.DAT", pattern_bytes(3 * 1048576 + 5000, 2)},
                    {"C.TXT", pattern_bytes(4000, 3)}};
    for (const Content &c : contents)
        write_file(source + "/" + c.name, c.bytes);
    write_file(source + "/product.manifest", "dir .\nfile CONFIG.DAT CONFIG.DAT 0x1C28:0x1440\n"
                                             "file BIG.DAT BIG.DAT 0x1C28:0x1440\ndir SUB\n"
                                             "file C.TXT C.TXT 0x1C28:0x1440\n");
    std::string built = scratch.path + "/built";
    ProcessResult build = run_process(VEMOPKG_PATH, {"build", source + "/product.manifest", "-o", built}, ProcessOptions{});
    ASSERT_EQ(build.status, 0) << build.err;
    std::string bytes = read_file(built);

    // Where everything lies: the stub, the block, then the records.
    int64_t stub_length = (int64_t)read_stub().size();
    int64_t covered = stub_length + 5 * 26 + 300 + (3 * 1048576 + 5000) + 4000 + 4;
    int64_t block = measure_block_length(covered, PACKAGE_PIECE_SIZE);
    ASSERT_EQ((int64_t)bytes.size(), covered + block);
    int64_t first = stub_length + block;
    int64_t records[5], content_at[3];
    int64_t at = first;
    for (int r = 0, c = 0; r < 5; r++) {
        records[r] = at;
        at += 26;
        if (r != 0 && r != 3) {
            content_at[c] = at;
            at += (int64_t)contents[c++].bytes.size();
        }
    }
    struct Change {
        std::string what;
        int64_t offset;
    };
    std::vector<Change> changes = {
        {"the block's magic", stub_length},         {"the block's version", stub_length + 8},
        {"the block's piece size", stub_length + 13}, {"the block's covered bytes", stub_length + 17},
        {"the block's piece count", stub_length + 25}, {"the block's own hash", stub_length + 33},
        {"a piece's hash", stub_length + 48},         {"the block's closing length", first - 16},
        {"the block's closing magic", first - 1},
    };
    const char *fields[] = {"kind", "name", "time", "date", "size"};
    const int field_at[] = {0, 5, 18, 20, 22};
    for (int r : {0, 2, 4})
        for (int f = 0; f < 5; f++)
            changes.push_back({"record " + std::to_string(r + 1) + "'s " + fields[f], records[r] + field_at[f]});
    for (int c = 0; c < 3; c++) {
        int64_t size = (int64_t)contents[c].bytes.size();
        for (int64_t into : {(int64_t)0, size / 2, size - 1})
            changes.push_back({contents[c].name + " byte " + std::to_string(into), content_at[c] + into});
    }
    for (int64_t i = 0; i < 4; i++)
        changes.push_back({"trailer byte " + std::to_string(i), (int64_t)bytes.size() - 4 + i});

    for (size_t i = 0; i < changes.size(); i++) {
        const Change &change = changes[i];
        SCOPED_TRACE(change.what);
        // A path of its own each time: the kernel may hold the last one busy
        // for a moment after its threads have ended.
        std::string root = scratch.path + "/target", installer = scratch.path + "/setup-" + std::to_string(i);
        mkdir(root.c_str(), 0755);
        std::string changed = bytes;
        changed[(size_t)change.offset] = (char)(changed[(size_t)change.offset] ^ 0x01);
        write_file(installer, changed);
        chmod(installer.c_str(), 0755);
        ProcessResult result = run_in(installer, root);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.err, "This installer is damaged or incomplete; nothing was installed.\n");
        EXPECT_EQ(result.out, "") << "nothing is drawn";
        EXPECT_EQ(list_tree(root), std::vector<std::string>{});
        EXPECT_EQ(read_file(installer), changed) << "the installer is kept as it is";
        ProcessResult checked = run_process(VEMOPKG_PATH, {"check", installer}, ProcessOptions{});
        EXPECT_EQ(checked.status, 1) << checked.out;
        EXPECT_TRUE(contains(checked.out, "damaged")) << checked.out;
        remove_tree(root);
    }

    // Unchanged, it installs; so does a package written by hand with no block.
    for (bool with_block : {true, false}) {
        std::string root = scratch.path + "/target", installer = scratch.path + (with_block ? "/good" : "/plain");
        mkdir(root.c_str(), 0755);
        if (with_block)
            write_file(installer, bytes);
        else
            write_installer(installer, read_stub(), {dir_entry("."), file_entry("A.TXT", "a")});
        chmod(installer.c_str(), 0755);
        ProcessResult result = run_in(installer, root);
        EXPECT_EQ(result.status, 0) << (with_block ? "with" : "without") << " a block\n" << result.err;
        EXPECT_FALSE(path_exists(installer));
        if (with_block) {
            EXPECT_EQ(read_file(root + "/BIG.DAT"), contents[1].bytes);
            EXPECT_EQ(read_file(root + "/SUB/C.TXT"), contents[2].bytes);
        } else {
            EXPECT_EQ(read_file(root + "/A.TXT"), "a");
        }
        remove_tree(root);
    }
}

TEST(Faults, LinksPlantedByAnotherUserChangeNothingOutside)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    unsigned other_uid, other_gid;
    unprivileged_ids(&other_uid, &other_gid);
    struct Case {
        const char *title;
        const char *link, *points_to;  // below the target directory, and below outside
        bool others;                   // the link belongs to another user
        std::vector<Entry> package;
        int status;
        std::string message;               // a line that standard error holds
        std::vector<std::string> outside;  // what outside holds afterwards
        std::string laid_down;             // a regular file in the target afterwards, "" for none
    } cases[] = {
        {"a link at a file's target, to a read-only file", "A.TXT", "VICTIM", true,
         {dir_entry("."), file_entry("A.TXT", "new")}, 0, "", {"DIR/", "VICTIM"}, "A.TXT"},
        {"a dangling link at a file's target", "B.TXT", "CREATED", true, {dir_entry("."), file_entry("B.TXT", "new")},
         0, "", {"DIR/", "VICTIM"}, "B.TXT"},
        {"a link at a kept file", "KEEP.TXT", "VICTIM", true,
         {keep_entry(), dir_entry("."), file_entry("KEEP.TXT", "new")}, 0, "", {"DIR/", "VICTIM"}, "KEEP.TXT"},
        {"a directory link on a file's way", "DATA", "DIR", true, {dir_entry("DATA"), file_entry("F", "new")}, 1,
         "vemo-install: DATA/F: refused: a link on the way belongs to another user", {"DIR/", "VICTIM"}, ""},
        {"a directory link on a delete's way", "DEL", "DIR", true, {delete_entry("DEL\\VICTIM")}, 1,
         "vemo-install: DEL/VICTIM: refused: a link on the way belongs to another user", {"DIR/", "DIR/VICTIM",
                                                                                          "VICTIM"},
         ""},
        {"the operator's own link to a data disk", "DISK", "DIR", false, {dir_entry("DISK"), file_entry("G", "new")}, 0,
         "", {"DIR/", "DIR/G", "VICTIM"}, ""},
    };
    // On one thread a file replaces a link through a file without a name;
    // writers name temporaries.
    for (const std::string threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"})
    for (const Case &c : cases) {
        SCOPED_TRACE(threads + ": " + c.title);
        ScratchDir scratch;
        std::string root = scratch.path + "/target", outside = scratch.path + "/outside";
        mkdir(root.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        mkdir((outside + "/DIR").c_str(), 0755);
        write_file(outside + "/VICTIM", "victim");
        chmod((outside + "/VICTIM").c_str(), 0444);
        if (std::string(c.title).find("delete") != std::string::npos)
            write_file(outside + "/DIR/VICTIM", "victim");
        std::string link = root + "/" + c.link;
        ASSERT_EQ(symlink((outside + "/" + c.points_to).c_str(), link.c_str()), 0);
        if (c.others) {
            ASSERT_EQ(lchown(link.c_str(), other_uid, other_gid), 0);
        }
        write_installer(scratch.path + "/setup", read_stub(), c.package);
        ProcessResult result = run_in(scratch.path + "/setup", root, ProcessOptions{"", {threads}});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << result.err;
        EXPECT_EQ(list_tree(outside), c.outside);
        EXPECT_EQ(read_file(outside + "/VICTIM"), "victim");
        struct stat status;
        ASSERT_EQ(stat((outside + "/VICTIM").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0444u) << "the file outside keeps its mode";
        if (!c.laid_down.empty()) {
            ASSERT_EQ(lstat((root + "/" + c.laid_down).c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode)) << "the link is replaced, not written through";
            EXPECT_EQ(read_file(root + "/" + c.laid_down), "new");
        }
    }
}

TEST(Faults, FifosReadOnlyDirectoriesAndRunningProgramsAreNamedOrReplacedAndNothingHangs)
{
    // On one thread new files are made without a name; writers name
    // temporaries: both ways meet every case.
    for (const std::string threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
        SCOPED_TRACE(threads);
        // A FIFO at a target path, and one named CONFIG.DAT: neither is opened,
        // so nothing blocks; the second makes no update installation.
        for (const char *name : {"PIPE.DAT", "CONFIG.DAT"}) {
            SCOPED_TRACE(name);
            ScratchDir scratch;
            std::string root = scratch.path + "/target";
            mkdir(root.c_str(), 0755);
            ASSERT_EQ(mkfifo((root + "/" + name).c_str(), 0644), 0);
            write_installer(scratch.path + "/setup", read_stub(),
                            {keep_entry(), dir_entry("."), file_entry(name, "new"), file_entry("OTHER.DAT", "other")});
            ProcessResult result = run_in(scratch.path + "/setup", root, ProcessOptions{"", {threads}});
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(contains(result.err, std::string("vemo-install: ") + name +
                                                 ": something other than a regular file (a FIFO, a device or a socket) "
                                                 "stands there"))
                << result.err;
            EXPECT_EQ(read_file(root + "/OTHER.DAT"), "other") << "a fresh installation: the keep section is laid down";
        }

        // A read-only directory where a file is to go keeps its mode.
        {
            ScratchDir scratch;
            std::string root = scratch.path + "/target";
            mkdir(root.c_str(), 0755);
            mkdir((root + "/A").c_str(), 0555);
            chmod((root + "/A").c_str(), 0555);
            write_installer(scratch.path + "/setup", read_stub(), {dir_entry("."), file_entry("A", "a")});
            ProcessResult result = run_in(scratch.path + "/setup", root, ProcessOptions{"", {threads}});
            EXPECT_EQ(result.status, 1);
            EXPECT_TRUE(contains(result.err, "vemo-install: A: the file could not be opened for writing: Is a directory"))
                << result.err;
            struct stat status;
            ASSERT_EQ(stat((root + "/A").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0555u);
        }

        // A replaced file hands on its permission bits, with the owner's write
        // bit, and, run as root, its owner and group.
        {
            ScratchDir scratch;
            std::string root = scratch.path + "/target";
            mkdir(root.c_str(), 0755);
            write_file(root + "/OWNED.DAT", "old");
            chmod((root + "/OWNED.DAT").c_str(), 0440);
            unsigned uid = geteuid(), gid = getegid();
            if (geteuid() == 0) {
                unprivileged_ids(&uid, &gid);
                ASSERT_EQ(chown((root + "/OWNED.DAT").c_str(), uid, gid), 0);
            }
            write_installer(scratch.path + "/setup", read_stub(), {dir_entry("."), file_entry("OWNED.DAT", "new")});
            ProcessResult result = run_in(scratch.path + "/setup", root, ProcessOptions{"", {threads}});
            EXPECT_EQ(result.status, 0) << result.err;
            struct stat status;
            ASSERT_EQ(stat((root + "/OWNED.DAT").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0640u);
            EXPECT_EQ(status.st_uid, uid);
            EXPECT_EQ(status.st_gid, gid);
            EXPECT_EQ(read_file(root + "/OWNED.DAT"), "new");
        }

        // The program of a product that is running is replaced by an update.
        {
            ScratchDir scratch;
            std::string root = scratch.path + "/target";
            mkdir(root.c_str(), 0755);
            write_file(root + "/CONFIG.DAT", "the operator's");
            write_file(root + "/VEMO.EXE", read_file("/bin/sleep"));
            chmod((root + "/VEMO.EXE").c_str(), 0755);
            pid_t running = fork();
            if (running == 0) {
                execl((root + "/VEMO.EXE").c_str(), "VEMO.EXE", "30", (char *)nullptr);
                _exit(127);
            }
            // Until the child runs the program: before its exec the file is
            // not busy, and the update would meet an idle one.
            std::string image = "/proc/" + std::to_string(running) + "/exe";
            bool started = false;
            for (int wait = 0; wait < 2000 && !started; wait++, usleep(10000))
                started = link_target(image) == root + "/VEMO.EXE";
            if (!started) {
                kill(running, SIGKILL);
                waitpid(running, nullptr, 0);
                FAIL() << "the program did not start in 20 seconds";
            }
            write_installer(scratch.path + "/setup", read_stub(),
                            {keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "default"), replace_entry(),
                             dir_entry("."), file_entry("VEMO.EXE", "the new program")});
            ProcessResult result = run_in(scratch.path + "/setup", root, ProcessOptions{"", {threads}});
            kill(running, SIGKILL);
            waitpid(running, nullptr, 0);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(read_file(root + "/VEMO.EXE"), "the new program");
            struct stat status;
            ASSERT_EQ(stat((root + "/VEMO.EXE").c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0755u) << "the replaced program keeps its mode";
            EXPECT_EQ(read_file(root + "/CONFIG.DAT"), "the operator's");
        }
    }
}

// The package that the damage sweeps start from, and where its pieces lie.
struct SweepPackage {
    std::string bytes;
    std::vector<size_t> record_offsets;
};

SweepPackage sweep_package()
{
    std::vector<Entry> entries = {keep_entry(), dir_entry("DATA"), file_entry("A.TXT", pattern_bytes(300, 1)),
                                  dir_entry("."), file_entry("CONFIG.DAT", pattern_bytes(64, 2)), replace_entry(),
                                  dir_entry("."), file_entry("B.EXE", pattern_bytes(13000, 3)), touch_entry("C.LOG")};
    SweepPackage sweep;
    std::string s = read_stub();
    sweep.bytes = s + package_bytes(entries, s.size());
    size_t offset = s.size();
    for (const Entry &e : entries) {
        sweep.record_offsets.push_back(offset);
        offset += 26 + (e.kind == PKG_FILE ? e.content.size() : 0);
    }
    return sweep;
}

TEST(Faults, ATruncatedInstallerChangesNothing)
{
    SweepPackage sweep = sweep_package();
    std::vector<size_t> cuts;
    for (size_t i = 0; i < sweep.record_offsets.size(); i++) {
        cuts.push_back(sweep.record_offsets[i]);       // at a record boundary
        cuts.push_back(sweep.record_offsets[i] + 13);  // inside a header
        size_t next = i + 1 < sweep.record_offsets.size() ? sweep.record_offsets[i + 1] : sweep.bytes.size() - 4;
        if (sweep.record_offsets[i] + 40 < next)
            cuts.push_back(sweep.record_offsets[i] + 40);  // inside a content
    }
    cuts.push_back(sweep.bytes.size() - 2);  // inside the trailer
    for (size_t cut : cuts) {
        ScratchDir scratch;
        std::string installer = scratch.path + "/setup";
        std::string bytes = sweep.bytes.substr(0, cut);
        write_file(installer, bytes);
        chmod(installer.c_str(), 0755);
        ProcessResult result = run_in(installer, scratch.path);
        EXPECT_EQ(result.status, 2) << "cut at " << cut;
        EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{"setup"}) << "cut at " << cut;
        EXPECT_EQ(read_file(installer), bytes) << "cut at " << cut;
    }
}

TEST(Faults, ACorruptedByteIsRefusedOrStaysInsideAndReportsHonestly)
{
    SweepPackage sweep = sweep_package();
    std::vector<size_t> positions;
    for (size_t offset : sweep.record_offsets)
        for (size_t field : {0, 1, 22, 23, 24, 25})  // kind and size
            positions.push_back(offset + field);
    for (size_t i = sweep.bytes.size() - 4; i < sweep.bytes.size(); i++)
        positions.push_back(i);  // the trailer
    int refused = 0, ran = 0;
    for (size_t position : positions) {
        for (unsigned char flip : {0x01, 0x08, 0xFF}) {
            ScratchDir scratch;
            std::string root = scratch.path + "/target", installer = root + "/setup";
            mkdir(root.c_str(), 0755);
            write_file(scratch.path + "/SENTINEL", "here");
            std::string bytes = sweep.bytes;
            bytes[position] = (char)(bytes[position] ^ flip);
            write_file(installer, bytes);
            chmod(installer.c_str(), 0755);
            ProcessResult result = run_in(installer, root);
            std::string where = "byte " + std::to_string(position) + " ^ " + std::to_string(flip);
            // Beside the target directory there is the sentinel, and nothing else.
            for (const std::string &path : list_tree(scratch.path))
                EXPECT_TRUE(path == "SENTINEL" || path.compare(0, 7, "target/") == 0) << where << ": " << path;
            EXPECT_EQ(read_file(scratch.path + "/SENTINEL"), "here") << where;
            if (result.status == 2) {
                refused++;
                EXPECT_EQ(list_tree(root), std::vector<std::string>{"setup"}) << where;
                continue;
            }
            ran++;
            ASSERT_TRUE(result.status == 0 || result.status == 1) << where << ": status " << result.status;
            // Honest: a failure is named and keeps the installer; success is silent.
            EXPECT_EQ(result.status == 1, !result.err.empty()) << where << "\n" << result.err;
            EXPECT_EQ(path_exists(installer), result.status == 1) << where;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(ran, 0) << "some corruptions still tile, as a changed kind of an empty record does";
}

}  // namespace

namespace {

// A tmpfs of the given size, mounted for the test; only root can mount one.
struct SmallDisk {
    ScratchDir scratch;
    std::string path;
    bool mounted = false;
    explicit SmallDisk(const char *options)
    {
        path = scratch.path + "/disk";
        mkdir(path.c_str(), 0755);
        std::string command = "mount -t tmpfs -o " + std::string(options) + " tmpfs '" + path + "' 2>/dev/null";
        mounted = geteuid() == 0 && system(command.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted)
            (void)system(("umount '" + path + "'").c_str());
    }
    long long free_bytes() const
    {
        struct statvfs status;
        statvfs(path.c_str(), &status);
        return (long long)status.f_bavail * (long long)status.f_frsize;
    }
};

TEST(Faults, APackageThatCannotFitIsRefusedBeforeAnythingIsWritten)
{
    // Each file takes whole blocks of 4 KiB on a tmpfs, each directory one,
    // and each file or directory an inode: a package can fail any of them.
    std::vector<Entry> big = {dir_entry("."), file_entry("SMALL.TXT", "s"),
                              file_entry("BIG.DAT", pattern_bytes(2000000, 1))};
    std::vector<Entry> tiny = {dir_entry("."), dir_entry("SUB")};
    for (int i = 0; i < 1000; i++)
        tiny.push_back(file_entry("F" + std::to_string(i), "x"));
    std::vector<Entry> many = {dir_entry(".")};
    for (int i = 0; i < 100; i++)
        many.push_back(touch_entry("E" + std::to_string(i)));
    struct Case {
        const char *title, *options;
        std::vector<Entry> package;
        std::string message;  // behind the figures
        long long needed;     // -1: the free inodes are the figure
    } cases[] = {
        {"a file larger than the free space", "size=1m", big, " bytes needed, ", 4096 + 2002944},
        {"a thousand one-byte files, a block each", "size=1m", tiny, " bytes needed, ", 4096 + 1000 * 4096},
        {"more files than free inodes", "size=1m,nr_inodes=50", many, " files and directories needed, ", 102},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        SmallDisk disk(c.options);
        if (!disk.mounted)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        std::string installer = disk.scratch.path + "/setup";
        write_installer(installer, read_stub(), c.package);
        struct statvfs status;
        statvfs(disk.path.c_str(), &status);
        bool inodes = std::string(c.message).find("files") != std::string::npos;
        long long free_figure = inodes ? (long long)status.f_favail : disk.free_bytes();
        ProcessResult result = run_in(installer, disk.path);
        EXPECT_EQ(result.status, 3);
        std::string figures = std::to_string(c.needed) + c.message + std::to_string(free_figure) + " free";
        EXPECT_EQ(result.err, (inodes ? "Not enough room for new files: " : "Not enough disk space: ") + figures +
                                  "; nothing was installed.\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(list_tree(disk.path), std::vector<std::string>{});
        EXPECT_TRUE(path_exists(installer));

        // plan gives the same figures.
        ProcessResult planned = run_process(VEMOPKG_PATH, {"plan", installer, disk.path}, ProcessOptions{});
        std::string line = inodes ? "Files and directories: " + std::to_string(c.needed) + " new, " +
                                        std::to_string(free_figure) + " free"
                                  : "Disk space: " + figures;
        EXPECT_TRUE(contains(planned.out, line + "; the installer would refuse to start\n")) << planned.out;
    }
}

TEST(Faults, APackageThatTakesEveryFreeInodeIsLaidDownWhole)
{
    // New directories are built apart in a directory of the installer's
    // own, which needs an inode the package does not count: on a disk
    // with none to spare, they are made in place instead.
    for (const char *threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
        SCOPED_TRACE(threads);
        SmallDisk disk("size=1m,nr_inodes=30");
        if (!disk.mounted)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        struct statvfs status;
        statvfs(disk.path.c_str(), &status);
        // The current directory's CONFIG.DAT, NEW and its files, the
        // marker and the lock: every free inode.
        int files = (int)status.f_favail - 4;
        ASSERT_GT(files, 0);
        std::vector<Entry> package = {dir_entry("."), file_entry("CONFIG.DAT", "c"), dir_entry("NEW")};
        for (int i = 0; i < files; i++)
            package.push_back(file_entry("F" + std::to_string(i), "f"));
        std::string installer = disk.scratch.path + "/setup";
        write_installer(installer, read_stub(), package);
        ProcessResult result = run_in(installer, disk.path, ProcessOptions{"", {threads}});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(path_exists(disk.path + "/NEW/F" + std::to_string(files - 1)));
    }
}

TEST(Faults, KeptFilesAndReplacedLengthsDoNotCountAgainstTheSpace)
{
    SmallDisk disk("size=1m");
    if (!disk.mounted)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // 600 KB kept as it is; 300 KB replaced by 100 KB, which needs its 100 KB
    // beside the old file and then gives 200 KB back; then 200 KB new. At
    // most 100 KB more is held at any moment.
    write_file(disk.path + "/KEPT.DAT", pattern_bytes(600000, 1));
    write_file(disk.path + "/SHRINK.DAT", pattern_bytes(300000, 2));
    std::string installer = disk.scratch.path + "/setup";
    write_installer(installer, read_stub(),
                    {keep_entry(), dir_entry("."), file_entry("KEPT.DAT", pattern_bytes(700000, 3)), replace_entry(),
                     dir_entry("."), file_entry("SHRINK.DAT", pattern_bytes(100000, 4)),
                     file_entry("NEW.DAT", pattern_bytes(200000, 5))});
    ASSERT_LT(disk.free_bytes(), 200000) << "counted whole, NEW.DAT alone would not fit";
    ProcessResult result = run_in(installer, disk.path);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(disk.path + "/KEPT.DAT"), pattern_bytes(600000, 1));
    EXPECT_EQ(read_file(disk.path + "/SHRINK.DAT"), pattern_bytes(100000, 4));
    EXPECT_EQ(read_file(disk.path + "/NEW.DAT"), pattern_bytes(200000, 5));
}

TEST(Faults, AnUpdateThatFitsOnlyOneFileAtATimeIsWrittenOneAtATime)
{
    // Four files of 1.5 MB replaced by new ones: one at a time the disk holds
    // the old four and one new beside them; four writers at once would need
    // room for all four new ones beside the old.
    SmallDisk disk("size=8m");
    if (!disk.mounted)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::vector<Entry> package = {dir_entry(".")};
    for (int i = 0; i < 4; i++) {
        std::string name = "PART" + std::to_string(i) + ".DAT";
        write_file(disk.path + "/" + name, pattern_bytes(1500000, i));
        package.push_back(file_entry(name, pattern_bytes(1500000, 10 + i)));
    }
    ASSERT_LT(disk.free_bytes(), 2 * 1500000) << "two new files beside the old would not fit";
    std::string installer = disk.scratch.path + "/setup";
    write_installer(installer, read_stub(), package);
    ProcessResult result = run_process(installer, {}, ProcessOptions{disk.path, {"VEMO_THREADS=4"}});
    EXPECT_EQ(result.status, 0) << result.err;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(read_file(disk.path + "/PART" + std::to_string(i) + ".DAT"), pattern_bytes(1500000, 10 + i)) << i;
}

TEST(Faults, ADiskThatFillsDuringTheRunGivesWritersTheResultOfOneThread)
{
    // The disk fills behind the space count's back: a package command fills
    // the directory's own disk, or the files go to a data disk mounted in
    // the directory, which the count does not look at. The files fit only
    // in part, and which ones is the walk's order's to decide: writers at
    // small files while a large one is written find the disk full for a
    // moment, and small files after a large one, put in place first, take
    // the space that it would have had.
    struct Case {
        const char *title;
        const char *options;  // of the small disk
        std::string fill;     // the command's script, filling the directory's disk; empty: a data disk
        std::vector<std::pair<std::string, size_t>> files;  // directory (a "D" number) or file, and size
    };
    auto small_dirs = [](int first, int count) {
        std::vector<std::pair<std::string, size_t>> files;
        for (int d = first; d < first + count; d++)
            files.push_back({"D" + std::to_string(d), 40000});
        return files;
    };
    auto join = [](std::vector<std::vector<std::pair<std::string, size_t>>> parts) {
        std::vector<std::pair<std::string, size_t>> files;
        for (const auto &part : parts)
            files.insert(files.end(), part.begin(), part.end());
        return files;
    };
    // 3 MB stay free once the command has run.
    std::string fill_bytes = "head -c $(($(df --output=avail -B1 . | tail -1) - 3000000)) /dev/zero > FILLER\n";
    std::string fill_inodes = "mkdir FILL; i=$(($(df --output=iavail . | tail -1) - 22)); "
                              "while [ $i -gt 0 ]; do : > FILL/$i; i=$((i-1)); done\n";
    auto cannot_fit = join({small_dirs(0, 2), {{"BIG1.DAT", 4000000}}, small_dirs(2, 6), {{"BIG2.DAT", 2000000}},
                            small_dirs(8, 2)});
    auto fits_first = join({small_dirs(0, 2), {{"BIG.DAT", 2400000}}, small_dirs(2, 6)});
    Case cases[] = {
        {"a command fills the disk; large files cannot fit, small ones can", "size=24m", fill_bytes, cannot_fit},
        {"a command fills the disk; a large file fits before the small ones after it", "size=24m", fill_bytes,
         fits_first},
        {"a command takes the inodes", "size=24m,nr_inodes=400", fill_inodes, small_dirs(0, 10)},
        {"a data disk fills; large files cannot fit, small ones can", "size=3m", "", cannot_fit},
        {"a data disk fills; a large file fits before the small ones after it", "size=3m", "", fits_first},
    };
    struct Outcome {
        int status;
        std::string err;
        std::map<std::string, std::string> tree;  // every path on the small disk, with a file's content
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // On a data disk the files go to the directory where it is mounted.
        std::string on_disk = c.fill.empty() ? "disk" : ".", prefix = c.fill.empty() ? "disk\\" : "";
        std::vector<Entry> package = {dir_entry(".")};
        if (!c.fill.empty())
            package.push_back(exec_entry("sh ../fill.sh"));
        for (const auto &file : c.files) {
            if (file.first[0] == 'D') {
                package.push_back(dir_entry(prefix + file.first));
                for (int i = 0; i < 5; i++)
                    package.push_back(file_entry("F" + std::to_string(i) + ".DAT",
                                                 pattern_bytes(file.second, (unsigned)package.size())));
            } else {
                package.push_back(dir_entry(on_disk));
                package.push_back(file_entry(file.first, pattern_bytes(file.second, (unsigned)file.second)));
            }
        }
        package.push_back(dir_entry(on_disk));
        package.push_back(file_entry("LAST.TXT", "last"));
        auto install = [&](const char *threads) {
            Outcome outcome{-1, "", {}};
            SmallDisk disk(c.options);
            if (!disk.mounted)
                return outcome;
            std::string root = c.fill.empty() ? disk.scratch.path : disk.path;
            write_file(disk.scratch.path + "/fill.sh", c.fill);
            std::string installer = disk.scratch.path + "/setup";
            write_installer(installer, read_stub(), package);
            ProcessResult result =
                run_process(installer, {}, ProcessOptions{root, {"COMSPEC=/bin/sh", std::string("VEMO_THREADS=") + threads}});
            outcome.status = result.status;
            outcome.err = result.err;
            for (const std::string &path : list_tree(disk.path))
                if (path.rfind("FILL", 0) != 0)
                    outcome.tree[path] = path.back() == '/' ? "" : read_file(disk.path + "/" + path);
            return outcome;
        };
        Outcome alone = install("1");
        if (alone.status < 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        EXPECT_EQ(alone.status, 1);
        EXPECT_TRUE(contains(alone.err, "No space left on device")) << alone.err;
        EXPECT_TRUE(alone.tree.count(c.fill.empty() ? "D1/F4.DAT" : "D0/F0.DAT")) << "the first files fit";
        for (int run = 0; run < 5; run++) {
            SCOPED_TRACE("run " + std::to_string(run) + " with 8 threads");
            Outcome writers = install("8");
            EXPECT_EQ(writers.status, alone.status);
            EXPECT_EQ(writers.err, alone.err);
            std::vector<std::string> alone_paths, writer_paths;
            for (const auto &entry : alone.tree)
                alone_paths.push_back(entry.first);
            for (const auto &entry : writers.tree)
                writer_paths.push_back(entry.first);
            EXPECT_EQ(writer_paths, alone_paths);
            EXPECT_TRUE(writers.tree == alone.tree) << "the same contents";
        }
    }
}

TEST(Faults, WritersStayWithinALowLimitOnOpenHandles)
{
    // A file a directory, each large enough to keep writers busy: files in
    // flight would hold a directory handle each, past the limit.
    ScratchDir scratch;
    std::string content = pattern_bytes(400000, 7);
    std::vector<Entry> package;
    for (int i = 0; i < 300; i++) {
        package.push_back(dir_entry("D" + std::to_string(i)));
        package.push_back(file_entry("F.DAT", content));
    }
    std::string installer = scratch.path + "/setup";
    write_installer(installer, read_stub(), package);
    for (const char *limit : {"12", "24", "40"}) {
        SCOPED_TRACE(std::string("at most ") + limit + " handles");
        std::string root = scratch.path + "/target-" + limit, copy = scratch.path + "/setup-" + limit;
        mkdir(root.c_str(), 0755);
        write_file(copy, read_file(installer));
        chmod(copy.c_str(), 0755);
        ProcessResult result = run_process("/bin/sh", {"-c", std::string("ulimit -n ") + limit + " && exec \"$0\"", copy},
                                           ProcessOptions{root, {"VEMO_THREADS=4"}});
        EXPECT_EQ(result.status, 0) << result.err;
        for (int i = 0; i < 300; i += 37)
            EXPECT_EQ(read_file(root + "/D" + std::to_string(i) + "/F.DAT"), content) << i;
    }
}

// What vemopkg plan says of a run in the directory: its first line, or its
// standard error when it refuses.
ProcessResult plan_of(const std::string &installer, const std::string &directory)
{
    return run_process(VEMOPKG_PATH, {"plan", installer, directory}, ProcessOptions{});
}

TEST(Faults, AFailureInAReplaceSectionEndsTheFreshInstallationOneInAKeepSectionKeepsItFresh)
{
    const std::string marker = "/.vemo-install-incomplete";
    struct Case {
        const char *title;
        const char *occupied;  // a directory stands at this file's target, for good
        bool stays_fresh;
    } cases[] = {
        {"a program file in the replace section", "VEMO.EXE", false},
        {"a data file in the keep section", "USERS.DAT", true},
    };
    for (const std::string threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"})
    for (const Case &c : cases) {
        SCOPED_TRACE(threads + ": " + c.title);
        ScratchDir scratch;
        std::string root = scratch.path + "/target", installer = root + "/setup";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/" + c.occupied).c_str(), 0755);
        write_installer(installer, read_stub(),
                        {keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "default"),
                         file_entry("USERS.DAT", "users"), file_entry("TEXTS.TXT", "texts"), replace_entry(),
                         dir_entry("."), file_entry("VEMO.EXE", "program"), file_entry("HELP.TXT", "help")});
        chmod(installer.c_str(), 0755);
        ProcessResult first = run_in(installer, root, ProcessOptions{"", {threads}});
        EXPECT_EQ(first.status, 1) << first.err;
        EXPECT_TRUE(contains(first.err, std::string("vemo-install: ") + c.occupied +
                                            ": the file could not be opened for writing: Is a directory"))
            << first.err;
        EXPECT_TRUE(path_exists(installer)) << "an incomplete run keeps the installer";
        EXPECT_EQ(path_exists(root + marker), c.stays_fresh);
        EXPECT_TRUE(contains(plan_of(installer, root).out,
                             c.stays_fresh ? "Fresh installation in " + root + ": .vemo-install-incomplete is there"
                                           : "Update installation in " + root + ": CONFIG.DAT is there"))
            << "plan names what makes the next run fresh or an update";

        // The operator sets the product up; the next run must leave that be
        // unless the installation is still unfinished.
        write_file(root + "/CONFIG.DAT", "the operator's");
        unlink((root + "/TEXTS.TXT").c_str());
        ProcessResult second = run_in(installer, root, ProcessOptions{"", {threads}});
        EXPECT_EQ(second.status, 1) << second.err;
        EXPECT_EQ(read_file(root + "/CONFIG.DAT"), "the operator's");
        EXPECT_EQ(path_exists(root + "/TEXTS.TXT"), c.stays_fresh)
            << "only a fresh run lays down a keep section's file that the operator deleted";
        EXPECT_EQ(read_file(root + "/HELP.TXT"), "help");
        EXPECT_EQ(path_exists(root + marker), c.stays_fresh);
    }
}

TEST(Faults, SomethingElseAtTheMarkersOrTheLocksNameIsRefusedBeforeAnythingIsDone)
{
    struct Shape {
        const char *title;
        const char *stands;  // what the message says stands there
    } shapes[] = {
        {"a directory", "a directory"},
        {"a link to a file", "a link"},
        {"a dangling link", "a link"},
        {"a FIFO", "a FIFO, a device or a socket"},
    };
    for (const char *name : {".vemo-install-incomplete", ".vemo-install-lock"})
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(std::string(name) + ": " + shape.title);
        ScratchDir scratch;
        std::string root = scratch.path + "/target", installer = root + "/setup", path = root + "/" + name;
        mkdir(root.c_str(), 0755);
        // An update installation whose operator emptied CONFIG.DAT and
        // deleted a text: a fresh run would lay both down again.
        write_file(root + "/CONFIG.DAT", "");
        write_file(root + "/VEMO.EXE", "old program");
        std::string title = shape.title;
        int made = 0;
        if (title == "a directory")
            made = mkdir(path.c_str(), 0755);
        else if (title == "a link to a file")
            made = symlink("CONFIG.DAT", path.c_str());
        else if (title == "a dangling link")
            made = symlink("NOWHERE", path.c_str());
        else
            made = mkfifo(path.c_str(), 0644);
        ASSERT_EQ(made, 0);
        write_installer(installer, read_stub(),
                        {keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "default"),
                         file_entry("TEXTS.TXT", "texts"), replace_entry(), dir_entry("."),
                         file_entry("VEMO.EXE", "new program")});
        chmod(installer.c_str(), 0755);
        std::vector<std::string> before = list_tree(root);
        for (const std::string threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
            ProcessResult result = run_in(installer, root, ProcessOptions{"", {threads}});
            EXPECT_EQ(result.status, 1) << threads << "\n" << result.err;
            EXPECT_TRUE(contains(result.err, std::string("vemo-install: ") + name + ": " + shape.stands +
                                                 " stands there; the installer keeps this name"))
                << result.err;
            EXPECT_TRUE(contains(result.err, "; nothing was installed.\n")) << result.err;
            EXPECT_EQ(result.out, "") << "the screen is not drawn";
            EXPECT_EQ(list_tree(root), before) << "nothing is changed, and the installer is kept";
            EXPECT_EQ(read_file(root + "/CONFIG.DAT"), "");
            EXPECT_EQ(read_file(root + "/VEMO.EXE"), "old program");
        }
        if (std::string(name) == ".vemo-install-incomplete") {
            ProcessResult planned = plan_of(installer, root);
            EXPECT_EQ(planned.status, 1);
            EXPECT_TRUE(contains(planned.err, std::string(shape.stands) + " stands there; the installer keeps this "
                                                                          "name for its marker"))
                << planned.err;
            EXPECT_TRUE(contains(planned.err, "the installer would refuse to start and change nothing"))
                << planned.err;
        }
    }

    // A lock file that a killed run left is taken over, and goes at the end.
    ScratchDir scratch;
    std::string installer = scratch.path + "/setup";
    write_file(scratch.path + "/.vemo-install-lock", "");
    write_installer(installer, read_stub(), {dir_entry("."), file_entry("A.TXT", "a")});
    ProcessResult result = run_in(installer, scratch.path);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(list_tree(scratch.path), std::vector<std::string>{"A.TXT"});
}

TEST(Faults, ASecondInstallerInTheSameDirectoryChangesNothingWhileTheFirstRuns)
{
    for (const std::string threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
        SCOPED_TRACE(threads);
        ScratchDir scratch;
        std::string root = scratch.path, first = root + "/first", second = root + "/second";
        // The first run waits in its command until the test lets it go.
        write_installer(first, read_stub(),
                        {dir_entry("."), file_entry("WAIT.SH", "touch WAITING; while [ ! -e GO ]; do sleep 0.01; done\n"),
                         exec_entry("sh WAIT.SH"), file_entry("FIRST.TXT", "first")});
        write_installer(second, read_stub(), {keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "second's"),
                                         replace_entry(), dir_entry("."), file_entry("WAIT.SH", "second's")});
        chmod(first.c_str(), 0755);
        chmod(second.c_str(), 0755);
        ProcessOptions options{root, {"COMSPEC=/bin/sh", threads}};
        ProcessResult first_result;
        std::thread running([&]() { first_result = run_process(first, {}, options); });
        while (!path_exists(root + "/WAITING"))
            usleep(10000);
        std::vector<std::string> before = list_tree(root);
        EXPECT_TRUE(contains(read_file(root + "/WAIT.SH"), "touch WAITING"));

        ProcessResult refused = run_process(second, {}, options);
        EXPECT_EQ(refused.status, 4) << refused.err;
        EXPECT_EQ(refused.err, "Another installer is running in this directory; nothing was installed. Run this "
                               "one again once that one has ended.\n");
        EXPECT_EQ(refused.out, "") << "the screen is not drawn";
        EXPECT_EQ(list_tree(root), before) << "nothing is changed, and the second installer is kept";

        write_file(root + "/GO", "");
        running.join();
        EXPECT_EQ(first_result.status, 0) << first_result.err;
        EXPECT_EQ(read_file(root + "/FIRST.TXT"), "first");
        EXPECT_FALSE(path_exists(root + "/.vemo-install-lock")) << "the lock goes with the run";
        EXPECT_FALSE(path_exists(root + "/.vemo-install-incomplete"));

        // Once the first has ended, the second runs.
        ProcessResult again = run_process(second, {}, options);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(read_file(root + "/WAIT.SH"), "second's");
        EXPECT_EQ(list_tree(root), (std::vector<std::string>{"CONFIG.DAT", "FIRST.TXT", "GO", "WAIT.SH", "WAITING"}));
    }
}

// The paths below root of temporaries that a run writes files under.
std::vector<std::string> temporaries_in(const std::string &root)
{
    std::vector<std::string> found;
    for (const std::string &path : list_tree(root))
        if (path.find(".vemo-part-") != std::string::npos)
            found.push_back(path);
    return found;
}

TEST(Faults, TemporariesThatAKilledRunLeftAreRemovedByTheNextRunOnAnyNumberOfThreads)
{
    std::vector<Entry> package = {keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "default"), replace_entry(),
                                  dir_entry(".")};
    for (int i = 0; i < 4; i++)
        package.push_back(file_entry("BIG" + std::to_string(i) + ".DAT", pattern_bytes(1 << 20, i)));
    package.push_back(dir_entry("SUB"));
    for (int i = 0; i < 4; i++)
        package.push_back(file_entry("S" + std::to_string(i) + ".DAT", pattern_bytes(1 << 20, 10 + i)));

    // Killed for real: writers write under temporary names, and the first
    // that renames its file into place takes the kill with its temporary
    // still there.
    if (system("strace -o /dev/null -e trace=none true 2>/dev/null") == 0 && !dynamically_linked(read_stub())) {
        for (const char *rerun : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
            SCOPED_TRACE(std::string("killed with writers, run again with ") + rerun);
            ScratchDir scratch;
            std::string installer = scratch.path + "/setup";
            write_installer(installer, read_stub(), package);
            chmod(installer.c_str(), 0755);
            ProcessResult killed = run_process(
                "/usr/bin/strace",
                {"-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e", "inject=renameat2:signal=SIGKILL:when=1",
                 installer},
                ProcessOptions{scratch.path, {"COMSPEC=/bin/true", "VEMO_THREADS=4"}});
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
            ASSERT_FALSE(temporaries_in(scratch.path).empty()) << "the kill leaves a temporary";
            ProcessResult again = run_in(installer, scratch.path, ProcessOptions{"", {rerun}});
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(temporaries_in(scratch.path), std::vector<std::string>{});
            EXPECT_EQ(read_file(scratch.path + "/SUB/S3.DAT"), pattern_bytes(1 << 20, 13));
        }
    }

    // Planted where the next run never writes under that name: beside
    // CONFIG.DAT, whose keep section an update skips, for a file that the
    // package no longer has, one read-only. A directory of such a name is no
    // temporary, and stays.
    for (const char *rerun : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
        SCOPED_TRACE(std::string("planted, run with ") + rerun);
        ScratchDir scratch;
        std::string root = scratch.path, installer = scratch.path + "/setup";
        write_installer(installer, read_stub(), package);
        write_file(root + "/CONFIG.DAT", "the operator's");
        mkdir((root + "/SUB").c_str(), 0755);
        write_file(root + "/.vemo-part-CONFIG.DAT", "half");
        write_file(root + "/.vemo-part-OLD.DAT", "half");
        write_file(root + "/SUB/.vemo-part-S0.DAT", "half");
        write_file(root + "/SUB/.vemo-part-GONE.DAT", "half");
        chmod((root + "/SUB/.vemo-part-GONE.DAT").c_str(), 0444);
        mkdir((root + "/SUB/.vemo-part-DIR").c_str(), 0755);
        ProcessResult result = run_in(installer, root, ProcessOptions{"", {rerun}});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(temporaries_in(root), std::vector<std::string>{"SUB/.vemo-part-DIR/"});
        EXPECT_EQ(read_file(root + "/CONFIG.DAT"), "the operator's");
        EXPECT_EQ(read_file(root + "/SUB/S0.DAT"), pattern_bytes(1 << 20, 10));
    }
}

// Plants, in every directory of the staging tree below dir, what no run of
// ours makes but another program could: a FIFO, which blocks whoever opens
// it, and links to a directory and a file outside.
void plant_hostile_entries(const std::string &dir, const std::string &outside)
{
    std::vector<std::string> directories = {""};
    for (const std::string &path : list_tree(dir))
        if (path.back() == '/')
            directories.push_back("/" + path.substr(0, path.size() - 1));
    for (const std::string &inner : directories) {
        std::string at = dir + inner;
        ASSERT_EQ(mkfifo((at + "/PIPE").c_str(), 0644), 0) << at;
        ASSERT_EQ(symlink(outside.c_str(), (at + "/OUTDIR").c_str()), 0) << at;
        ASSERT_EQ(symlink((outside + "/KEEP").c_str(), (at + "/OUTFILE").c_str()), 0) << at;
    }
}

TEST(Faults, NewDirectoriesThatARunLeftInTheMakingAreRemovedByTheNextRun)
{
    bool traceable = system("strace -o /dev/null -e trace=none true 2>/dev/null") == 0 && !dynamically_linked(read_stub());
    std::vector<Entry> package = {dir_entry("."),     file_entry("CONFIG.DAT", "c"), dir_entry("NEW"),
                                  file_entry("A.DAT", pattern_bytes(30000, 1)),     dir_entry("NEW\\SUB"),
                                  file_entry("B.DAT", "b"),                        dir_entry("TWO"),
                                  file_entry("C.DAT", "c")};
    const std::map<std::string, std::string> laid = {
        {"CONFIG.DAT", "c"}, {"NEW/A.DAT", pattern_bytes(30000, 1)}, {"NEW/SUB/B.DAT", "b"}, {"TWO/C.DAT", "c"}};
    enum Staging { NONE, LINK, FIFO };
    struct Case {
        const char *title;
        bool killed_first;  // a run killed as it moves its first tree into place comes first
        bool planted;       // a half-built tree, as a kill leaves one, with a read-only file and a link out
        bool hostile;       // a FIFO and links out in every directory of what is staged, and at a tree's name
        Staging staging;    // what else stands at the staging directory's name
        bool no_flags;      // renameat2 refuses its flags (EINVAL), as some filesystems do
        int clear_killed;   // the run that clears the leftovers is killed at its Nth unlinkat first (0: not)
    } cases[] = {
        {"killed as its first tree went into place", true, false, false, NONE, false, 0},
        {"a half-built tree with a read-only file and a link out", false, true, false, NONE, false, 0},
        {"the same, where renameat2 takes no flags", false, true, false, NONE, true, 0},
        {"a link at the staging name: never followed, and directories made in place", false, false, false, LINK,
         false, 0},
        {"a FIFO at the staging name: never opened, and directories made in place", false, false, false, FIFO, false,
         0},
        {"killed as its first tree went into place, then FIFOs and links out planted in it", true, false, true, NONE,
         false, 0},
        {"FIFOs and links out in a half-built tree", false, true, true, NONE, false, 0},
        {"FIFOs and links out, and the run that clears them killed half way", false, true, true, NONE, false, 3},
    };
    for (const Case &c : cases)
        for (const char *threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
            SCOPED_TRACE(std::string(c.title) + ", " + threads);
            if ((c.killed_first || c.no_flags || c.clear_killed) && !traceable)
                continue;
            ScratchDir scratch;
            std::string root = scratch.path + "/target", outside = scratch.path + "/outside";
            std::string installer = root + "/setup", staging = root + "/.vemo-staging";
            mkdir(root.c_str(), 0755);
            mkdir(outside.c_str(), 0755);
            write_file(outside + "/KEEP", "outside");
            write_installer(installer, read_stub(), package);
            chmod(installer.c_str(), 0755);
            // A run that opens a FIFO would wait for a writer for ever.
            auto run = [&](std::vector<std::string> strace_options, const char *threads_set) {
                std::vector<std::string> arguments = {"30"};
                if (!strace_options.empty()) {
                    arguments.insert(arguments.end(), {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"});
                    arguments.insert(arguments.end(), strace_options.begin(), strace_options.end());
                }
                arguments.push_back(installer);
                return run_process("/usr/bin/timeout", arguments,
                                   ProcessOptions{root, {"COMSPEC=/bin/true", threads_set}});
            };
            if (c.killed_first) {
                ProcessResult killed = run({"-e", "trace=renameat2", "-e", "inject=renameat2:signal=SIGKILL:when=1"},
                                           "VEMO_THREADS=1");
                ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
                ASSERT_TRUE(path_exists(staging + "/1/SUB/B.DAT")) << "the kill leaves the tree apart";
                EXPECT_FALSE(path_exists(root + "/NEW")) << "nothing of it in place";
            }
            if (c.planted) {
                write_file(root + "/.vemo-install-incomplete", "");
                mkdir(staging.c_str(), 0755);
                mkdir((staging + "/3").c_str(), 0755);
                mkdir((staging + "/3/SUB").c_str(), 0755);
                write_file(staging + "/3/SUB/HALF.DAT", "half");
                chmod((staging + "/3/SUB/HALF.DAT").c_str(), 0444);
                ASSERT_EQ(symlink(outside.c_str(), (staging + "/3/OUT").c_str()), 0);
            }
            if (c.hostile) {
                plant_hostile_entries(staging, outside);
                ASSERT_EQ(symlink(outside.c_str(), (staging + "/7").c_str()), 0);
                ASSERT_EQ(mkfifo((staging + "/8").c_str(), 0644), 0);
            }
            if (c.staging == LINK) {
                ASSERT_EQ(symlink(outside.c_str(), staging.c_str()), 0);
            }
            if (c.staging == FIFO) {
                ASSERT_EQ(mkfifo(staging.c_str(), 0644), 0);
            }
            if (c.clear_killed) {
                std::string when = "inject=unlinkat:signal=SIGKILL:when=" + std::to_string(c.clear_killed);
                ProcessResult killed = run({"-e", "trace=unlinkat", "-e", when}, threads);
                ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
                EXPECT_TRUE(path_exists(staging)) << "killed before the leftovers were all gone";
                EXPECT_EQ(list_tree(outside), std::vector<std::string>{"KEEP"});
            }
            ProcessResult result =
                run(c.no_flags ? std::vector<std::string>{"-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"}
                               : std::vector<std::string>{},
                    threads);
            EXPECT_EQ(result.status, 0) << "124 is the run held for 30 seconds: " << result.err;
            for (const auto &file : laid) {
                EXPECT_TRUE(path_exists(root + "/" + file.first) && read_file(root + "/" + file.first) == file.second)
                    << file.first;
            }
            EXPECT_EQ(list_tree(outside), std::vector<std::string>{"KEEP"}) << "nothing outside is touched";
            EXPECT_EQ(read_file(outside + "/KEEP"), "outside");
            struct stat left;
            if (c.staging == LINK) {
                EXPECT_TRUE(lstat(staging.c_str(), &left) == 0 && S_ISLNK(left.st_mode)) << "not ours to remove";
            } else if (c.staging == FIFO) {
                EXPECT_TRUE(lstat(staging.c_str(), &left) == 0 && S_ISFIFO(left.st_mode)) << "not ours to remove";
            } else {
                EXPECT_NE(lstat(staging.c_str(), &left), 0) << "the staging directory goes with the run";
            }
        }
}

TEST(Faults, TheOperatorsOwnLinksInAKeepSectionStayAndTheirFilesAreKeptOrStamped)
{
    // A fresh run (the marker of one cut short is there) lays the keep
    // section down again: what the operator linked stays as the operator
    // made it, or a file cut short would be taken for complete forever.
    for (const std::string threads : {"VEMO_THREADS=1", "VEMO_THREADS=4"}) {
        SCOPED_TRACE(threads);
        ScratchDir scratch;
        std::string root = scratch.path + "/target", data = scratch.path + "/data";
        mkdir(root.c_str(), 0755);
        mkdir(data.c_str(), 0755);
        mkdir((root + "/REAL").c_str(), 0755);
        write_file(root + "/.vemo-install-incomplete", "");
        write_file(data + "/CONFIG.DAT", "the operator's");
        write_file(root + "/REAL/MSGS.TXT", "messages");
        write_file(data + "/CALLERS.LOG", "callers");
        write_file(data + "/EMPTY.DAT", "");
        ASSERT_EQ(symlink((data + "/CONFIG.DAT").c_str(), (root + "/CONFIG.DAT").c_str()), 0);
        ASSERT_EQ(symlink("REAL/MSGS.TXT", (root + "/MSGS.TXT").c_str()), 0);
        ASSERT_EQ(symlink((data + "/CALLERS.LOG").c_str(), (root + "/CALLERS.LOG").c_str()), 0);
        ASSERT_EQ(symlink((data + "/NOWHERE").c_str(), (root + "/GONE.DAT").c_str()), 0);
        ASSERT_EQ(symlink((data + "/EMPTY.DAT").c_str(), (root + "/EMPTY.DAT").c_str()), 0);
        unsigned date = 0x1C28, time = 0x1440;
        std::string installer = scratch.path + "/setup";
        write_installer(installer, read_stub(),
                        {keep_entry(), dir_entry("."), file_entry("CONFIG.DAT", "default"),
                         file_entry("MSGS.TXT", "package's"), touch_entry("CALLERS.LOG", date, time),
                         file_entry("GONE.DAT", "package's"), file_entry("EMPTY.DAT", "package's"),
                         dir_entry("REAL"), file_entry("MSGS.TXT", "package's")});
        std::string planned = plan_of(installer, root).out;
        // Its rows: the action in 19 columns, two blanks, the path.
        for (std::pair<std::string, std::string> row :
             {std::make_pair("keep file", "CONFIG.DAT"), std::make_pair("keep file", "MSGS.TXT"),
              std::make_pair("stamp file", "CALLERS.LOG"), std::make_pair("replace file", "GONE.DAT"),
              std::make_pair("replace file", "EMPTY.DAT")}) {
            std::string line = row.first + std::string(19 - row.first.size(), ' ') + "  " + row.second + "\n";
            EXPECT_TRUE(contains(planned, line)) << line << planned;
        }
        ProcessResult result = run_in(installer, root, ProcessOptions{"", {threads}});
        EXPECT_EQ(result.status, 0) << result.err;
        struct stat status;
        for (const char *link : {"CONFIG.DAT", "MSGS.TXT", "CALLERS.LOG"}) {
            ASSERT_EQ(lstat((root + "/" + link).c_str(), &status), 0) << link;
            EXPECT_TRUE(S_ISLNK(status.st_mode)) << link << " is still the operator's link";
        }
        EXPECT_EQ(read_file(data + "/CONFIG.DAT"), "the operator's");
        EXPECT_EQ(read_file(root + "/REAL/MSGS.TXT"), "messages");
        EXPECT_EQ(read_file(data + "/CALLERS.LOG"), "callers");
        EXPECT_EQ(modification_seconds(data + "/CALLERS.LOG"), dos_stamp_seconds(date, time))
            << "the file that the link names takes the stamp";
        // Nothing there to keep: the link goes for the file, never written through.
        for (const char *replaced : {"GONE.DAT", "EMPTY.DAT"}) {
            ASSERT_EQ(lstat((root + "/" + replaced).c_str(), &status), 0) << replaced;
            EXPECT_TRUE(S_ISREG(status.st_mode)) << replaced;
            EXPECT_EQ(read_file(root + "/" + replaced), "package's") << replaced;
        }
        EXPECT_EQ(list_tree(data), (std::vector<std::string>{"CALLERS.LOG", "CONFIG.DAT", "EMPTY.DAT"}));
        EXPECT_EQ(read_file(data + "/EMPTY.DAT"), "");
        EXPECT_FALSE(path_exists(installer));
    }
}

// Sets the time zone of this process for its lifetime, and puts the old one
// back after.
struct ZoneForTest {
    std::string previous;
    bool had;
    explicit ZoneForTest(const char *zone) : had(getenv("TZ") != nullptr)
    {
        if (had)
            previous = getenv("TZ");
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneForTest()
    {
        if (had)
            setenv("TZ", previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST(Faults, ShortOfMemoryARunCompletesOrChangesNothing)
{
    // Units for every writer, a large file, and an integrity block: every
    // allocation that a run makes, at its start and in the walk, is asked
    // for. Stamped in a zone that is not UTC, so that a stamp converted
    // without the zone shows.
    if (dynamically_linked(read_stub()))
        GTEST_SKIP() << "the stub is linked dynamically (a sanitizer build): its loader and the sanitizer's "
                        "shadow memory need more room than the limits leave";
    ZoneForTest zone("Europe/Berlin");
    ScratchDir scratch;
    std::vector<Entry> package;
    std::map<std::string, std::string> files;
    for (int d = 0; d < 4; d++) {
        std::string dir = "D" + std::to_string(d);
        package.push_back(dir_entry(dir));
        for (int i = 0; i < 100; i++) {
            std::string name = "F" + std::to_string(i) + ".TXT";
            files[dir + "/" + name] = pattern_bytes(300 + i, 100 * d + i);
            package.push_back(file_entry(name, files[dir + "/" + name], 0x1CE8, 0x6000));
        }
    }
    package.push_back(dir_entry("."));
    files["BIG.DAT"] = pattern_bytes(3 << 20, 9);
    package.push_back(file_entry("BIG.DAT", files["BIG.DAT"], 0x1CE8, 0x6000));
    std::string installer = scratch.path + "/setup";
    write_installer_with_block(installer, read_stub(), package);
    long long stamp = dos_stamp_seconds(0x1CE8, 0x6000);
    // Below some 220 KiB the system cannot even map the stub to start it
    // (its image, the stack it sets aside, the vDSO): it kills the process
    // before its first instruction, which nothing in it can change.
    bool completed = false, refused = false;
    for (long long kib : {256, 320, 384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 4096, 6144,
                          8192, 16384}) {
        SCOPED_TRACE("ulimit -v " + std::to_string(kib));
        std::string root = scratch.path + "/at-" + std::to_string(kib);
        mkdir(root.c_str(), 0755);
        write_file(root + "/setup", read_file(installer));
        chmod((root + "/setup").c_str(), 0755);
        ProcessOptions options;
        options.directory = root;
        options.environment = {"TZ=Europe/Berlin", "VEMO_THREADS=8"};
        options.address_space_limit = kib * 1024;
        ProcessResult result = run_process(root + "/setup", {}, options);
        if (result.status == 0) {
            completed = true;
            EXPECT_FALSE(path_exists(root + "/setup"));
            for (const auto &file : files) {
                ASSERT_EQ(read_file(root + "/" + file.first), file.second) << file.first;
                ASSERT_EQ(modification_seconds(root + "/" + file.first), stamp) << file.first << " in local time";
            }
            continue;
        }
        refused = true;
        EXPECT_EQ(result.status, 255) << "never a damaged installer, never a signal: " << result.err;
        EXPECT_EQ(result.err, "Not enough memory to run the installer; nothing was installed.\n");
        EXPECT_EQ(list_tree(root), std::vector<std::string>{"setup"}) << "nothing changed";
    }
    EXPECT_TRUE(completed && refused) << "the limits reach from too little to enough";
}

}  // namespace
