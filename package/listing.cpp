// The text form of a package's records, one line a record, with the stamp
// as "1994-01-08T02:34:00": the stub's --list and vemopkg list print the
// same lines from here.
#include "package/package.h"

#include "platform/platform.h"

#include <string.h>

// The text in a column of the width, in cell: padded on the left (numbers)
// or on the right. Returns cell, which holds the text and the padding.
static const char *column_fill(char *cell, const char *text, int width, bool right)
{
    int pad = width - (int)strlen(text);
    char *at = cell;
    for (int i = 0; right && i < pad; i++)
        *at++ = ' ';
    while (*text)
        *at++ = *text++;
    for (int i = 0; !right && i < pad; i++)
        *at++ = ' ';
    *at = '\0';
    return cell;
}

// A number in a column of the width, in cell.
static const char *number_fill(char *cell, FileOffset value, int width)
{
    char number[TEXT_DECIMAL_SIZE];
    text_decimal(value, number);
    return column_fill(cell, number, width, true);
}

void format_dos_stamp(unsigned date, unsigned time, char *text)
{
    // Each field fits its digits: the year is at most 2107, the rest at
    // most 63.
    const unsigned fields[] = {(date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F,
                               time >> 11,         (time >> 5) & 0x3F, (time & 0x1F) * 2};
    const char separators[] = "--T::";
    int at = 0;
    for (int i = 0; i < 6; i++) {
        int width = i == 0 ? 4 : 2;
        for (unsigned value = fields[i], digit = (unsigned)width; digit-- > 0; value /= 10)
            text[at + (int)digit] = (char)('0' + value % 10);
        at += width;
        text[at++] = separators[i];
    }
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
    // Each cell holds its text or its column, whichever is wider.
    char number_cell[TEXT_DECIMAL_SIZE], offset_cell[TEXT_DECIMAL_SIZE], kind_cell[PACKAGE_KIND_LABEL_SIZE],
        size_cell[TEXT_DECIMAL_SIZE], stamp_cell[PACKAGE_STAMP_SIZE];
    text_join(line, size, number_fill(number_cell, number, 6), " ", number_fill(offset_cell, offset, 10), "  ",
              column_fill(kind_cell, kind, 11, false), " ", number_fill(size_cell, (FileOffset)record->size, 10), "  ",
              column_fill(stamp_cell, stamp, 19, false), "  ", shown_name, nullptr);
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
