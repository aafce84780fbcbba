// File services: a read error is an error even after some bytes came, and
// the facts of a path are what the run's operations find there.
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(FileRead, AnErrorAfterSomeBytesIsAnErrorNotAShortCount)
{
    ScratchDir scratch;
    std::string path = scratch.path + "/data";
    write_file(path, pattern_bytes(1000, 7));
    int handle = file_open(path.c_str(), FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
    ASSERT_GE(handle, 0);
    char buffer[2000];
    struct Case {
        const char *what;
        int64_t nth, partial;
        bool at_offset;
        int64_t count, result;
    } cases[] = {
        {"a plain error", 1, 0, false, 300, -1},
        {"part, then an error", 1, 100, false, 300, -1},
        {"part, then an error, at an offset", 1, 100, true, 300, -1},
        {"no fault: the end of the file gives a short count", 0, 0, true, 2000, 1000},
        {"a fault later than this read", 2, 0, true, 300, 300},
    };
    for (const Case &c : cases) {
        file_seek(handle, 0, FILE_SEEK_START);
        file_inject_read_fault(c.nth, c.partial);
        errno = 0;
        int64_t got = c.at_offset ? file_read_at(handle, buffer, c.count, 0) : file_read(handle, buffer, c.count);
        EXPECT_EQ(got, c.result) << c.what;
        if (c.result < 0) {
            EXPECT_EQ(errno, EIO) << c.what;
        }
        file_inject_read_fault(0, 0);
    }
    file_inject_read_fault(0, 0);
    EXPECT_EQ(file_read_at(handle, buffer, 300, 0), 300) << "the hook, once off, fails nothing";
    EXPECT_EQ(file_reads_made(), 1);
    file_close(handle);
}

TEST(PathFacts, TellWhatTheRunFindsAndWhetherADeleteWouldGo)
{
    ScratchDir scratch;
    InsideDir inside(scratch.path);
    write_file("FILE", "12345");
    write_file("LOCKED", "x");
    chmod("LOCKED", 0444);
    mkdir("DIR", 0755);
    ASSERT_EQ(symlink("LOCKED", "TO_FILE"), 0);
    ASSERT_EQ(symlink("DIR", "TO_DIR"), 0);
    ASSERT_EQ(symlink("NOWHERE", "DANGLING"), 0);
    // The entry itself: a link is not looked through, except that one which
    // the run would follow to a directory counts as a directory.
    struct Case {
        const char *path;
        bool exists, is_link, is_directory, read_only;
        int64_t length;
        int delete_refusal;
    } cases[] = {
        {"ABSENT", false, false, false, false, -1, ENOENT},
        {"FILE", true, false, false, false, 5, 0},
        {"LOCKED", true, false, false, true, 1, EACCES},
        {"DIR", true, false, true, false, -1, EISDIR},
        {"TO_FILE", true, true, false, false, -1, 0},  // the link goes, not what it names
        {"TO_DIR", true, true, true, false, -1, 0},
        {"DANGLING", true, true, false, false, -1, 0},
        {"FILE/BELOW", false, false, false, false, -1, ENOENT},  // a file is no directory
        {"TO_DIR/INSIDE", false, false, false, false, -1, ENOENT},
    };
    for (const Case &c : cases) {
        PathFacts facts;
        ASSERT_EQ(path_get_facts(c.path, &facts), 0) << c.path;
        EXPECT_EQ(facts.exists, c.exists) << c.path;
        EXPECT_EQ(facts.is_link, c.is_link) << c.path;
        EXPECT_EQ(facts.is_directory, c.is_directory) << c.path;
        EXPECT_EQ(facts.read_only, c.read_only) << c.path;
        EXPECT_EQ(facts.length, c.length) << c.path;
        EXPECT_EQ(file_check_delete(&facts), c.delete_refusal) << c.path;
        // What the check foretells is what the delete does.
        if (c.delete_refusal == 0) {
            EXPECT_EQ(file_delete(c.path), 0) << c.path;
            EXPECT_EQ(path_get_facts(c.path, &facts), 0);
            EXPECT_FALSE(facts.exists) << c.path;
        } else {
            errno = 0;
            EXPECT_EQ(file_delete(c.path), -1) << c.path;
            EXPECT_EQ(errno, c.delete_refusal) << c.path;
        }
    }
    EXPECT_TRUE(path_exists("LOCKED")) << "deleting the link left what it named";
}

}  // namespace
