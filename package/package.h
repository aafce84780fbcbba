// The installation package: the 26-byte record layout, the record kinds, the
// 4-byte trailer that locates the first record, the tiling check that tells
// an intact package from a damaged one, the path check, the writing rules
// that a record sequence must keep, and the writer.
#ifndef VEMO_PACKAGE_H
#define VEMO_PACKAGE_H

#include <stdint.h>

enum {
    PKG_DIR = 2,
    PKG_KEEP = 4,
    PKG_REPLACE = 5,
    PKG_DELETE = 6,
    PKG_FILE = 7,
    PKG_EXEC = 8,
    PKG_TOUCH = 9,
};

enum {
    PACKAGE_RECORD_SIZE = 26,
    PACKAGE_NAME_FIELD = 14,  // the name's bytes in a record, NUL included
    PACKAGE_NAME_MAX = 13,    // longest name that keeps its NUL in the field
    PACKAGE_TRAILER_SIZE = 4,
};

// The largest installer whose progress a DOS stub can show: it multiplies a
// file position by 77 in signed 32-bit arithmetic.
#define PACKAGE_INSTALLER_SIZE_MAX 27889398

// One record header, decoded.
struct PackageRecord {
    uint16_t kind;
    uint16_t reserved;
    char name[PACKAGE_NAME_FIELD + 1];  // up to the first NUL; always terminated
    uint16_t time;                      // DOS time
    uint16_t date;                      // DOS date
    uint32_t size;                      // content bytes behind a PKG_FILE record
};

uint16_t read_le16(const unsigned char *bytes);
uint32_t read_le32(const unsigned char *bytes);
void write_le16(unsigned char *bytes, uint16_t value);
void write_le32(unsigned char *bytes, uint32_t value);

// Decodes a record from its 26 bytes; the name stops at the first NUL.
void decode_record(const unsigned char *bytes, PackageRecord *record);
// Encodes a record into 26 bytes, zero after the name's NUL.
void encode_record(const PackageRecord *record, unsigned char *bytes);
// A record of the kind with the fields that the kind does not read zeroed.
// Returns 0, or -1 when the name is longer than PACKAGE_NAME_MAX.
int make_record(PackageRecord *record, unsigned kind, const char *name, unsigned date,
                unsigned time, uint32_t size);
// The record kind's name ("PKG_DIR"), or null for a kind not in use.
const char *record_kind_name(unsigned kind);

// How a package lies in its installer file.
enum PackageFault {
    PACKAGE_INTACT = 0,
    PACKAGE_NO_TRAILER,       // shorter than a trailer, or the trailer unreadable
    PACKAGE_OFFSET_PAST_END,  // the trailer points past length - 4
    PACKAGE_HEADER_CUT,       // a record header runs into the trailer
    PACKAGE_CONTENT_CUT,      // a content runs into the trailer
    PACKAGE_READ_FAILED,      // the file could not be read
};

struct PackageLayout {
    int fault;             // a PackageFault
    int64_t length;        // the installer file's length
    int64_t first_record;  // the trailer's offset
    int64_t records;       // whole records read before the end or the fault
    int64_t content_bytes; // content bytes of those records
    int64_t fault_offset;  // where the faulty header or content starts
};

// Reads the record headers of a package front to back, passing over every
// content, without moving the file's position.
struct PackageCursor {
    int handle;
    int64_t offset;        // the next header
    int64_t end;           // where the trailer starts
    int64_t block_start;   // the file bytes at hand
    int64_t block_length;
};

void open_package_cursor(PackageCursor *cursor, int handle, int64_t first_record, int64_t end);
// Reads the next header. Returns 1 with the record, 0 at the trailer, or -1
// with a PackageFault when the header or its content is cut or unreadable.
int next_package_record(PackageCursor *cursor, PackageRecord *record, int *fault);

// Reads the trailer and walks the headers of the open installer file,
// passing over every content, to see whether records and contents fill the
// bytes from the first record to the trailer exactly. Returns 0 when they
// do, else -1; either way layout says what was found. The file's position
// is left where it was.
int check_package_layout(int handle, PackageLayout *layout);
// A sentence on a fault, for messages.
const char *describe_package_fault(int fault);

// Whether a package name may be used as a path: 0 when it stays inside the
// current directory, -1 when it is absolute, has a drive letter or a ".."
// level.
int check_package_path(const char *name);

// The writing rules that can be read off a sequence of records, checked one
// record at a time in stream order.
enum RuleFault {
    RULE_KEPT = 0,
    RULE_NAME_TOO_LONG,         // no NUL within the name's 14 bytes
    RULE_EMPTY_DIRECTORY,       // would put entries at the root of the drive
    RULE_PATH_LEAVES,           // absolute, a drive letter or a ".." level
    RULE_NO_DIRECTORY,          // a file before any directory record
    RULE_NO_DIRECTORY_AFTER_REPLACE,  // update runs would put it elsewhere
    RULE_PARENT_NOT_NAMED,      // each directory record makes one level
    RULE_UNREAD_FIELD_SET,      // a field the kind does not read is not zero
    RULE_UNKNOWN_KIND,          // passed over by the installer: a warning
};

// What the rules carry from one record to the next.
struct RuleState {
    bool directory_named;       // a PKG_DIR since the start
    bool directory_pending;     // a PKG_REPLACE with no PKG_DIR behind it yet
    bool config_laid_down;      // a CONFIG.DAT laid down in "."
    char target_directory[PACKAGE_NAME_FIELD + 1];
    char (*directories)[PACKAGE_NAME_FIELD + 1];  // every directory named
    int64_t directory_count;
    int64_t directory_capacity;
};

void init_rule_state(RuleState *rules);
void free_rule_state(RuleState *rules);
// Checks the next record against the writing rules and carries the state
// on. Returns RULE_KEPT, or the first rule that the record breaks.
int check_record_rules(RuleState *rules, const PackageRecord *record);
// A sentence on a broken rule, for messages.
const char *describe_rule_fault(int fault);

// Writing a package, record by record behind the stub. Each returns 0, or
// -1 with errno when the write failed or came short.
int write_record(int handle, const PackageRecord *record);
int write_content(int handle, const void *bytes, int64_t count);
int write_trailer(int handle, uint32_t first_record);

#endif
