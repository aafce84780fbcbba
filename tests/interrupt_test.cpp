// Interrupts of a large installation on a pseudo-terminal: the installer is
// kept, the terminal is given back, no half file is left, and a second run
// lays down the whole tree.
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace {

const size_t LARGE = 24 << 20;

// The files of a version of the product; the first three are its keep
// section, which an update leaves as they are.
std::map<std::string, std::string> product_files(unsigned version)
{
    unsigned seed = 10 * version;
    return {{"CONFIG.DAT", pattern_bytes(8192, seed + 1)},  {"KEEP1.DAT", pattern_bytes(LARGE, seed + 2)},
            {"DATA/USER.DAT", pattern_bytes(5000, seed + 3)}, {"PROG.EXE", pattern_bytes(LARGE, seed + 4)},
            {"PROG.OVL", pattern_bytes(LARGE, seed + 5)},      {"LANG/LAST.DAT", pattern_bytes(LARGE, seed + 6)}};
}

bool in_keep_section(const std::string &path)
{
    return path == "CONFIG.DAT" || path == "KEEP1.DAT" || path == "DATA/USER.DAT";
}

std::vector<Entry> product(unsigned version)
{
    std::map<std::string, std::string> files = product_files(version);
    return {keep_entry(),          dir_entry("."),
            file_entry("CONFIG.DAT", files["CONFIG.DAT"]), file_entry("KEEP1.DAT", files["KEEP1.DAT"]),
            dir_entry("DATA"),     file_entry("USER.DAT", files["DATA/USER.DAT"]),
            replace_entry(),       dir_entry("."),
            file_entry("PROG.EXE", files["PROG.EXE"]), file_entry("PROG.OVL", files["PROG.OVL"]),
            dir_entry("LANG"),     file_entry("LAST.DAT", files["LANG/LAST.DAT"])};
}

double seconds_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Reads what the pseudo-terminal has for a moment into the transcript.
void drain(int master, std::string *transcript, int milliseconds)
{
    struct pollfd wait_for = {master, POLLIN, 0};
    while (poll(&wait_for, 1, milliseconds) > 0) {
        char buffer[65536];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            return;
        transcript->append(buffer, (size_t)got);
        milliseconds = 0;
    }
}

struct Interrupted {
    int status;              // as waitpid gives it
    std::string transcript;  // every byte the installer wrote to its terminal
};

// Runs the installer on a pseudo-terminal and sends the signal as soon as
// the path appears, so the signal lands while that file is laid down.
Interrupted interrupt_when(const std::string &directory, const std::string &file, int signal_number, int threads)
{
    int master;
    struct winsize size = {25, 80, 0, 0};
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) {
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        setenv("LANG", "C.UTF-8", 1);
        setenv("VEMO_THREADS", std::to_string(threads).c_str(), 1);
        execl("./setup", "./setup", (char *)nullptr);
        _exit(127);
    }
    Interrupted result{0, ""};
    double deadline = seconds_now() + 60;
    bool sent = false;
    while (!sent && seconds_now() < deadline) {
        drain(master, &result.transcript, 0);
        if (path_exists(directory + "/" + file)) {
            kill(child, signal_number);
            sent = true;
        }
        if (waitpid(child, &result.status, WNOHANG) == child)
            break;
        usleep(100);
    }
    if (sent)
        waitpid(child, &result.status, 0);
    drain(master, &result.transcript, 50);
    close(master);
    return result;
}

TEST(Interrupts, AnInterruptedRunKeepsTheInstallerAndASecondRunCompletes)
{
    // A file appears only when it is whole, so the signal is sent as the
    // one before it appears: it lands while the next, a large one, is
    // written.
    // In an update, the replaced files are renamed over the old ones, and
    // the writer threads, which go on while the signal is handled, name
    // temporaries for it.
    struct Case {
        const char *file;  // the path that appears right before
        int signal_number;
        bool update;
        int threads;  // file writer threads; 1: the walk alone
    } cases[] = {{"CONFIG.DAT", SIGINT, false, 1}, {"PROG.EXE", SIGTERM, false, 1}, {"LANG", SIGINT, false, 4},
                 {"DATA", SIGTERM, false, 4},      {"PROG.EXE", SIGINT, true, 4},   {"PROG.EXE", SIGTERM, true, 1}};
    std::string stub = read_stub();
    std::string old_bytes = stub + package_bytes(product(1), stub.size());
    std::string installer_bytes = stub + package_bytes(product(2), stub.size());
    std::map<std::string, std::string> old_files = product_files(1), new_files = product_files(2);
    for (const Case &c : cases) {
        // On a loaded machine the run may end before the signal is sent;
        // it is then tried again from the start, a few times.
        std::unique_ptr<ScratchDir> scratch;
        std::string installer;
        std::map<std::string, std::string> files;
        Interrupted run{0, ""};
        for (int attempt = 0; attempt < 5 && !WIFSIGNALED(run.status); attempt++) {
            scratch.reset(new ScratchDir);
            installer = scratch->path + "/setup";
            files = new_files;
            if (c.update) {
                // The old version, whole, and the file that the signal
                // waits for made new, so that it appears again.
                write_file(installer, old_bytes);
                chmod(installer.c_str(), 0755);
                ProcessOptions options;
                options.directory = scratch->path;
                ASSERT_EQ(run_process(installer, {}, options).status, 0);
                unlink((scratch->path + "/" + c.file).c_str());
                for (auto &file : files)
                    if (in_keep_section(file.first))
                        file.second = old_files[file.first];
            }
            write_file(installer, installer_bytes);
            chmod(installer.c_str(), 0755);
            run = interrupt_when(scratch->path, c.file, c.signal_number, c.threads);
        }
        ASSERT_TRUE(WIFSIGNALED(run.status)) << c.file << ": the run ended before the signal came";
        EXPECT_EQ(WTERMSIG(run.status), c.signal_number) << c.file;
        EXPECT_TRUE(path_exists(installer)) << c.file << ": an interrupted run keeps the installer";
        size_t hidden = run.transcript.rfind("\x1b[?25l"), shown = run.transcript.rfind("\x1b[?25h");
        ASSERT_NE(hidden, std::string::npos) << c.file << ": the run hid the cursor";
        EXPECT_TRUE(shown != std::string::npos && shown > hidden) << c.file << ": the cursor is visible again";
        EXPECT_NE(run.transcript.find("\x1b[0m", hidden), std::string::npos) << c.file << ": colours reset";
        // Whatever is there is whole, no temporary file is left, and the
        // marker keeps the next run a fresh installation.
        EXPECT_EQ(path_exists(scratch->path + "/.vemo-install-incomplete"), !c.update) << c.file;
        for (const std::string &path : list_tree(scratch->path))
            EXPECT_EQ(path.find(".vemo-part-"), std::string::npos) << c.file << ": " << path;
        for (const auto &file : files) {
            if (path_exists(scratch->path + "/" + file.first)) {
                std::string there = read_file(scratch->path + "/" + file.first);
                EXPECT_TRUE(there == file.second || (c.update && there == old_files[file.first]))
                    << c.file << ": " << file.first << " is left half written";
            }
        }

        ProcessOptions options;
        options.directory = scratch->path;
        ProcessResult again = run_process(installer, {}, options);
        EXPECT_EQ(again.status, 0) << c.file << ": " << again.err;
        EXPECT_FALSE(path_exists(installer)) << c.file;
        EXPECT_FALSE(path_exists(scratch->path + "/.vemo-install-incomplete")) << c.file;
        for (const auto &file : files)
            EXPECT_TRUE(path_exists(scratch->path + "/" + file.first) &&
                        read_file(scratch->path + "/" + file.first) == file.second)
                << c.file << ": " << file.first << " after the second run";
    }
}

}  // namespace
