/*
 * Builds installers out of lists of Entry values, runs programs as child processes and inspects
 * the files they leave. Data goes from the entry makers through package_bytes, which turns entries
 * into records and a trailer, to write_installer or write_installer_with_block, which put a stub
 * in front and make the file executable. run_process then executes a program and returns its
 * status and output, while helpers such as read_file and list_tree show what changed on disk. The
 * helpers share only the state of the process itself: InsideDir changes its current directory and
 * ThreadsForRuns its environment, and children inherit both.
 */
#include "test_support.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The order carries meaning: the keep and replace records set the mode for what follows them, and
// a file lands in the directory of the last directory record before it. USER.TXT goes to DATA, the
// "." after it leads back to the root for CONFIG.DAT, and ENGLISH.LNG goes to LANG.
std::vector<Entry> keep_and_replace_product()
{
    return {keep_entry(),
            dir_entry("DATA"),
            file_entry("USER.TXT", "operator's text\r\n"),
            dir_entry("."),
            file_entry("CONFIG.DAT", pattern_bytes(8192, 1)),
            replace_entry(),
            dir_entry("."),
            file_entry("VEMO.EXE", pattern_bytes(40000, 2)),
            dir_entry("LANG"),
            file_entry("ENGLISH.LNG", "english\r\n")};
}

// Throws through read_file when the stub has not been built, so a test never goes on with an empty
// one.
std::string read_stub()
{
    return read_file(VEMO_INSTALL_PATH);
}

Entry dir_entry(const std::string &name) { return Entry{PKG_DIR, name, "", 0, 0, ""}; }
Entry file_entry(const std::string &name, const std::string &content, unsigned date, unsigned time)
{
    return Entry{PKG_FILE, name, content, date, time, ""};
}
Entry touch_entry(const std::string &name, unsigned date, unsigned time)
{
    return Entry{PKG_TOUCH, name, "", date, time, ""};
}
Entry delete_entry(const std::string &name) { return Entry{PKG_DELETE, name, "", 0, 0, ""}; }
Entry exec_entry(const std::string &command) { return Entry{PKG_EXEC, command, "", 0, 0, ""}; }
Entry keep_entry() { return Entry{PKG_KEEP, "", "", 0, 0, ""}; }
Entry replace_entry() { return Entry{PKG_REPLACE, "", "", 0, 0, ""}; }
Entry kind_entry(unsigned kind) { return Entry{kind, "", "", 0, 0, ""}; }

// An empty TMPDIR counts as unset. mkstemp and mkdtemp overwrite the six X in place, which is why
// callers keep the result in a string they can modify.
static std::string temp_template()
{
    const char *base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/vemo-test-XXXXXX";
}

// Goes through a temporary file because the package writer takes a file handle. The stub length
// reaches only the trailer; no stub bytes are written here.
std::string package_bytes(const std::vector<Entry> &entries, size_t stub_length)
{
    std::string scratch = temp_template();
    int handle = mkstemp(&scratch[0]);
    if (handle < 0)
        throw std::runtime_error("mkstemp failed");
    // Unlinked while open: the file lives on through the handle and vanishes when that is closed,
    // so no cleanup by name is needed.
    unlink(scratch.c_str());
    for (const Entry &entry : entries) {
        PackageRecord record;
        if (make_record(&record, entry.kind, entry.name.c_str(), entry.date, entry.time,
                        (uint32_t)entry.content.size()) != 0)
            throw std::runtime_error("name too long: " + entry.name);
        // A raw name replaces the encoded one after make_record has accepted entry.name, so names
        // that it would refuse or change can still be stored. At most 14 bytes are copied, from
        // offset 4; a shorter raw name leaves the rest of the encoded field as it was.
        if (!entry.raw_name.empty()) {
            unsigned char bytes[PACKAGE_RECORD_SIZE];
            encode_record(&record, bytes);
            memcpy(bytes + 4, entry.raw_name.data(), std::min<size_t>(14, entry.raw_name.size()));
            if (file_write(handle, bytes, sizeof bytes) != (int64_t)sizeof bytes)
                throw std::runtime_error("write failed");
        } else if (write_record(handle, &record) != 0) {
            throw std::runtime_error("write_record failed");
        }
        if (entry.kind == PKG_FILE && write_content(handle, entry.content.data(), (int64_t)entry.content.size()) != 0)
            throw std::runtime_error("write_content failed");
    }
    if (write_trailer(handle, (uint32_t)stub_length) != 0)
        throw std::runtime_error("write_trailer failed");
    // The handle stands behind the trailer after the last write, so it has to go back to the start
    // before the read.
    std::string bytes((size_t)file_length(handle), '\0');
    file_seek(handle, 0, FILE_SEEK_START);
    file_read(handle, &bytes[0], (int64_t)bytes.size());
    file_close(handle);
    return bytes;
}

std::string write_installer_with_block(const std::string &path, const std::string &stub,
                                       const std::vector<Entry> &entries)
{
    // The package as it would stand behind a stub of the block's length
    // more, with the block's room between.
    int64_t covered = (int64_t)(stub.size() + package_bytes(entries, 0).size());
    // The block's length depends on how many bytes it covers, and those are stub and package
    // together. The package built with stub length 0 serves for measuring, since only its size is
    // used.
    int64_t block = measure_block_length(covered, PACKAGE_PIECE_SIZE);
    // The trailer must count the block as part of the stub: a stub of 1000 bytes and a block of
    // 200 put the first record at 1200.
    write_file(path, stub + std::string((size_t)block, '\0') + package_bytes(entries, stub.size() + (size_t)block));
    int handle = open(path.c_str(), O_RDWR);
    // Written last, when the stub and the package stand at their final places, into the zero bytes
    // left free for it.
    if (handle < 0 || write_package_block(handle, (int64_t)stub.size(), block, PACKAGE_PIECE_SIZE) != 0)
        throw std::runtime_error("cannot write the integrity block of " + path);
    close(handle);
    chmod(path.c_str(), 0755);
    // Read back from disk, because the block was filled in there and not in the string written
    // above.
    return read_file(path);
}

std::string write_installer(const std::string &path, const std::string &stub, const std::vector<Entry> &entries)
{
    std::string bytes = stub + package_bytes(entries, stub.size());
    write_file(path, bytes);
    chmod(path.c_str(), 0755);
    return bytes;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // An empty file gives an empty string: inserting an empty buffer sets a failure flag on the
    // string stream, but str() still works.
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string repeat(const std::string &text, int count)
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += text;
    return out;
}

// Gives an empty string when the command cannot be started. The exit status is dropped, and
// standard error goes wherever the test's own goes.
std::string command_output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    pclose(pipe);
    return out;
}

// lstat looks at the name itself, so a symbolic link whose target is missing counts as existing.
bool path_exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Depth first, with paths relative to root. A directory that cannot be opened is listed without
// its contents.
static void list_into(const std::string &root, const std::string &relative, std::vector<std::string> &out)
{
    DIR *directory = opendir((root + "/" + relative).c_str());
    if (!directory)
        return;
    while (dirent *item = readdir(directory)) {
        std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat status;
        // lstat keeps links from being followed: a link to a directory is listed as a plain name,
        // and a link to a parent cannot cause endless recursion.
        lstat((root + "/" + path).c_str(), &status);
        if (S_ISDIR(status.st_mode)) {
            out.push_back(path + "/");
            list_into(root, path, out);
        } else {
            out.push_back(path);
        }
    }
    closedir(directory);
}

std::vector<std::string> list_tree(const std::string &root)
{
    std::vector<std::string> out;
    list_into(root, "", out);
    // readdir promises no order; sorting makes two listings of the same tree compare equal.
    std::sort(out.begin(), out.end());
    return out;
}

// The date packs 7 bits of years since 1980, 4 of month and 5 of day; the time packs 5 bits of
// hour, 6 of minute and 5 of seconds halved. 0x1C28 gives tm_year 80 + 14 = 94, tm_mon 0 and
// tm_mday 8; 0x1440 gives 2:34:00.
long long dos_stamp_seconds(unsigned date, unsigned time)
{
    struct tm local = {};
    local.tm_year = 80 + (int)(date >> 9);
    local.tm_mon = (int)((date >> 5) & 0x0F) - 1;
    local.tm_mday = (int)(date & 0x1F);
    local.tm_hour = (int)(time >> 11);
    local.tm_min = (int)((time >> 5) & 0x3F);
    local.tm_sec = (int)(time & 0x1F) * 2;
    // Lets mktime find out whether daylight saving time held at that moment; a fixed 0 would be an
    // hour off in summer in many zones.
    local.tm_isdst = -1;
    return (long long)mktime(&local);
}

long long modification_seconds(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return -1;
    return (long long)status.st_mtime;
}

std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string bytes(n, '\0');
    // The generator below never leaves a state of zero, so the added 1 gives seed 0 a usable
    // start. The arithmetic wraps at 32 bits, and each byte is the top one of the state.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = (char)(state >> 24);
    }
    return bytes;
}

// A missing path is no error. Links are unlinked and not followed, so nothing outside the tree is
// touched.
void remove_tree(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        // A test may have taken the permissions of a directory away; without them its entries
        // could be neither listed nor removed.
        chmod(path.c_str(), 0700);
        if (DIR *directory = opendir(path.c_str())) {
            while (dirent *item = readdir(directory)) {
                std::string name = item->d_name;
                if (name != "." && name != "..")
                    remove_tree(path + "/" + name);
            }
            closedir(directory);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

ScratchDir::ScratchDir()
{
    std::string pattern = temp_template();
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

ScratchDir::~ScratchDir() { remove_tree(path); }

ThreadsForRuns::ThreadsForRuns(int threads)
{
    // Reaches the installer through the environment that run_process hands on to its child.
    setenv("VEMO_THREADS", std::to_string(threads).c_str(), 1);
}

ThreadsForRuns::~ThreadsForRuns()
{
    unsetenv("VEMO_THREADS");
}

InsideDir::InsideDir(const std::string &path)
{
    char buffer[4096];
    // Saved before the change, so that the destructor can lead back. The current directory belongs
    // to the whole process, so relative paths elsewhere are affected too.
    previous = getcwd(buffer, sizeof buffer) ? buffer : "/";
    if (chdir(path.c_str()) != 0)
        throw std::runtime_error("chdir failed: " + path);
}

InsideDir::~InsideDir()
{
    // A destructor must not throw, so a failure is only reported.
    if (chdir(previous.c_str()) != 0)
        perror("chdir back");
}

// Reads the 64-bit ELF layout: the program header table's offset at 32, the size of an entry at 54
// and their number at 56. Anything shorter than the 64-byte header, or without the magic bytes, is
// no ELF file and gives false.
bool dynamically_linked(const std::string &elf)
{
    if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0)
        return false;
    // Little-endian: the highest byte is taken first, so 40 00 in hex gives 0x40.
    auto field = [&](size_t at, int width) {
        uint64_t value = 0;
        for (int i = width - 1; i >= 0; i--)
            value = value << 8 | (unsigned char)elf[at + i];
        return value;
    };
    uint64_t table = field(32, 8), entry = field(54, 2), count = field(56, 2);
    // Stops at the end of the file even when the header claims more entries. With a table at 64
    // and entries of 56 bytes, entry 1 starts at 120 and needs 176 bytes of file.
    for (uint64_t i = 0; i < count && table + (i + 1) * entry <= elf.size(); i++)
        if (field(table + i * entry, 4) == 3)  // PT_INTERP
            return true;
    return false;
}

// Without root the caller's own ids come back, as an ordinary user cannot switch to others.
void unprivileged_ids(unsigned *uid, unsigned *gid)
{
    if (geteuid() == 0) {
        *uid = 65534;
        *gid = 65534;
    } else {
        *uid = geteuid();
        *gid = getegid();
    }
}

ProcessResult run_process(const std::string &program, const std::vector<std::string> &arguments,
                          const ProcessOptions &options)
{
    ScratchDir capture;
    std::string out_path = capture.path + "/out", err_path = capture.path + "/err";
    // chmod ignores the umask, so the directory stays usable when a test has set a umask that
    // strips the bits mkdtemp asks for.
    chmod(capture.path.c_str(), 0777);
    int output_pipe[2] = {-1, -1};
    if (options.output_reader_gone && pipe(output_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    // From here to execv the code runs in the child. It leaves with _exit, which does not flush
    // the test runner's copied buffers or run its exit handlers. Status 124 means a limit could
    // not be set, 125 privileges not dropped, 126 no such directory and 127 no program started.
    if (child == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY);
        // The capture files are opened before the directory, the limits and the user change, so
        // none of these can get in the way.
        int out = options.output_reader_gone ? output_pipe[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Only the standard streams, as from a shell: a test under a limit
        // on handles must not depend on what the test runner left open.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // putenv keeps the pointer it is given instead of copying, hence the strdup.
        for (const std::string &assignment : options.environment)
            putenv(strdup(assignment.c_str()));
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0)
            _exit(126);
        if (options.file_size_limit >= 0) {
            // The signal that a write past the limit sends keeps its default
            // action: the program itself must ignore it.
            signal(SIGXFSZ, SIG_DFL);
            struct rlimit limit = {(rlim_t)options.file_size_limit, (rlim_t)options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(124);
        }
        if (options.open_files_limit >= 0) {
            struct rlimit limit = {(rlim_t)options.open_files_limit, (rlim_t)options.open_files_limit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(124);
        }
        if (options.unprivileged && geteuid() == 0) {
            unsigned uid, gid;
            unprivileged_ids(&uid, &gid);
            // Groups go first: after setuid the process would no longer have the right to change
            // them.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(125);
        }
        // Built before the address space limit is set, since the vector itself needs memory.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(options.argv0.empty() ? program.c_str() : options.argv0.c_str()));
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        // Set last: the limit holds for the program from its first page on.
        if (options.address_space_limit >= 0) {
            struct rlimit limit = {(rlim_t)options.address_space_limit, (rlim_t)options.address_space_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(124);
        }
        // No search in PATH. A relative program such as ./setup is looked up from
        // options.directory, as chdir has already happened.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The reader goes before the program writes a byte.
    if (options.output_reader_gone) {
        // The parent's copies have to go too: while any read end is open, writing to the pipe does
        // not fail.
        close(output_pipe[0]);
        close(output_pipe[1]);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ProcessResult result;
    // A program ended by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = options.output_reader_gone ? "" : read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::string program_on_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // Walks the parts between colons. For /usr/bin:/bin the parts start at 0 and 9; then start
    // becomes 14, past the length of 13, and the loop ends.
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}
