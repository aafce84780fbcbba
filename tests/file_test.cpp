// File services: the position that file_position gives without asking the
// system must be the one the system holds, after every kind of move.
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

int64_t system_position(int handle) { return lseek(handle, 0, SEEK_CUR); }

TEST(FilePosition, FollowsReadsWritesSeeksAndTheEndOfTheFile)
{
    ScratchDir scratch;
    std::string path = scratch.path + "/data";
    write_file(path, pattern_bytes(1000, 7));
    int reader = file_open(path.c_str(), FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
    ASSERT_GE(reader, 0);
    char buffer[2000];
    struct Step {
        const char *what;
        int64_t (*move)(int, char *);
        int64_t position;
    };
    const Step steps[] = {
        {"a read", [](int h, char *b) { return file_read(h, b, 300); }, 300},
        {"a read at an offset moves nothing", [](int h, char *b) { return file_read_at(h, b, 50, 900); }, 300},
        {"a seek forwards", [](int h, char *) { return file_seek(h, 400, FILE_SEEK_CURRENT); }, 700},
        {"a read cut short by the end", [](int h, char *b) { return file_read(h, b, 2000); }, 1000},
        {"a read at the end", [](int h, char *b) { return file_read(h, b, 26); }, 1000},
        {"a seek past the end", [](int h, char *) { return file_seek(h, 5000, FILE_SEEK_CURRENT); }, 6000},
        {"a seek from the start", [](int h, char *) { return file_seek(h, 26, FILE_SEEK_START); }, 26},
        {"a refused seek", [](int h, char *) { return file_seek(h, -100, FILE_SEEK_START); }, 26},
    };
    for (const Step &step : steps) {
        step.move(reader, buffer);
        EXPECT_EQ(file_position(reader), step.position) << step.what;
        EXPECT_EQ(file_position(reader), system_position(reader)) << step.what;
    }

    int writer = file_open((scratch.path + "/out").c_str(), FILE_ACCESS_WRITE | FILE_ACCESS_CREATE | FILE_ACCESS_BINARY,
                           FILE_PERMISSION_READ_WRITE);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(file_write(writer, buffer, 123), 123);
    EXPECT_EQ(file_position(writer), 123) << "a write moves the position too";
    EXPECT_EQ(file_read(writer, buffer, 10), -1) << "a write-only handle cannot be read";
    EXPECT_EQ(file_position(writer), system_position(writer)) << "a failed read leaves the position as it was";

    // The same handle number given out again stands at byte 0 of the new file.
    int number = reader;
    file_close(reader);
    file_close(writer);
    int again = file_open(path.c_str(), FILE_ACCESS_READ | FILE_ACCESS_BINARY, FILE_PERMISSION_READ_WRITE);
    ASSERT_EQ(again, number) << "the lowest free descriptor comes back";
    EXPECT_EQ(file_position(again), 0);
    file_close(again);
}

}  // namespace
