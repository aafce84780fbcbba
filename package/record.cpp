// Record layout: little-endian fields decoded and encoded byte by byte, so
// the bytes on disk never depend on the host's layout or byte order.
#include "package/package.h"

#include <string.h>

// Offsets of the fields inside a record.
enum {
    // The fields lie back to back: the name takes bytes 4 to 17, and the size at 22 ends the
    // record at byte 26.
    FIELD_KIND = 0,
    FIELD_RESERVED = 2,
    FIELD_NAME = 4,
    FIELD_TIME = 18,
    FIELD_DATE = 20,
    FIELD_SIZE = 22,
};

// The temporaries are unsigned so that shifts never reach a sign bit.
uint16_t read_le16(const unsigned char *bytes)
{
    return (uint16_t)((unsigned)bytes[0] | ((unsigned)bytes[1] << 8));
}

uint32_t read_le32(const unsigned char *bytes)
{
    // Bytes 78 56 34 12 (hex) give 0x12345678.
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
           ((uint32_t)bytes[3] << 24);
}

uint64_t read_le64(const unsigned char *bytes)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t)read_le32(bytes) | (uint64_t)read_le32(bytes + 4) << 32;
}

void write_le16(unsigned char *bytes, uint16_t value)
{
    bytes[0] = (unsigned char)(value & 0xFF);
    bytes[1] = (unsigned char)(value >> 8);
}

void write_le32(unsigned char *bytes, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[i] = (unsigned char)((value >> (8 * i)) & 0xFF);
}

void write_le64(unsigned char *bytes, uint64_t value)
{
    write_le32(bytes, (uint32_t)value);
    write_le32(bytes + 4, (uint32_t)(value >> 32));
}

// FNV-1a's step, xor and then multiply, wrapping modulo 2^64. The caller passes the running hash,
// so hashing two pieces in turn equals hashing them joined, and a count of zero returns the hash
// unchanged.
uint64_t hash_bytes(uint64_t hash, const void *bytes, size_t count)
{
    const unsigned char *byte = (const unsigned char *)bytes;
    for (size_t i = 0; i < count; i++)
        hash = (hash ^ byte[i]) * 1099511628211ull;
    return hash;
}

void decode_record(const unsigned char *bytes, PackageRecord *record)
{
    record->kind = read_le16(bytes + FIELD_KIND);
    record->reserved = read_le16(bytes + FIELD_RESERVED);
    // The name ends at its first zero byte or at the field's end, so one that fills the field
    // still gets a terminator, one place past the field's width. Bytes after the first zero are
    // dropped.
    int length = 0;
    while (length < PACKAGE_NAME_FIELD && bytes[FIELD_NAME + length] != 0)
        length++;
    memcpy(record->name, bytes + FIELD_NAME, (size_t)length);
    record->name[length] = '\0';
    record->time = read_le16(bytes + FIELD_TIME);
    record->date = read_le16(bytes + FIELD_DATE);
    record->size = read_le32(bytes + FIELD_SIZE);
}

void encode_record(const PackageRecord *record, unsigned char *bytes)
{
    // Zeroed first so that the rest of the name field behind a short name is zero and no stale
    // buffer bytes reach the package.
    memset(bytes, 0, PACKAGE_RECORD_SIZE);
    write_le16(bytes + FIELD_KIND, record->kind);
    write_le16(bytes + FIELD_RESERVED, record->reserved);
    // A name as long as the field is stored without a terminator, which decode_record accepts.
    size_t length = strnlen(record->name, PACKAGE_NAME_FIELD);
    memcpy(bytes + FIELD_NAME, record->name, length);
    write_le16(bytes + FIELD_TIME, record->time);
    write_le16(bytes + FIELD_DATE, record->date);
    write_le32(bytes + FIELD_SIZE, record->size);
}

// Fills only the fields that the kind reads and leaves the others zero; unread_field_set compares
// records against this form, so a change here also changes which records break the rules. Returns
// -1 for a name that is too long, with the record only partly filled.
int make_record(PackageRecord *record, unsigned kind, const char *name, unsigned date,
                unsigned time, uint32_t size)
{
    memset(record, 0, sizeof *record);
    record->kind = (uint16_t)kind;
    bool has_name = kind == PKG_DIR || kind == PKG_DELETE || kind == PKG_FILE ||
                    kind == PKG_EXEC || kind == PKG_TOUCH;
    bool has_stamp = kind == PKG_FILE || kind == PKG_TOUCH;
    if (has_name) {
        // Checked before the copy, which has no bound of its own. For kinds without a name the
        // argument is never touched.
        if (strlen(name) > PACKAGE_NAME_MAX)
            return -1;
        strcpy(record->name, name);
    }
    if (has_stamp) {
        record->date = (uint16_t)date;
        record->time = (uint16_t)time;
    }
    if (kind == PKG_FILE)
        record->size = size;
    return 0;
}

// Null means an unknown kind, and check_record_rules relies on that, so a new kind must be added
// here too.
const char *record_kind_name(unsigned kind)
{
    switch (kind) {
    case PKG_DIR:
        return "PKG_DIR";
    case PKG_KEEP:
        return "PKG_KEEP";
    case PKG_REPLACE:
        return "PKG_REPLACE";
    case PKG_DELETE:
        return "PKG_DELETE";
    case PKG_FILE:
        return "PKG_FILE";
    case PKG_EXEC:
        return "PKG_EXEC";
    case PKG_TOUCH:
        return "PKG_TOUCH";
    default:
        return 0;
    }
}
