// The installation package: the 26-byte record layout, the record kinds, the
// 4-byte trailer that locates the first record, the one reader of a package
// and the tiling check on it, the path rules, the step that decides what a
// record does, the writing rules that a record sequence must keep, and the
// writer.
#ifndef VEMO_PACKAGE_H
#define VEMO_PACKAGE_H

#include "platform/platform.h"

#include <stddef.h>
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

// The longest installer that the DOS stub reads: its offsets are signed
// 32-bit numbers, as the files that DOS opens for a program.
#define PACKAGE_DOS_LENGTH_MAX 2147483647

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
uint64_t read_le64(const unsigned char *bytes);
void write_le16(unsigned char *bytes, uint16_t value);
void write_le32(unsigned char *bytes, uint32_t value);
void write_le64(unsigned char *bytes, uint64_t value);
// FNV-1a over count bytes, carried on from hash (PACKAGE_HASH_START for the
// first bytes): the hash of the tables that look names up.
#define PACKAGE_HASH_START 14695981039346656037ull
uint64_t hash_bytes(uint64_t hash, const void *bytes, size_t count);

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

// Where a package is read from: an open file, or bytes in memory (tests and
// fuzzers need no files then).
struct PackageSource {
    int handle;                  // the open installer file, when bytes is null
    const unsigned char *bytes;  // the whole installer in memory, or null
    FileOffset length;           // of bytes
};

// Whether a source may be bytes in memory: a stub reads its own file
// alone, and its build leaves out the rest.
#if defined(VEMO_STUB) || defined(VEMO_DOS)
enum { PACKAGE_MEMORY_SOURCES = 0 };
#else
enum { PACKAGE_MEMORY_SOURCES = 1 };
#endif

void source_from_file(PackageSource *source, int handle);
void source_from_memory(PackageSource *source, const void *bytes, FileOffset length);
// The source's length in bytes, or -1.
FileOffset source_length(const PackageSource *source);
// Reads count bytes at offset. Returns count, or -1 when the read failed
// (errno from the failing call) or came short (errno 0).
int source_read_at(const PackageSource *source, void *buffer, FileOffset count, FileOffset offset);

// --- The signature block, which vemopkg build --sign appends behind the
// trailer, at the file's very end: a fixed size and a magic at both ends,
// so that a reader finds the trailer in front of it. It signs every byte of
// the file but its own 64 signature bytes, with Ed25519 over the SHA-512
// of those bytes (Ed25519ph). The installer only steps over it and names
// the key: a forged installer would not judge itself honestly, so only
// vemopkg verify, with a key the user holds, judges the signature.
//
//   0   8   magic "VEMOSIGN"
//   8   2   version, 1
//   10  2   algorithm, 1: Ed25519ph
//   12  16  key id: the first 8 bytes of the BLAKE2b-256 hash of the public
//           key, as 16 lower-case hexadecimal digits, so that the installer
//           names it as it stands
//   28  64  the signature
//   92  8   magic again
#define PACKAGE_SIGNATURE_MAGIC "VEMOSIGN"
enum {
    PACKAGE_SIGNATURE_SIZE = 100,
    PACKAGE_SIGNATURE_VERSION = 1,
    PACKAGE_SIGNATURE_ED25519PH = 1,
    PACKAGE_KEY_ID_AT = 12,
    PACKAGE_KEY_ID_SIZE = 16,
    PACKAGE_SIGNATURE_AT = 28,
    PACKAGE_SIGNATURE_BYTES = 64,
};

// How a package lies in its installer file.
enum PackageFault {
    PACKAGE_INTACT = 0,
    PACKAGE_NO_TRAILER,       // shorter than a trailer, or the trailer unreadable
    PACKAGE_OFFSET_PAST_END,  // the trailer points past length - 4
    PACKAGE_HEADER_CUT,       // a record header runs into the trailer
    PACKAGE_CONTENT_CUT,      // a content runs into the trailer
    PACKAGE_READ_FAILED,      // the file could not be read, or came short
    PACKAGE_BLOCK_DAMAGED,    // between the stub and the first record: no valid integrity block
    PACKAGE_CHANGED,          // a byte differs from what the integrity block holds
    PACKAGE_NO_MEMORY,        // not the package's fault: no memory to check it
};

struct PackageLayout {
    int fault;             // a PackageFault
    int read_errno;        // PACKAGE_READ_FAILED: errno of the read, 0 if short
    FileOffset length;     // the installer file's length
    FileOffset first_record; // the trailer's offset
    FileOffset records;    // whole records read before the end or the fault
    FileOffset content_bytes; // content bytes of those records
    FileOffset fault_offset; // where the faulty header, content, block or piece starts
    FileOffset image_length; // where the stub's executable image ends, -1 if not known
    bool has_block;        // an integrity block stands before the first record
    bool block_verified;   // and every piece matched it
    FileOffset block_offset; // the block's first byte
    FileOffset block_length;
    FileOffset piece_size; // the block's pieces of the installer
    FileOffset piece_count;
    uint64_t block_hash;   // the hash over the block
    FileOffset signature_offset; // a signature block's first byte, else length
};

// A record read from a package, with where it and its content stand.
struct PackageEntry {
    PackageRecord record;
    FileOffset offset;       // the header's file offset
    FileOffset content_offset; // the first content byte, right behind the header
    FileOffset content_size; // size for PKG_FILE, else 0
};

// Headers and small contents are read in blocks of this size, so that a
// package of many small files costs one read for dozens of records.
enum { PACKAGE_BLOCK_SIZE = PLATFORM_READ_BLOCK };

// The one reader of a package: it knows where the package ends and owns its
// offset. Everything that walks a package goes through it.
struct PackageReader {
    PackageSource source;
    FileOffset length;     // the installer file's length
    FileOffset first_record; // the trailer's offset
    FileOffset end;        // where the trailer starts
    FileOffset offset;     // the next header
    FileOffset block_start; // the file bytes at hand in block
    FileOffset block_length;
    int read_errno;        // errno of the last read that failed, 0 if short
    FileOffset signature_offset; // a signature block's first byte, else length
    char key_id[PACKAGE_KEY_ID_SIZE + 1];  // the signing key's id, when signed
    unsigned char block[PACKAGE_BLOCK_SIZE];
};

// Reads the trailer and stands the reader at the first record. Returns 0, or
// -1 with a PackageFault in fault.
int open_package_reader(PackageReader *reader, const PackageSource *source, int *fault);
// Stands the reader at the first record again.
void rewind_package_reader(PackageReader *reader);
// Reads the next header and steps over its content. Returns 1 with the
// entry, 0 at the trailer, or -1 with a PackageFault: the header or its
// content is cut by the trailer, or a read failed or came short. After -1
// the reader stays at the faulty header.
int next_package_entry(PackageReader *reader, PackageEntry *entry, int *fault);
// Reads count content bytes at offset, from the block when they are there;
// for the thread that walks with the reader. Returns 0, or -1 when the read
// failed or came short (reader->read_errno says which, and errno is set
// alike).
int read_package_content(PackageReader *reader, FileOffset offset, void *buffer, FileOffset count);
// Reads count bytes at offset from the source, never from the block, so
// that any thread may read while the walk goes on. Returns 0, or -1 with
// errno (0 when they came short).
int read_package_bytes(const PackageReader *reader, FileOffset offset, void *buffer, FileOffset count);
// Tells the system that the source will be read front to back, or that the
// bytes at offset will be read soon; only hints, which may go unheeded.
void advise_package_sequential(const PackageReader *reader);
void advise_package_soon(const PackageReader *reader, FileOffset offset, FileOffset length);
// The cause of a read that failed, errno 0 when it came short, for messages.
const char *describe_read_failure(int read_errno);

// Opens the reader over the source and walks the whole package to see
// whether records and contents fill the bytes from the first record to the
// trailer exactly, then looks for the integrity block (locate_package_block).
// Returns 0 when both are sound, else -1; either way layout says what was
// found, and the reader stands at the first record again.
int check_package_layout(PackageReader *reader, const PackageSource *source, PackageLayout *layout);
// The same check in steps, for a walk over the records that has work of its
// own: open_package_layout opens the reader (0, or -1 with the fault in the
// layout); each entry from next_package_entry goes to count_layout_entry;
// close_package_layout takes the walk's last result and fault, and returns
// as check_package_layout does.
int open_package_layout(PackageReader *reader, const PackageSource *source, PackageLayout *layout);
void count_layout_entry(PackageLayout *layout, const PackageEntry *entry);
int close_package_layout(PackageReader *reader, const PackageSource *source, PackageLayout *layout, int got, int fault);
// A sentence on a fault, for messages.
const char *describe_package_fault(int fault);

// --- The text form of records: the stub's --list and vemopkg list print
// these lines.

enum {
    PACKAGE_STAMP_SIZE = 20,       // "1994-01-08T02:34:00" and its NUL
    PACKAGE_KIND_LABEL_SIZE = 32,  // "PKG_FILE", or "kind 65535"
};

// The DOS date and time as "1994-01-08T02:34:00", in PACKAGE_STAMP_SIZE bytes.
void format_dos_stamp(unsigned date, unsigned time, char *text);
// Whether records of the kind carry a stamp: files and empty files.
bool record_has_stamp(unsigned kind);
// The kind's name ("PKG_FILE"), or "kind N" for a kind not in use, in
// PACKAGE_KIND_LABEL_SIZE bytes.
void format_kind_label(unsigned kind, char *text);
// The heading of a listing's columns, without a line end.
const char *listing_heading(void);
// A record's line of a listing, without a line end: its number, the
// header's offset, kind, size, stamp, and its name as it is shown to the
// user (rendered by the caller for its output), in size bytes.
void format_listing_line(FileOffset number, FileOffset offset, const PackageRecord *record, const char *shown_name,
                         char *line, size_t size);
// The line of a listing's totals, without a line end: records, their bytes,
// content bytes, the first record's offset and the installer's length.
void format_listing_totals(const PackageLayout *layout, char *line, size_t size);

// --- The integrity block, which vemopkg writes between the stub's image and
// the first record, where the trailer passes it over. It holds a hash of
// each piece of the installer file with the block left out, and a hash over
// the block, so that a changed byte of the package or the image is found
// before anything is done (a changed byte of the code that checks can do
// anything before it: only a program outside can vouch for that). Readers
// that know no block never see it.

#define PACKAGE_BLOCK_MAGIC "VEMOSUMS"
enum {
    PACKAGE_BLOCK_VERSION = 1,
    PACKAGE_BLOCK_HASH_XXH3 = 1,     // XXH3, 64 bits, seeded with the piece's number
    PACKAGE_BLOCK_HEADER = 40,       // magic, version, hash, piece size, bytes, pieces, block hash
    PACKAGE_BLOCK_FOOTER = 16,       // the block's length and the magic again
    PACKAGE_PIECE_SIZE = 1 << 16,    // what vemopkg writes, and the most a reader takes
    PACKAGE_PIECE_SIZE_DOS = 1 << 13,  // what vemopkg writes behind a DOS stub
    PACKAGE_PIECE_SIZE_MAX = PLATFORM_PIECE_MAX,
};

// XXH3 with 64 bits of output over count bytes with the seed, as
// libxxhash's XXH3_64bits_withSeed gives it (seed 0 is XXH3_64bits): the
// DOS stub's own, compact form; the other stubs use libxxhash's.
uint64_t hash_xxh3(const void *bytes, size_t count, uint64_t seed);

// Where the executable image at the start of the file ends, read from its
// own headers (ELF or PE; MZ in the DOS stub): -1 in length when the start
// is no executable known here. Returns 0, or -1 when a read failed (errno).
int measure_image_length(const PackageSource *source, FileOffset *length);
// The length of the block for an installer of covered_bytes outside it.
FileOffset measure_block_length(FileOffset covered_bytes, FileOffset piece_size);
// Looks for the block in front of the first record of a package that tiles
// and fills the layout's block fields. With the image's end known, nothing
// between it and the first record is a package without a block, a valid
// block there is one, and anything else is damage; with it unknown, a block
// is known by the footer right before the first record. Returns 0, or -1
// with PACKAGE_BLOCK_DAMAGED (or PACKAGE_READ_FAILED, PACKAGE_NO_MEMORY) in
// the layout.
int locate_package_block(const PackageSource *source, PackageLayout *layout);
// Hashes every piece, on every processor, and compares them with the block.
// Returns 0, also when there is no block, or -1 with PACKAGE_CHANGED (the
// offset of the first piece that differs), PACKAGE_READ_FAILED or
// PACKAGE_NO_MEMORY. Short of memory for threads or their buffers, the
// calling thread hashes their pieces.
int verify_package_block(const PackageSource *source, PackageLayout *layout);
// Fills in the block of an installer whose every other byte is written, the
// block's own bytes standing at block_offset. Returns 0, or -1 with errno.
int write_package_block(int handle, FileOffset block_offset, FileOffset block_length, FileOffset piece_size);

// --- Paths. Package names are DOS paths relative to the current directory.

enum {
    PACKAGE_PATH_SIZE = 2 * PACKAGE_NAME_FIELD + 2,  // a target path and its NUL
};

// Why a name cannot be used as a path.
enum PathFault {
    PATH_USABLE = 0,
    PATH_EMPTY,         // names nothing (use "." for the current directory)
    PATH_LEAVES,        // absolute, a drive letter or a ".." level
    PATH_NOT_ONE_LEVEL, // a file name with a separator or a drive letter
    PATH_TOO_LONG,      // longer than any name or target path can be
    PATH_NO_DIRECTORY,  // a file name, and no directory record came before it
    PATH_FOREIGN_LINK,  // on the disk, a link that another user owns is in the way
    PATH_RESERVED,      // a name that the installer keeps for its own files
};

// Names of the installer's own files, which no record may use: the prefix
// of a file being written, the marker of a fresh installation, the lock
// that a run holds in the directory, and the directory in which new
// directories are built before they are put in place (no level of any
// path may bear it, in any case).
#define PACKAGE_TEMPORARY_PREFIX ".vemo-part-"
#define PACKAGE_STAGING_DIR ".vemo-staging"
// DOS holds 8.3 names alone: there the marker and the lock have names of
// their own, and a temporary is its file's name with an extension that
// begins with '~' (platform/dos/ makes it from the prefix and the name).
#define PACKAGE_DOS_PROGRESS_MARKER "~VEMO.INC"
#define PACKAGE_DOS_LOCK_FILE "~VEMO.LCK"
#ifdef VEMO_DOS
#define PACKAGE_PROGRESS_MARKER PACKAGE_DOS_PROGRESS_MARKER
#define PACKAGE_LOCK_FILE PACKAGE_DOS_LOCK_FILE
#else
#define PACKAGE_PROGRESS_MARKER ".vemo-install-incomplete"
#define PACKAGE_LOCK_FILE ".vemo-install-lock"
#endif

// Normalises a path: '\' and '/' both separate levels, "." levels and
// repeated or trailing separators go, and levels are joined by '/'. The
// current directory itself is ".". Returns PATH_USABLE with the path in out
// (PACKAGE_PATH_SIZE bytes), or a PathFault.
int normalize_package_path(const char *path, char *out);
// Whether a file name is a single level: PATH_USABLE, or a PathFault.
int check_file_name(const char *name);
// The normalised path of a file name in a directory. Returns PATH_USABLE
// with the path in out, or the PathFault of the directory or the name.
int join_target_path(const char *directory, const char *name, char *out);
// A sentence on a path fault, for messages.
const char *describe_path_fault(int fault);

// One level of a name in the form in which two names that a filesystem may
// take for the same file are equal: letters in one case (code page 437's
// own pairs such as 0x82 and 0x90, e and E with an acute, included, and
// sharp s as SS, as Unicode case folding of their translations has it),
// and trailing dots and blanks dropped, as Windows and FAT drop them.
// Names that differ only so are one file on a case-insensitive disk
// (Windows, FAT, exFAT, an ext4 directory with casefold), and the names of
// DOS were never told apart by case. out holds PACKAGE_FOLDED_SIZE bytes.
enum { PACKAGE_FOLDED_SIZE = 2 * PACKAGE_NAME_FIELD + 1 };
void fold_package_name(const char *name, char *out);

// --- The step: what a record does, by its kind, the install mode and the
// kind of installation. The install run, the space count, the dry run and
// the writing rules all take each record through it.

// The state that records carry forward by position.
struct WalkState {
    bool replace_mode;           // true at start; PKG_KEEP and PKG_REPLACE set it
    bool update_installation;    // set once, before the walk
    bool target_directory_set;   // a PKG_DIR was carried out
    char target_directory[PACKAGE_NAME_FIELD + 1];  // its name, as written
};

// What a record gets.
enum StepAction {
    ACTION_APPLY_DIR,
    ACTION_SKIP_DIR,      // keep mode, update installation
    ACTION_SET_KEEP,
    ACTION_SET_REPLACE,
    ACTION_APPLY_DELETE,
    ACTION_APPLY_FILE,
    ACTION_SKIP_FILE,     // keep mode, update installation
    ACTION_APPLY_EXEC,
    ACTION_APPLY_TOUCH,
    ACTION_SKIP_TOUCH,    // keep mode, update installation
    ACTION_PASS_OVER,     // a kind not in use
};

// Replace mode, a fresh installation, no target directory.
void init_walk_state(WalkState *walk, bool update_installation);
// Takes the record through the step: the mode switches, and a directory
// carried out becomes the target directory, whether or not it can be made.
// Returns the StepAction.
int step_record(WalkState *walk, const PackageRecord *record);
// Whether an update installation would skip the record, which the walk has
// just taken through the step: a directory, file or empty file of a keep
// section.
bool update_skips_record(const WalkState *walk, const PackageRecord *record);
// Whether a file record leaves an existing target of the given length alone:
// keep mode keeps a file with content.
bool keeps_existing_file(const WalkState *walk, FileOffset existing_length);
// The normalised target path of a file name in the target directory.
// Returns PATH_USABLE, PATH_NO_DIRECTORY when there is no target directory
// yet, or the PathFault of the directory or the name.
int target_path(const WalkState *walk, const char *name, char *out);
// The target path as the records spell it (the target directory, '\\' and
// the name), for messages about one that cannot be used. out holds
// PACKAGE_PATH_SIZE bytes.
void spell_target_path(const WalkState *walk, const char *name, char *out);

// The writing rules that can be read off a sequence of records, checked one
// record at a time in stream order.
enum RuleFault {
    RULE_KEPT = 0,
    RULE_NAME_TOO_LONG,         // no NUL within the name's 14 bytes
    RULE_EMPTY_DIRECTORY,       // would put entries at the root of the drive
    RULE_PATH_LEAVES,           // absolute, a drive letter or a ".." level
    RULE_NAME_NOT_ONE_LEVEL,    // a file name with a separator or a drive letter
    RULE_NAME_RESERVED,         // a file name that the installer keeps for its own
    RULE_NO_DIRECTORY,          // a file before any directory record
    RULE_NO_DIRECTORY_AFTER_REPLACE,  // update runs would put it elsewhere
    RULE_PARENT_NOT_NAMED,      // each directory record makes one level
    RULE_PARENT_IN_OTHER_CASE,  // named only in another case, for a disk that may not fold it
    RULE_UNREAD_FIELD_SET,      // a field the kind does not read is not zero
    RULE_UNKNOWN_KIND,          // passed over by the installer: a warning
};

// What the rules carry from one record to the next.
struct RuleState {
    WalkState walk;             // as a fresh installation would walk
    bool directory_pending;     // a PKG_REPLACE with no PKG_DIR behind it yet
    bool folds_case;            // set by the caller: the target's disk takes names in any case
    bool config_laid_down;      // a CONFIG.DAT laid down in ".", as the target's disk finds it
    char config_other_case[PACKAGE_NAME_FIELD + 1];  // else the first other spelling of it laid down, or ""
    struct DirectorySet *directories;  // every directory named, normalised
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
int write_content(int handle, const void *bytes, FileOffset count);
int write_trailer(int handle, uint32_t first_record);

#endif
