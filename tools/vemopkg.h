// The package tool: builds installers from a manifest, and lists, checks and
// dry-runs installers, over the package code that the installer itself uses.
// Every operation prints its own messages and returns an exit status.
#ifndef VEMO_VEMOPKG_H
#define VEMO_VEMOPKG_H

#include "package/package.h"

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Exit statuses of the tool.
enum {
    TOOL_OK = 0,
    TOOL_FAILED = 1,  // a check or a build failed
    TOOL_USAGE = 2,   // the command line was wrong
};

// One record of a manifest, as written on its line.
struct ManifestEntry {
    int line;            // 1-based line number in the manifest
    unsigned kind;       // a PKG_ kind
    std::string name;    // the record's name: a DOS path, file name or command, in code page 437
    std::string source;  // PKG_FILE: the source file, relative to the manifest
    bool stamped;        // the line gave a stamp
    unsigned date;       // DOS date, when stamped
    unsigned time;       // DOS time, when stamped
};

struct Manifest {
    std::string path;
    std::string directory;  // what sources count from
    std::vector<ManifestEntry> entries;
};

// A record read back from an installer, with where it stands.
struct ListedRecord {
    int64_t number;  // 1-based, in stream order
    int64_t offset;  // file offset of the header
    PackageRecord record;
};

struct PackageListing {
    PackageLayout layout;
    std::vector<ListedRecord> records;  // every whole header up to any fault
    std::string key_id;                 // the key id that a signature block names, or ""
};

// Reads the manifest. Returns 0, or -1 after printing "path:line: cause".
int parse_manifest(const std::string &path, Manifest *manifest);
// Parses one line into entry; blank lines and comments give kind 0. Returns
// 0, or -1 with the cause in error.
int parse_manifest_line(const std::string &text, ManifestEntry *entry, std::string *error);
// Makes the record of a manifest entry with its stamp and content size, and
// checks it against the writing rules after the records before it, as
// build does, so that what init prints builds. Returns RULE_KEPT, or the
// RuleFault that it breaks.
int make_manifest_record(const ManifestEntry &entry, unsigned date, unsigned time, uint32_t size, RuleState *rules,
                         PackageRecord *record);
// Reads a stamp, "1994-01-08T02:34:00" or "0x1C28:0x1440" (DOS date and
// time). Returns 0, or -1 with the cause in error.
int parse_stamp(const std::string &text, unsigned *date, unsigned *time, std::string *error);
// The DOS stamp of a modification time in local time, clamped into the
// years that DOS stamps can hold.
void make_stamp(int64_t seconds, unsigned *date, unsigned *time);

// A name from a package as UTF-8 text: its bytes are code page 437, and a
// control byte shows as its glyph, so no name can steer the terminal; the
// characters that the installer makes on the disk.
std::string display_name(const char *name);
// Decodes the UTF-8 character at text[at]: its code point and length, or a
// length of 0 where the bytes are no well-formed UTF-8.
size_t decode_utf8(const std::string &text, size_t at, uint32_t *point);
// UTF-8 text (a manifest's, a file name on the disk) as the code page 437
// bytes of a record's name, every character the byte whose glyph it is
// (U+263A is 0x01). Returns 0, or -1 with the cause in error: the text is
// not UTF-8, or holds a character that code page 437 lacks.
int utf8_to_cp437(const std::string &text, std::string *out, std::string *error);
// Host text as it goes into a message: every control byte and '\\' as an
// escape (\n, \t, \v, \x1b, \\), a C1 control (U+0080 to U+009F) and a
// byte that is no UTF-8 too (\xc2\x9b, \xff), so a hostile file name
// shows as what it is and cannot steer the terminal.
std::string escaped_text(const std::string &text);

// The warnings that build and check give of a whole package, each one line
// to out behind prefix and the file it concerns: no CONFIG.DAT as the
// target's disk finds it, by the rules after the last record.
void warn_no_update_marker(FILE *out, const char *prefix, const std::string &file, const RuleState &rules);
void warn_dos_progress(FILE *out, const char *prefix, const std::string &file, int64_t length);

// Whether an executable (a stub, an installer) is one for Windows or DOS,
// whose disks take names in any case; the POSIX stub meets whatever disk it
// runs on, which may not.
bool executable_folds_case(const std::string &path);
// Opens an installer for reading, refusing anything but a regular file and
// never waiting on one. Returns the handle, or -1 after printing why.
int installer_open(const std::string &path);
// Reads the records of an installer, and with verify checks every byte
// against its integrity block. Returns 0 when it is sound, 1 when it is
// damaged (listing says where), or -1 after printing why it could not be read.
int read_package(const std::string &path, PackageListing *listing, bool verify);
// The same for an installer open on handle, through the reader.
int read_open_package(int handle, PackageReader *reader, PackageListing *listing, bool verify);
// "path: cause at offset N" for a damaged package.
std::string describe_damage(const std::string &path, const PackageLayout &layout);

// --- Signatures (tools/signature.cpp): Ed25519 keys, libsodium's.
enum {
    SIGNING_PUBLIC_BYTES = 32,
    SIGNING_SECRET_BYTES = 64,  // libsodium's form: the seed, then the public key
};

struct PublicKey {
    unsigned char bytes[SIGNING_PUBLIC_BYTES];
    std::string id;  // key_id_of the bytes
    int line;        // where its key file holds it
};

struct SigningKey {
    unsigned char secret[SIGNING_SECRET_BYTES];
    unsigned char public_key[SIGNING_PUBLIC_BYTES];
    std::string id;
};

// A public key's id as a signature block holds it: the first 8 bytes of
// its BLAKE2b-256 hash in 16 lower-case hexadecimal digits.
std::string key_id_of(const unsigned char *public_key);
// Reads the secret key file that keygen made. Returns 0, or -1 after a
// message; the key's bytes are never printed.
int load_signing_key(const std::string &path, SigningKey *key);
// Wipes the secret from memory.
void forget_signing_key(SigningKey *key);
// Appends the signature block to the whole installer open on handle,
// signing every byte but the signature's own. Returns 0, or -1 with errno.
int append_signature(int handle, const SigningKey &key);

// The subcommands.
// With sign_path, the installer is signed with that secret key.
int build_installer(const std::string &manifest_path, const std::string &output_path,
                    const std::string &stub_path, const std::string &sign_path = "");
// Makes the key pair PATH (the secret, mode 0600) and PATH.pub (0644).
int make_key_pair(const std::string &path);
// Judges the installer's signature with the one public key in key_path, or
// with the trusted key in trusted_path whose id the signature names.
// Returns TOOL_OK when it holds, said on out, else TOOL_FAILED after the
// reason.
int verify_signature(const std::string &path, const std::string &key_path, const std::string &trusted_path,
                     FILE *out);
// Compares a directory with what the installer lays down. Returns TOOL_OK
// when everything matches but what the operator changed of the keep
// section, else TOOL_FAILED.
int verify_tree(const std::string &path, const std::string &directory, bool json);
int print_manifest_for_tree(const std::string &directory);
int list_installer(const std::string &path, bool json);
// The system that check_installer holds an installer's names to, beyond the
// writing rules.
enum CheckTarget {
    CHECK_ANY = 0,  // the writing rules alone
    // Names that DOS cannot hold (not 8.3, devices, refused characters, the
    // DOS stub's own), and an installer longer than a DOS file.
    CHECK_DOS,
    // Names that Windows reads otherwise than DOS: devices, data streams,
    // trailing dots and blanks, refused characters.
    CHECK_WINDOWS,
};
// Checks the layout, the integrity block and the writing rules, and the
// target's names. Returns TOOL_OK, or TOOL_FAILED after naming each problem.
int check_installer(const std::string &path, int target);
int plan_installer(const std::string &path, const std::string &directory);

#endif
