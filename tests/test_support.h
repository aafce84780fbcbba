// Shared test fixtures: scratch directories, package entries written with the
// project's own writer, and small file helpers.
#ifndef VEMO_TEST_SUPPORT_H
#define VEMO_TEST_SUPPORT_H

#include "package/package.h"

#include <string>
#include <vector>

// One record to write, with its content for PKG_FILE.
struct Entry {
    unsigned kind;
    std::string name;
    std::string content;
    unsigned date;
    unsigned time;
    std::string raw_name;  // when set: the 14 name bytes exactly as stored
};

Entry dir_entry(const std::string &name);
Entry file_entry(const std::string &name, const std::string &content, unsigned date = 0x1C28,
                 unsigned time = 0x1440);
Entry touch_entry(const std::string &name, unsigned date = 0x1C28, unsigned time = 0x1440);
Entry delete_entry(const std::string &name);
Entry exec_entry(const std::string &command);
Entry keep_entry();
Entry replace_entry();
Entry kind_entry(unsigned kind);

// The package bytes (records, contents and trailer) for a stub of the given
// length, written through the package writer.
std::string package_bytes(const std::vector<Entry> &entries, size_t stub_length);
// Writes stub + package to path. Returns the installer's bytes.
std::string write_installer(const std::string &path, const std::string &stub,
                            const std::vector<Entry> &entries);

// The same with an integrity block between the stub and the first record,
// as vemopkg build writes it.
std::string write_installer_with_block(const std::string &path, const std::string &stub,
                                       const std::vector<Entry> &entries);

// A product with a keep section (the operator's setup) and a replace section
// (the program), the way a real package is laid out.
std::vector<Entry> keep_and_replace_product();

// The built stub, build/vemo-install.
std::string read_stub();
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool path_exists(const std::string &path);
bool contains(const std::string &text, const std::string &part);
// The text count times over.
std::string repeat(const std::string &text, int count);
// What a shell command writes to standard output.
std::string command_output(const std::string &command);
// Removes the path and everything below it.
void remove_tree(const std::string &path);
// Every path below root, relative to it, sorted; directories end in '/'.
std::vector<std::string> list_tree(const std::string &root);
// The modification time that a DOS date and time stand for, in local time.
long long dos_stamp_seconds(unsigned date, unsigned time);
long long modification_seconds(const std::string &path);
// n pseudo-random bytes, the same for the same seed.
std::string pattern_bytes(size_t n, unsigned seed);

// A fresh directory, removed with everything in it on destruction.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
};

// Makes the scratch directory the current one for its lifetime.
struct InsideDir {
    std::string previous;
    explicit InsideDir(const std::string &path);
    ~InsideDir();
};

// Sets how many threads write files (VEMO_THREADS) in the runs made in
// this process for its lifetime.
struct ThreadsForRuns {
    explicit ThreadsForRuns(int threads);
    ~ThreadsForRuns();
};

// What a program run as a process left behind.
struct ProcessResult {
    int status;          // the exit status, or 128 + the signal that ended it
    std::string out;     // standard output
    std::string err;     // standard error
};

struct ProcessOptions {
    std::string directory;                 // the current directory of the run
    std::vector<std::string> environment;  // "NAME=value" added or replaced
    bool unprivileged = false;             // drop to an unprivileged user when root
    long long file_size_limit = -1;        // RLIMIT_FSIZE in bytes, SIGXFSZ at its default
    long long address_space_limit = -1;    // RLIMIT_AS in bytes, as ulimit -v sets it
    long long open_files_limit = -1;       // RLIMIT_NOFILE, as ulimit -n sets it
    std::string argv0 = "";                // the name the program is told it has, when not its path
    bool output_reader_gone = false;       // standard output a pipe whose reader has closed it
};

// Runs the program with no controlling terminal (a new session) and with
// standard input from /dev/null.
ProcessResult run_process(const std::string &program, const std::vector<std::string> &arguments,
                          const ProcessOptions &options);
// The program of the name in a folder of PATH, or "" when there is none.
std::string program_on_path(const std::string &name);
// Whether an ELF executable asks for a program interpreter: a dynamic one
// makes system calls of its own, from its loader, that injected faults or
// kills would hit.
bool dynamically_linked(const std::string &elf);

// The user and group that unprivileged runs use (nobody, when root).
void unprivileged_ids(unsigned *uid, unsigned *gid);
#endif
