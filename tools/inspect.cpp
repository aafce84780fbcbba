// Reading an installer back: its records in stream order as the tiling check
// finds them, listed as text or JSON, and checked against the writing rules.
#include "tools/vemopkg.h"

#include "platform/cp437.h"
#include "platform/platform.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

namespace {

std::string kind_label(unsigned kind)
{
    char label[PACKAGE_KIND_LABEL_SIZE];
    format_kind_label(kind, label);
    return label;
}

// The stamp of a record that has one, else "".
std::string stamp_text(const PackageRecord &record)
{
    char stamp[PACKAGE_STAMP_SIZE] = "";
    if (record_has_stamp(record.kind))
        format_dos_stamp(record.date, record.time, stamp);
    return stamp;
}

std::string record_label(const ListedRecord &listed)
{
    std::string label = "record " + std::to_string(listed.number) + " at offset " +
                        std::to_string(listed.offset) + " (" + kind_label(listed.record.kind);
    if (listed.record.name[0])
        label += " \"" + display_name(listed.record.name) + "\"";
    return label + ")";
}

std::string hash_text(uint64_t hash)
{
    char text[19];
    snprintf(text, sizeof text, "0x%016llx", (unsigned long long)hash);
    return text;
}

// One line on the integrity block, as list shows it.
std::string describe_block(const PackageLayout &layout)
{
    if (!layout.has_block)
        return "no integrity block";
    return "integrity block at offset " + std::to_string(layout.block_offset) + ", " +
           std::to_string(layout.block_length) + " bytes: " + std::to_string(layout.piece_count) + " piece(s) of " +
           std::to_string(layout.piece_size) + " bytes, block hash " + hash_text(layout.block_hash) +
           (layout.block_verified ? ", verified" : " (vemopkg check verifies it)");
}

// One line on the signature block of a signed installer, as list shows it.
std::string describe_signature(const PackageListing &listing)
{
    return "signature block at offset " + std::to_string(listing.layout.signature_offset) + ", " +
           std::to_string(PACKAGE_SIGNATURE_SIZE) + " bytes: key id " + escaped_text(listing.key_id) +
           " (vemopkg verify --key judges it)";
}

}  // namespace

std::string display_name(const char *name)
{
    // The installer's own translation, so that what is shown is what it makes.
    std::string text(strlen(name) * 3 + 1, '\0');
    text.resize((size_t)cp437_to_utf8(name, true, &text[0], text.size()));
    return text;
}

std::string escaped_text(const std::string &text)
{
    static const char controls[] = "\\\a\b\t\n\v\f\r", letters[] = "\\abtnvfr";
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        unsigned char c = (unsigned char)text[at];
        const char *known = (const char *)memchr(controls, c, sizeof controls - 1);
        uint32_t point = 0;
        size_t length = decode_utf8(text, at, &point);
        // A C1 control (U+0080 to U+009F) and a byte that is no UTF-8 steer
        // some terminals as an escape byte does.
        bool plain = length > 0 && point >= 0x20 && point != 0x7F && (point < 0x80 || point >= 0xA0);
        if (known) {
            shown += '\\';
            shown += letters[known - controls];
        } else if (plain) {
            shown += text.substr(at, length);
        } else {
            length = length > 0 ? length : 1;
            for (size_t i = 0; i < length; i++) {
                char escape[5];
                snprintf(escape, sizeof escape, "\\x%02x", (unsigned char)text[at + i]);
                shown += escape;
            }
        }
        at += known ? 1 : length;
    }
    return shown;
}

void warn_no_update_marker(FILE *out, const char *prefix, const std::string &file, const RuleState &rules)
{
    if (rules.config_laid_down)
        return;
    if (rules.config_other_case[0])
        fprintf(out,
                "%s%s: warning: no CONFIG.DAT is laid down in \".\", only %s, which a disk that folds case takes "
                "for it; from a directory on any other disk no later run can be an update installation\n",
                prefix, file.c_str(), display_name(rules.config_other_case).c_str());
    else
        fprintf(out,
                "%s%s: warning: no CONFIG.DAT is laid down in \".\", so no later run from the same directory "
                "can be an update installation\n",
                prefix, file.c_str());
}

bool executable_folds_case(const std::string &path)
{
    int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    unsigned char magic[2] = {0, 0};
    bool folds = handle >= 0 && read(handle, magic, 2) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    if (handle >= 0)
        close(handle);
    return folds;
}

void warn_dos_progress(FILE *out, const char *prefix, const std::string &file, int64_t length)
{
    if (length > PACKAGE_INSTALLER_SIZE_MAX)
        fprintf(out, "%s%s: warning: the installer is %lld bytes, more than the %d whose progress a DOS stub "
                     "can show\n",
                prefix, file.c_str(), (long long)length, PACKAGE_INSTALLER_SIZE_MAX);
}

int read_open_package(int handle, PackageReader *reader, PackageListing *listing, bool verify)
{
    listing->records.clear();
    PackageSource source;
    source_from_file(&source, handle);
    if (check_package_layout(reader, &source, &listing->layout) == 0 && verify)
        verify_package_block(&source, &listing->layout);
    listing->key_id = reader->signature_offset < reader->length ? reader->key_id : "";
    // The same reader as the check, over the headers that it found whole; a
    // header whose content is cut is whole too, and worth showing.
    PackageEntry entry;
    int fault = PACKAGE_INTACT;
    for (int64_t number = 1;; number++) {
        int got = next_package_entry(reader, &entry, &fault);
        if (got == 1 || (got < 0 && fault == PACKAGE_CONTENT_CUT))
            listing->records.push_back(ListedRecord{number, entry.offset, entry.record});
        if (got != 1)
            break;
    }
    return listing->layout.fault == PACKAGE_INTACT ? 0 : 1;
}

int installer_open(const std::string &path)
{
    // Not blocking: a FIFO planted under an installer's name would wait for
    // a writer for ever. It is refused below, as a device is.
    int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat status;
    if (handle < 0 || fstat(handle, &status) != 0) {
        fprintf(stderr, "vemopkg: %s: cannot read the installer: %s\n", path.c_str(), strerror(errno));
        if (handle >= 0)
            close(handle);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        fprintf(stderr, "vemopkg: %s: cannot read the installer: %s\n", path.c_str(),
                S_ISDIR(status.st_mode) ? strerror(EISDIR) : "it is no regular file");
        close(handle);
        return -1;
    }
    return handle;
}

int read_package(const std::string &path, PackageListing *listing, bool verify)
{
    listing->records.clear();
    int handle = installer_open(path);
    if (handle < 0)
        return -1;
    std::unique_ptr<PackageReader> reader(new PackageReader);
    int read = read_open_package(handle, reader.get(), listing, verify);
    file_close(handle);
    return read;
}

std::string describe_damage(const std::string &path, const PackageLayout &layout)
{
    std::string cause = describe_package_fault(layout.fault);
    // Short of memory, nothing is known of the installer either way.
    if (layout.fault == PACKAGE_NO_MEMORY)
        return path + ": " + cause;
    if (layout.fault == PACKAGE_READ_FAILED)
        cause += std::string(": ") + describe_read_failure(layout.read_errno);
    return path + ": damaged: " + cause + " (at offset " + std::to_string(layout.fault_offset) + " of " +
           std::to_string(layout.length) + " bytes)";
}

int list_installer(const std::string &path, bool json)
{
    PackageListing listing;
    int read = read_package(path, &listing, false);
    if (read < 0)
        return TOOL_FAILED;
    if (read > 0) {
        fprintf(stderr, "vemopkg: %s\n", describe_damage(path, listing.layout).c_str());
        return TOOL_FAILED;
    }
    const PackageLayout &layout = listing.layout;
    int64_t record_bytes = (int64_t)listing.records.size() * PACKAGE_RECORD_SIZE;
    if (json) {
        nlohmann::ordered_json out;
        out["installer"] = path;
        out["length"] = layout.length;
        out["first_record"] = layout.first_record;
        out["records"] = nlohmann::ordered_json::array();
        for (const ListedRecord &listed : listing.records) {
            const PackageRecord &r = listed.record;
            nlohmann::ordered_json item;
            item["number"] = listed.number;
            item["offset"] = listed.offset;
            item["kind"] = kind_label(r.kind);
            item["name"] = display_name(r.name);
            item["size"] = r.size;
            item["date"] = r.date;
            item["time"] = r.time;
            item["stamp"] = stamp_text(r);
            out["records"].push_back(item);
        }
        out["record_bytes"] = record_bytes;
        out["content_bytes"] = layout.content_bytes;
        if (layout.has_block) {
            nlohmann::ordered_json block;
            block["offset"] = layout.block_offset;
            block["length"] = layout.block_length;
            block["piece_size"] = layout.piece_size;
            block["pieces"] = layout.piece_count;
            block["hash"] = hash_text(layout.block_hash);
            out["integrity_block"] = block;
        } else {
            out["integrity_block"] = nullptr;
        }
        if (!listing.key_id.empty()) {
            nlohmann::ordered_json signature;
            signature["offset"] = layout.signature_offset;
            signature["length"] = PACKAGE_SIGNATURE_SIZE;
            signature["key_id"] = display_name(listing.key_id.c_str());
            out["signature"] = signature;
        } else {
            out["signature"] = nullptr;
        }
        // A path of the command line need not be UTF-8: its bytes that are
        // not are shown as U+FFFD, so that the output stays JSON.
        printf("%s\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return TOOL_OK;
    }
    // The stub's --list prints the same lines, from the same code.
    printf("%s\n", listing_heading());
    for (const ListedRecord &listed : listing.records) {
        char line[1024];
        format_listing_line(listed.number, listed.offset, &listed.record, display_name(listed.record.name).c_str(),
                            line, sizeof line);
        printf("%s\n", line);
    }
    char totals[256];
    format_listing_totals(&layout, totals, sizeof totals);
    printf("%s\n", totals);
    printf("%s\n", describe_block(layout).c_str());
    // An installer without a signature lists as it always has.
    if (!listing.key_id.empty())
        printf("%s\n", describe_signature(listing).c_str());
    return TOOL_OK;
}

namespace {

// Whether Windows takes a level of a name for a device: by its part before
// the first dot, trailing blanks dropped, in any case ("con .txt" is CON),
// with the serial and parallel ports' superscript digits (code page 437 has
// only the 2; a UTF-8 one is refused too).
bool windows_device_name(const std::string &level)
{
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    static const char *const superscripts[] = {"\xFD", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    std::string base = level.substr(0, level.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char &c : base)
        c = (char)toupper((unsigned char)c);
    for (const char *name : devices)
        if (base == name)
            return true;
    if (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)
        return false;
    std::string digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9')
        return true;
    for (const char *superscript : superscripts)
        if (digit == superscript)
            return true;
    return false;
}

// Why Windows reads one level of a name otherwise than DOS did, or null.
const char *windows_level_fault(const std::string &level)
{
    if (windows_device_name(level))
        return "Windows takes it for a device, with any extension";
    if (level.find(':') != std::string::npos)
        return "Windows takes a ':' for the start of a data stream";
    if (level.back() == '.' || level.back() == ' ')
        return "Windows drops a trailing dot or blank";
    // A control byte is no refusal: the stub makes it as its glyph (0x01 as
    // U+263A), a character that Windows takes.
    for (unsigned char c : level)
        if (strchr("<>\"|?*", c))
            return "Windows refuses the characters < > \" | ? * in a name";
    return nullptr;
}

// The DOS stub's own names, as DOS wildcards in capitals: its marker, its
// lock, and its temporaries (a file's name with an extension that begins
// with '~'), as platform/dos/ makes them. A record of such a name would be
// taken for one of them.
const char *const dos_stub_names[] = {PACKAGE_DOS_PROGRESS_MARKER, PACKAGE_DOS_LOCK_FILE, "*.~*"};

// Whether DOS takes a level of a name for a device: by its part before the
// first dot, in any case, as it finds them in every directory.
bool dos_device_name(const std::string &upper)
{
    static const char *const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                          "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    std::string base = upper.substr(0, upper.find('.'));
    for (const char *name : devices)
        if (base == name)
            return true;
    return false;
}

// Why DOS cannot hold one level of a name as it is written, or null.
const char *dos_level_fault(const std::string &level)
{
    // DOS compares names in capitals; a byte from 0x80 up is a character of
    // code page 437 that DOS takes, 0xE5 first too (DOS 3 stores it as 0x05
    // and gives it back).
    std::string upper = level;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    if (dos_device_name(upper))
        return "DOS takes it for a device, with any extension";
    // DOS's own table of characters that end a name, the wildcards, and
    // every byte up to the blank.
    for (unsigned char c : level)
        if (c <= ' ' || strchr("\"*+,/:;<=>?[\\]|", c))
            return "DOS refuses control characters, blanks and \" * + , / : ; < = > ? [ \\ ] | in a name";
    size_t dot = level.find('.');
    if (dot == 0)
        return "not 8.3: nothing before the dot";
    if (std::min(dot, level.size()) > 8)
        return "not 8.3: more than 8 characters before the dot";
    if (dot != std::string::npos && level.find('.', dot + 1) != std::string::npos)
        return "not 8.3: a second dot";
    if (dot != std::string::npos && level.size() - dot - 1 > 3)
        return "not 8.3: more than 3 characters after the dot";
    if (dot == level.size() - 1)
        return "DOS drops a trailing dot";
    for (const char *pattern : dos_stub_names)
        if (fnmatch(pattern, upper.c_str(), 0) == 0)
            return "the DOS stub keeps " PACKAGE_DOS_PROGRESS_MARKER ", " PACKAGE_DOS_LOCK_FILE
                   " and the extensions that begin with ~ for its own files";
    return nullptr;
}

// Why the target reads one level of a name otherwise, or null.
const char *target_level_fault(const std::string &level, int target)
{
    if (target == CHECK_WINDOWS)
        return windows_level_fault(level);
    if (target == CHECK_DOS)
        return dos_level_fault(level);
    return nullptr;
}

// Each level of a record's name that the target would read otherwise, as
// "NAME: why", for the kinds whose names are paths.
std::vector<std::string> target_name_faults(const PackageRecord &record, int target)
{
    std::vector<std::string> faults;
    if (record.kind != PKG_DIR && record.kind != PKG_FILE && record.kind != PKG_TOUCH && record.kind != PKG_DELETE)
        return faults;
    std::string name = record.name;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = name.size();
        std::string level = name.substr(start, end - start);
        // "." and ".." levels are the path rules' to judge.
        const char *fault =
            level.empty() || level == "." || level == ".." ? nullptr : target_level_fault(level, target);
        if (fault)
            faults.push_back(display_name(level.c_str()) + ": " + fault);
        start = end + 1;
    }
    return faults;
}

}  // namespace

int check_installer(const std::string &path, int target)
{
    PackageListing listing;
    if (read_package(path, &listing, true) < 0)
        return TOOL_FAILED;
    int64_t problems = 0;
    RuleState rules;
    init_rule_state(&rules);
    rules.folds_case = target != CHECK_ANY || executable_folds_case(path);
    for (const ListedRecord &listed : listing.records) {
        int fault = check_record_rules(&rules, &listed.record);
        if (fault == RULE_KEPT)
            continue;
        bool warning = fault == RULE_UNKNOWN_KIND;
        printf("%s: %s: %s%s\n", path.c_str(), record_label(listed).c_str(), warning ? "warning: " : "",
               describe_rule_fault(fault));
        if (!warning)
            problems++;
    }
    const char *target_label = target == CHECK_DOS ? "DOS" : "Windows";
    for (const ListedRecord &listed : listing.records) {
        for (const std::string &fault : target_name_faults(listed.record, target)) {
            printf("%s: %s: not for %s: %s\n", path.c_str(), record_label(listed).c_str(), target_label,
                   fault.c_str());
            problems++;
        }
    }
    const PackageLayout &layout = listing.layout;
    // The DOS stub reads its own file with signed 32-bit offsets, so the
    // whole installer must fit them.
    if (target == CHECK_DOS && layout.length > (int64_t)PACKAGE_DOS_LENGTH_MAX) {
        printf("%s: not for DOS: the installer is %lld bytes, more than the %lld that the DOS stub reads\n",
               path.c_str(), (long long)layout.length, (long long)PACKAGE_DOS_LENGTH_MAX);
        problems++;
    }
    if (layout.fault != PACKAGE_INTACT) {
        printf("%s\n", describe_damage(path, layout).c_str());
        problems++;
    }
    warn_no_update_marker(stdout, "", path, rules);
    warn_dos_progress(stdout, "", path, layout.length);
    if (layout.fault == PACKAGE_INTACT && !layout.has_block)
        printf("%s: warning: no integrity block, so a changed byte cannot be found; vemopkg build writes one\n",
               path.c_str());
    free_rule_state(&rules);
    if (problems > 0) {
        printf("%s: %lld problem(s)\n", path.c_str(), (long long)problems);
        return TOOL_FAILED;
    }
    // check holds no key: the signature is verify's to judge.
    std::string signed_by =
        listing.key_id.empty() ? "" : "; signed with key id " + escaped_text(listing.key_id) + ", which verify judges";
    printf("%s: intact, %zu records, %lld content bytes%s%s\n", path.c_str(), listing.records.size(),
           (long long)layout.content_bytes,
           layout.block_verified ? "; every byte as built, by its integrity block" : "", signed_by.c_str());
    return TOOL_OK;
}
