// Building an installer from a manifest: every record is checked against the
// writing rules before anything is written, then the stub, the integrity
// block's room, the records with their contents and the trailer go to a
// temporary file beside the output; the block is filled in over the rest,
// and the file is renamed into place only when it is whole.
#include "tools/vemopkg.h"

#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int64_t CONTENT_LIMIT = (int64_t)1 << 32;  // the size field is 32 bits

// A source as it was looked at: which file, how long, and when it was last
// written and changed, to the nanosecond. A file that still looks so after
// its last byte was read was read whole, as one version: writing it in place,
// even with its size kept and its modification time put back, moves its
// change time.
struct SourceState {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
};

// A manifest entry made into the record that it writes.
struct BuildItem {
    const ManifestEntry *entry;
    PackageRecord record;
    std::string source;  // PKG_FILE: the source's path
    SourceState state;   // PKG_FILE: the source when its record was made
};

SourceState source_state(const struct stat &status)
{
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool source_state_same(const SourceState &a, const SourceState &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

// Sources are host paths, opened as written: a '\\' in one is part of a
// name, not a DOS separator. Without blocking, so that a FIFO in the tree
// cannot hang the build; a regular file reads the same. Returns the handle,
// or -1 with errno.
int source_open(const std::string &path)
{
    int handle;
    do
        handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (handle < 0 && errno == EINTR);
    return handle;
}

// Looks at a source through the handle that reads it, so that what is
// looked at is what is packed. Returns null, or the cause.
const char *source_stat(const std::string &path, struct stat *status)
{
    int handle = source_open(path);
    if (handle < 0)
        return strerror(errno);
    const char *cause = 0;
    if (fstat(handle, status) != 0)
        cause = strerror(errno);
    else if (!S_ISREG(status->st_mode))
        cause = "not a regular file";
    close(handle);
    return cause;
}

std::string source_path(const Manifest &manifest, const std::string &source)
{
    return source[0] == '/' ? source : manifest.directory + "/" + source;
}

// SOURCE_DATE_EPOCH, when set. Returns 0, or -1 after a message.
int source_date_epoch(bool *set, int64_t *seconds)
{
    const char *text = getenv("SOURCE_DATE_EPOCH");
    *set = text && *text;
    if (!*set)
        return 0;
    char *end;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) {
        fprintf(stderr, "vemopkg: SOURCE_DATE_EPOCH: \"%s\" is not a count of seconds\n", text);
        return -1;
    }
    *seconds = value;
    return 0;
}

// Turns the manifest into records, checking each against the writing rules
// as the stub's disks take names. Returns 0, or -1 after one message per
// line that breaks a rule.
int items_make(const Manifest &manifest, const std::string &stub_path, std::vector<BuildItem> *items,
               int64_t *content_bytes)
{
    bool epoch_set;
    int64_t epoch = 0;
    if (source_date_epoch(&epoch_set, &epoch) != 0)
        return -1;
    struct stat manifest_status;
    stat(manifest.path.c_str(), &manifest_status);
    RuleState rules;
    init_rule_state(&rules);
    rules.folds_case = executable_folds_case(stub_path);
    bool failed = false;
    *content_bytes = 0;
    for (const ManifestEntry &entry : manifest.entries) {
        const char *where = manifest.path.c_str();
        BuildItem item;
        item.entry = &entry;
        int64_t size = 0;
        int64_t seconds = manifest_status.st_mtime;
        if (entry.kind == PKG_FILE) {
            item.source = source_path(manifest, entry.source);
            struct stat status;
            const char *cause = source_stat(item.source, &status);
            if (cause) {
                fprintf(stderr, "vemopkg: %s:%d: cannot read the source %s: %s\n", where, entry.line,
                        item.source.c_str(), cause);
                failed = true;
                continue;
            }
            if (status.st_size >= CONTENT_LIMIT) {
                fprintf(stderr, "vemopkg: %s:%d: the source %s holds %lld bytes; a content must be less than 4 GiB\n",
                        where, entry.line, item.source.c_str(), (long long)status.st_size);
                failed = true;
                continue;
            }
            size = status.st_size;
            seconds = status.st_mtime;
            item.state = source_state(status);
        }
        if (epoch_set && seconds > epoch)
            seconds = epoch;
        unsigned date = entry.date, time = entry.time;
        if (!entry.stamped)
            make_stamp(seconds, &date, &time);
        int fault = make_manifest_record(entry, date, time, (uint32_t)size, &rules, &item.record);
        if (fault != RULE_KEPT) {
            fprintf(stderr, "vemopkg: %s:%d: %s: %s\n", where, entry.line, display_name(entry.name.c_str()).c_str(),
                    describe_rule_fault(fault));
            failed = true;
            continue;
        }
        *content_bytes += size;
        items->push_back(item);
    }
    if (!failed)
        warn_no_update_marker(stderr, "vemopkg: ", manifest.path, rules);
    free_rule_state(&rules);
    return failed ? -1 : 0;
}

// Copies size bytes of input to the output: only what the size promises,
// so a file that grows while it is read is not followed for ever. Returns
// size; -1 with errno when a read or a write failed; -1 with *ended set
// when the file ended before its size.
int64_t content_copy(int output, int input, int64_t size, bool *ended)
{
    static char buffer[1 << 16];
    for (int64_t copied = 0; copied < size;) {
        int64_t want = size - copied < (int64_t)sizeof buffer ? size - copied : (int64_t)sizeof buffer;
        int64_t got = file_read(input, buffer, want);
        if (got <= 0) {
            *ended = got == 0;
            return -1;
        }
        if (write_content(output, buffer, got) != 0)
            return -1;
        copied += got;
    }
    return size;
}

// Copies a source to the output: the file as expected describes it, or,
// without expected, as it is when opened. The bytes go into the installer
// and its integrity block as they were read, so the file must look the same
// before the first read and after the last, or the copy may mix two
// versions of it. Returns the bytes copied; -1 with errno when a read or a
// write failed; -1 with *changed set when the file changed.
int64_t source_append(int output, const std::string &path, const SourceState *expected, bool *changed)
{
    *changed = false;
    int input = source_open(path);
    if (input < 0)
        return -1;
    struct stat status;
    int64_t copied = -1;
    if (fstat(input, &status) == 0) {
        SourceState before = source_state(status);
        *changed = expected && !source_state_same(before, *expected);
        if (!*changed)
            copied = content_copy(output, input, before.size, changed);
        if (copied >= 0 && fstat(input, &status) != 0)
            copied = -1;
        else if (copied >= 0 && !source_state_same(source_state(status), before))
            *changed = true;
    }
    if (*changed)
        copied = -1;
    int saved = errno;
    file_close(input);
    errno = saved;
    return copied;
}

// Writes the installer into the open temporary file. Returns 0, or -1 after
// a message naming the file that failed.
int installer_write(int output, const std::string &output_path, const std::string &stub_path,
                    const std::string &manifest_path, const std::vector<BuildItem> &items, const SigningKey *key)
{
    bool changed;
    int64_t stub_length = source_append(output, stub_path, 0, &changed);
    if (changed) {
        fprintf(stderr, "vemopkg: %s: the stub changed while the installer was built\n", stub_path.c_str());
        return -1;
    }
    if (stub_length < 0) {
        fprintf(stderr, "vemopkg: %s: cannot copy the stub: %s\n", stub_path.c_str(), strerror(errno));
        return -1;
    }
    // The installer finds the integrity block where the stub's image ends,
    // so nothing may follow the image in the stub's file.
    PackageSource written;
    source_from_file(&written, output);
    int64_t image_length;
    if (measure_image_length(&written, &image_length) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot read: %s\n", output_path.c_str(), strerror(errno));
        return -1;
    }
    if (image_length >= 0 && image_length != stub_length) {
        fprintf(stderr, "vemopkg: %s: %lld bytes follow the stub's executable image; is it an installer already?\n",
                stub_path.c_str(), (long long)(stub_length - image_length));
        return -1;
    }
    // A DOS stub (an MZ executable with no PE image in it) hashes smaller
    // pieces than the others, in the one segment it has for its data.
    unsigned char magic[2] = {0, 0};
    int64_t piece_size = image_length < 0 && file_read_at(output, magic, 2, 0) == 2 && magic[0] == 'M' &&
                                 magic[1] == 'Z'
                             ? PACKAGE_PIECE_SIZE_DOS
                             : PACKAGE_PIECE_SIZE;
    int64_t covered = stub_length + PACKAGE_TRAILER_SIZE;
    for (const BuildItem &item : items)
        covered += PACKAGE_RECORD_SIZE + (item.record.kind == PKG_FILE ? (int64_t)item.record.size : 0);
    int64_t block_length = measure_block_length(covered, piece_size);
    if (stub_length + block_length > (int64_t)UINT32_MAX) {
        fprintf(stderr, "vemopkg: %s: the stub is too large for the 32-bit trailer\n", stub_path.c_str());
        return -1;
    }
    // The block's room, filled in once every byte that it covers is written.
    std::vector<char> room((size_t)block_length);
    if (write_content(output, room.data(), block_length) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot write: %s\n", output_path.c_str(), strerror(errno));
        return -1;
    }
    for (const BuildItem &item : items) {
        if (write_record(output, &item.record) != 0) {
            fprintf(stderr, "vemopkg: %s: cannot write: %s\n", output_path.c_str(), strerror(errno));
            return -1;
        }
        if (item.record.kind != PKG_FILE)
            continue;
        // The record's size and stamp were taken from the source as it was
        // when the record was made, so that is what the copy must find.
        if (source_append(output, item.source, &item.state, &changed) < 0) {
            if (changed)
                fprintf(stderr, "vemopkg: %s:%d: the source %s changed while the installer was built\n",
                        manifest_path.c_str(), item.entry->line, item.source.c_str());
            else
                fprintf(stderr, "vemopkg: %s: cannot copy into %s: %s\n", item.source.c_str(),
                        output_path.c_str(), strerror(errno));
            return -1;
        }
    }
    if (write_trailer(output, (uint32_t)(stub_length + block_length)) != 0 ||
        write_package_block(output, stub_length, block_length, piece_size) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot write: %s\n", output_path.c_str(), strerror(errno));
        return -1;
    }
    // The signature comes last: it covers every byte before it, the
    // integrity block's included.
    if (key && append_signature(output, *key) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot sign: %s\n", output_path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// The output must be none of the inputs: renamed into place, the installer
// would take the place of the file that it was read from. Links are
// followed, so that a link to an input counts as that input. Nor may it be
// anything but a file: renamed over a device or a FIFO, it would take that
// one's place (over /dev/null, as root). Returns the number of clashes,
// each named in a message.
int output_clashes(const Manifest &manifest, const std::string &output_path, const std::string &stub_path,
                   const std::string &sign_path, const std::vector<BuildItem> &items)
{
    struct stat output, status;
    if (stat(output_path.c_str(), &output) != 0)
        return 0;
    if (!S_ISREG(output.st_mode)) {
        fprintf(stderr, "vemopkg: %s: the output is no regular file; building would replace it\n",
                output_path.c_str());
        return 1;
    }
    auto is_output = [&](dev_t device, ino_t inode) { return device == output.st_dev && inode == output.st_ino; };
    int clashes = 0;
    if (stat(manifest.path.c_str(), &status) == 0 && is_output(status.st_dev, status.st_ino)) {
        fprintf(stderr, "vemopkg: %s: the output is the manifest %s; building would replace it\n",
                output_path.c_str(), manifest.path.c_str());
        clashes++;
    }
    if (stat(stub_path.c_str(), &status) == 0 && is_output(status.st_dev, status.st_ino)) {
        fprintf(stderr, "vemopkg: %s: the output is the stub %s; building would replace it\n", output_path.c_str(),
                stub_path.c_str());
        clashes++;
    }
    if (!sign_path.empty() && stat(sign_path.c_str(), &status) == 0 && is_output(status.st_dev, status.st_ino)) {
        fprintf(stderr, "vemopkg: %s: the output is the signing key %s; building would replace it\n",
                output_path.c_str(), sign_path.c_str());
        clashes++;
    }
    for (const BuildItem &item : items) {
        if (item.record.kind == PKG_FILE && is_output(item.state.device, item.state.inode)) {
            fprintf(stderr, "vemopkg: %s:%d: the source %s is the output %s; building would replace it\n",
                    manifest.path.c_str(), item.entry->line, item.source.c_str(), output_path.c_str());
            clashes++;
        }
    }
    return clashes;
}

// The temporary file while it exists, for the handlers below: a signal
// handler may only use what is async-signal-safe, so the path stands in a
// static buffer, set and cleared with the signals blocked.
char temporary_name[PATH_MAX];
const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
const int CLEANUP_SIGNAL_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
struct sigaction previous_actions[CLEANUP_SIGNAL_COUNT];

// Removes the temporary, then ends the tool by the signal as it would have
// ended without the handler: the signal, raised again at its default
// action, is delivered as the handler returns.
void temporary_remove_on_signal(int number)
{
    unlink(temporary_name);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, 0);
    raise(number);
}

void cleanup_signals_block(sigset_t *previous_mask)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : CLEANUP_SIGNALS)
        sigaddset(&blocked, number);
    sigprocmask(SIG_BLOCK, &blocked, previous_mask);
}

// Call with the signals blocked. A signal that was ignored stays ignored:
// a build started under nohup is not to end at a hangup.
void cleanup_handlers_install(const std::string &temporary)
{
    memcpy(temporary_name, temporary.c_str(), temporary.size() + 1);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = temporary_remove_on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : CLEANUP_SIGNALS)
        sigaddset(&action.sa_mask, number);
    for (int i = 0; i < CLEANUP_SIGNAL_COUNT; i++) {
        sigaction(CLEANUP_SIGNALS[i], 0, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(CLEANUP_SIGNALS[i], &action, 0);
    }
}

// Call with the signals blocked, once the temporary is renamed or removed.
void cleanup_handlers_remove()
{
    for (int i = 0; i < CLEANUP_SIGNAL_COUNT; i++)
        sigaction(CLEANUP_SIGNALS[i], &previous_actions[i], 0);
    temporary_name[0] = '\0';
}

// Builds the installer, signed when key is given (read from sign_path).
int build_with_key(const Manifest &manifest, const std::string &output_path, const std::string &stub_path,
                   const std::string &sign_path, const SigningKey *key)
{
    std::vector<BuildItem> items;
    int64_t content_bytes;
    if (items_make(manifest, stub_path, &items, &content_bytes) != 0)
        return TOOL_FAILED;
    if (output_clashes(manifest, output_path, stub_path, sign_path, items) != 0)
        return TOOL_FAILED;

    // The temporary is made and its handlers put in place with the signals
    // blocked, so that an interrupt at any point finds one or neither.
    std::string temporary = output_path + ".XXXXXX";
    sigset_t previous_mask;
    cleanup_signals_block(&previous_mask);
    int output = -1;
    errno = ENAMETOOLONG;
    if (temporary.size() < sizeof temporary_name)
        output = mkstemp(&temporary[0]);
    int saved = errno;
    if (output >= 0)
        cleanup_handlers_install(temporary);
    sigprocmask(SIG_SETMASK, &previous_mask, 0);
    if (output < 0) {
        fprintf(stderr, "vemopkg: %s: cannot create the output: %s\n", output_path.c_str(), strerror(saved));
        return TOOL_FAILED;
    }
    // installer_write names its own failures; the steps after it do here.
    int written = installer_write(output, output_path, stub_path, manifest.path, items, key);
    saved = 0;
    if (written == 0 && fchmod(output, 0755) != 0)
        saved = errno;
    if (close(output) != 0 && written == 0 && saved == 0)
        saved = errno;
    cleanup_signals_block(&previous_mask);
    if (written == 0 && saved == 0 && rename(temporary.c_str(), output_path.c_str()) != 0)
        saved = errno;
    if (written != 0 || saved != 0)
        unlink(temporary.c_str());
    cleanup_handlers_remove();
    sigprocmask(SIG_SETMASK, &previous_mask, 0);
    if (written != 0 || saved != 0) {
        if (saved != 0)
            fprintf(stderr, "vemopkg: %s: the installer was not written: %s\n", output_path.c_str(),
                    strerror(saved));
        return TOOL_FAILED;
    }
    struct stat status;
    stat(output_path.c_str(), &status);
    warn_dos_progress(stderr, "vemopkg: ", output_path, status.st_size);
    printf("%s: %zu records, %lld content bytes, %lld bytes in all%s\n", output_path.c_str(), items.size(),
           (long long)content_bytes, (long long)status.st_size,
           key ? ("; signed with key id " + key->id).c_str() : "");
    return TOOL_OK;
}

}  // namespace

int make_manifest_record(const ManifestEntry &entry, unsigned date, unsigned time, uint32_t size, RuleState *rules,
                         PackageRecord *record)
{
    if (make_record(record, entry.kind, entry.name.c_str(), date, time, size) != 0)
        return RULE_NAME_TOO_LONG;
    return check_record_rules(rules, record);
}

int build_installer(const std::string &manifest_path, const std::string &output_path,
                    const std::string &stub_path, const std::string &sign_path)
{
    Manifest manifest;
    if (parse_manifest(manifest_path, &manifest) != 0)
        return TOOL_FAILED;
    // The key is read before anything is written, so that a wrong one
    // leaves no output behind.
    SigningKey key;
    if (!sign_path.empty() && load_signing_key(sign_path, &key) != 0)
        return TOOL_FAILED;
    int built = build_with_key(manifest, output_path, stub_path, sign_path, sign_path.empty() ? nullptr : &key);
    if (!sign_path.empty())
        forget_signing_key(&key);
    return built;
}

