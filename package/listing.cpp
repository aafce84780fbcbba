// The text form of a package's records, one line a record, with the stamp
// as "1994-01-08T02:34:00": the stub's --list and vemopkg list print the
// same lines from here.
#include "package/package.h"

#include "platform/platform.h"

#include <string.h>

// Appends the text in a column of the width, padded on the left (numbers)
// or on the right.
static void column_append(char *line, size_t size, const char *text, int width, bool right)
{
    int length = (int)strlen(text);
    if (!right)
        text_append(line, size, text);
    for (int i = length; i < width; i++)
        text_append(line, size, " ");
    if (right)
        text_append(line, size, text);
}

static void number_append(char *line, size_t size, FileOffset value, int width)
{
    char number[TEXT_DECIMAL_SIZE];
    text_decimal(value, number);
    column_append(line, size, number, width, true);
}

void format_dos_stamp(unsigned date, unsigned time, char *text)
{
    const unsigned fields[] = {(date >> 9) + 1980, (date >> 5) & 0x0F, date & 0x1F,
                               time >> 11,         (time >> 5) & 0x3F, (time & 0x1F) * 2};
    const char separators[] = "--T::";
    text[0] = '\0';
    for (int i = 0; i < 6; i++) {
        char number[TEXT_DECIMAL_SIZE];
        text_decimal(fields[i], number);
        for (int pad = (int)strlen(number); pad < (i == 0 ? 4 : 2); pad++)
            text_append(text, PACKAGE_STAMP_SIZE, "0");
        text_append(text, PACKAGE_STAMP_SIZE, number);
        char separator[2] = {separators[i], '\0'};
        text_append(text, PACKAGE_STAMP_SIZE, separator);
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
    line[0] = '\0';
    number_append(line, size, number, 6);
    text_append(line, size, " ");
    number_append(line, size, offset, 10);
    text_append(line, size, "  ");
    column_append(line, size, kind, 11, false);
    text_append(line, size, " ");
    number_append(line, size, record->size, 10);
    text_append(line, size, "  ");
    column_append(line, size, stamp, 19, false);
    text_append(line, size, "  ");
    text_append(line, size, shown_name);
    // An empty name leaves no blanks behind.
    size_t length = strlen(line);
    while (length > 0 && line[length - 1] == ' ')
        line[--length] = '\0';
}

void format_listing_totals(const PackageLayout *layout, char *line, size_t size)
{
    line[0] = '\0';
    number_append(line, size, layout->records, 0);
    text_append(line, size, " records of ");
    number_append(line, size, layout->records * PACKAGE_RECORD_SIZE, 0);
    text_append(line, size, " bytes, ");
    number_append(line, size, layout->content_bytes, 0);
    text_append(line, size, " content bytes; first record at ");
    number_append(line, size, layout->first_record, 0);
    text_append(line, size, "; installer ");
    number_append(line, size, layout->length, 0);
    text_append(line, size, " bytes");
}
