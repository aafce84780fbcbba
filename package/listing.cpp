// The text form of a package's records, one line a record, with the stamp
// as "1994-01-08T02:34:00": the stub's --list and vemopkg list print the
// same lines from here.
#include "package/package.h"

#include "platform/platform.h"

#include <string.h>

// Puts the text at at in a column of the width: padded on the left for a
// positive width (numbers), on the right for a negative one. Returns the
// end.
static char *column_put(char *at, const char *text, int width)
{
    int length = (int)strlen(text);
    for (int pad = width - length; pad > 0; pad--)
        *at++ = ' ';
    memcpy(at, text, (size_t)length);
    at += length;
    for (int pad = -width - length; pad > 0; pad--)
        *at++ = ' ';
    return at;
}

// The same for a number in decimal.
static char *number_put(char *at, FileOffset value, int width)
{
    char number[TEXT_DECIMAL_SIZE];
    text_decimal(value, number);
    return column_put(at, number, width);
}

// Puts the value's last digits at at, width of them, with leading zeros.
// Returns the end.
static char *digits_put(char *at, unsigned value, int width)
{
    for (int digit = width; digit-- > 0; value /= 10)
        at[digit] = (char)('0' + value % 10);
    return at + width;
}

void format_dos_stamp(unsigned date, unsigned time, char *text)
{
    // Each field fits its digits: the year is at most 2107, the rest at
    // most 63.
    char *at = digits_put(text, (date >> 9) + 1980, 4);
    *at++ = '-';
    at = digits_put(at, (date >> 5) & 0x0F, 2);
    *at++ = '-';
    at = digits_put(at, date & 0x1F, 2);
    *at++ = 'T';
    at = digits_put(at, time >> 11, 2);
    *at++ = ':';
    at = digits_put(at, (time >> 5) & 0x3F, 2);
    *at++ = ':';
    at = digits_put(at, (time & 0x1F) * 2, 2);
    *at = '\0';
}

bool record_has_stamp(unsigned kind)
{
    return kind == PKG_FILE || kind == PKG_TOUCH;
}

void format_kind_label(unsigned kind, char *text)
{
    const char *known = record_kind_name(kind);
    text_copy(text, PACKAGE_KIND_LABEL_SIZE, known ? known : "kind ");
    if (!known)
        text_decimal(kind, text + 5);
}

const char *listing_heading(void)
{
    return "number     offset  kind              size  stamp                name";
}

void format_listing_line(FileOffset number, FileOffset offset, const PackageRecord *record, const char *shown_name,
                         char *line, size_t size)
{
    char kind[PACKAGE_KIND_LABEL_SIZE], stamp[PACKAGE_STAMP_SIZE] = "-";
    format_kind_label(record->kind, kind);
    if (record_has_stamp(record->kind))
        format_dos_stamp(record->date, record->time, stamp);
    // The columns in front of the name: three numbers, the kind and the
    // stamp, each as wide as its column or its text, and the blanks.
    char columns[3 * TEXT_DECIMAL_SIZE + PACKAGE_KIND_LABEL_SIZE + PACKAGE_STAMP_SIZE + 8];
    char *at = number_put(columns, number, 6);
    *at++ = ' ';
    at = number_put(at, offset, 10);
    at = column_put(at, "  ", 0);
    at = column_put(at, kind, -11);
    *at++ = ' ';
    at = number_put(at, (FileOffset)record->size, 10);
    at = column_put(at, "  ", 0);
    at = column_put(at, stamp, -19);
    at = column_put(at, "  ", 0);
    *at = '\0';
    text_join(line, size, columns, shown_name, nullptr);
    // An empty name leaves no blanks behind.
    size_t length = strlen(line);
    while (length > 0 && line[length - 1] == ' ')
        line[--length] = '\0';
}

void format_listing_totals(const PackageLayout *layout, char *line, size_t size)
{
    char records[TEXT_DECIMAL_SIZE], bytes[TEXT_DECIMAL_SIZE], content[TEXT_DECIMAL_SIZE], first[TEXT_DECIMAL_SIZE],
        length[TEXT_DECIMAL_SIZE];
    text_decimal(layout->records, records);
    text_decimal(layout->records * PACKAGE_RECORD_SIZE, bytes);
    text_decimal(layout->content_bytes, content);
    text_decimal(layout->first_record, first);
    text_decimal(layout->length, length);
    text_join(line, size, records, " records of ", bytes, " bytes, ", content, " content bytes; first record at ", first,
              "; installer ", length, " bytes", nullptr);
}
