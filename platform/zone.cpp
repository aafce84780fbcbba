// The local time zone, read as the static stub's C library reads it ($TZ,
// else /etc/localtime: a zone file's table and its rule for later times, or
// a rule alone), and the conversion of a local date and time to the
// system's time with it: all that stamping needs, in a fraction of the C
// library's time zone code and its allocator.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
    ZONE_FILE_MAX = 8192,    // from the 64-bit table on: three times the largest
    ZONE_HEADER = 44,        // magic, version, reserved, six counts
    ZONE_TYPE = 6,           // offset, daylight flag, name index
    DAY = 86400,
};

// A rule's day of the year: Jn counts 1 to 365 and never Feb 29, n counts
// from 0 with it, Mm.w.d is weekday d of week w (5: the last) of month m.
struct ZoneRule {
    char kind;               // 'J', 'D' or 'M'
    int day, week, month;
    long time;               // seconds after midnight, local clock before the change
};

struct Zone {
    const unsigned char *times;   // transitions, big-endian, time_width bytes each
    const unsigned char *indexes; // the type that each transition starts
    const unsigned char *types;   // ZONE_TYPE bytes each
    long count;                   // transitions
    int time_width;
    bool rule;                    // a rule for times past the table, or with no table
    bool daylight;
    long standard, summer;        // seconds east of UTC
    ZoneRule start, end;
};

static Zone zone;
static unsigned char zone_file[ZONE_FILE_MAX];

static int64_t read_be(const unsigned char *bytes, int width)
{
    uint64_t value = 0;
    for (int i = 0; i < width; i++)
        value = value << 8 | bytes[i];
    // Sign-extended from its width: offsets and times before 1970 are negative.
    int shift = 64 - 8 * width;
    return (int64_t)(value << shift) >> shift;
}

static const char *skip_name(const char *text, const char **name, size_t *length)
{
    if (*text == '<') {
        const char *close = strchr(text, '>');
        *name = text + 1;
        *length = close ? (size_t)(close - *name) : strlen(*name);
        return close ? close + 1 : *name + *length;
    }
    const char *end = text;
    while ((unsigned)((*end | 32) - 'a') < 26)
        end++;
    *name = text;
    *length = (size_t)(end - text);
    return end;
}

static unsigned long read_number(const char **text)
{
    unsigned long value = 0;
    while ((unsigned)(**text - '0') < 10)
        value = value * 10 + (unsigned long)(*(*text)++ - '0');
    return value;
}

// [+-]hh[:mm[:ss]] as seconds, with its sign.
static long read_clock(const char **text)
{
    bool negative = **text == '-';
    if (**text == '-' || **text == '+')
        (*text)++;
    long seconds = 3600 * (long)read_number(text);
    for (long unit = 60; unit > 0 && **text == ':'; unit /= 60) {
        (*text)++;
        seconds += unit * (long)read_number(text);
    }
    return negative ? -seconds : seconds;
}

static const char *read_rule(const char *text, ZoneRule *rule)
{
    rule->kind = *text == 'J' || *text == 'M' ? *text++ : 'D';
    if (rule->kind == 'M') {
        rule->month = (int)read_number(&text);
        text += *text == '.';
        rule->week = (int)read_number(&text);
        text += *text == '.';
    }
    rule->day = (int)read_number(&text);
    rule->time = 7200;
    if (*text == '/') {
        text++;
        rule->time = read_clock(&text);
    }
    return text;
}

// A POSIX rule: std offset [dst [offset] [,start[/time],end[/time]]]. Read
// as leniently as the C library reads it, a missing part taking its default.
static void read_posix_rule(const char *text)
{
    const char *name;
    size_t length;
    text = skip_name(text, &name, &length);
    zone.standard = -read_clock(&text);
    text = skip_name(text, &name, &length);
    zone.daylight = length > 0;
    zone.summer = zone.standard + 3600;
    if (zone.daylight && (*text == '+' || *text == '-' || (unsigned)(*text - '0') < 10))
        zone.summer = -read_clock(&text);
    // Without rules, the changes of the United States, as POSIX systems
    // take by default (the C library would keep summer time all year).
    zone.start = ZoneRule{'M', 0, 2, 3, 7200};
    zone.end = ZoneRule{'M', 0, 1, 11, 7200};
    if (*text == ',')
        text = read_rule(text + 1, &zone.start);
    if (*text == ',')
        read_rule(text + 1, &zone.end);
    zone.rule = true;
}

// Days from 1970-01-01 to the first of the month (1 to 12; 13 is the next
// year's January).
static int64_t days_to_month(int64_t year, unsigned month)
{
    if (month > 12) {
        year++;
        month = 1;
    }
    // Counted from March, so that the leap day ends a year.
    int64_t y = month <= 2 ? year - 1 : year;
    unsigned shifted = month <= 2 ? month + 9 : month - 3;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t of_era = y - era * 400;
    int64_t of_year = (153 * shifted + 2) / 5;
    return era * 146097 + of_era * 365 + of_era / 4 - of_era / 100 + of_year - 719468;
}

// The local clock's reading, in seconds since 1970, at which a rule's change
// comes in the year.
static int64_t rule_seconds(const ZoneRule *rule, int64_t year)
{
    int64_t day = days_to_month(year, 1);
    bool leap = days_to_month(year, 3) - days_to_month(year, 2) == 29;
    if (rule->kind == 'J')
        day += rule->day - 1 + (leap && rule->day > 59);
    else if (rule->kind == 'D')
        day += rule->day;
    else {
        unsigned month = rule->month < 1 ? 1 : rule->month > 12 ? 12 : (unsigned)rule->month;
        int64_t first = days_to_month(year, month), next = days_to_month(year, month + 1);
        // 1970-01-01 was a Thursday.
        int64_t weekday = ((first + 4) % 7 + 7) % 7;
        day = first + ((rule->day - weekday) % 7 + 7) % 7 + 7 * (rule->week - 1);
        while (day >= next)
            day -= 7;
    }
    return day * DAY + rule->time;
}

// Seconds east of UTC at a local clock reading, by the rule, in the year.
static long rule_offset(int64_t local, int64_t year)
{
    if (!zone.daylight)
        return zone.standard;
    // Each change is read on the clock before it: a reading that a change
    // skips counts as after it, one that it repeats as before it.
    int64_t start = rule_seconds(&zone.start, year), end = rule_seconds(&zone.end, year);
    bool summer = start < end ? local >= start && local < end : !(local >= end && local < start);
    return summer ? zone.summer : zone.standard;
}

static long type_offset(unsigned index)
{
    return (long)read_be(zone.types + index * ZONE_TYPE, 4);
}

// Seconds east of UTC at a local clock reading in the year.
static long zone_offset(int64_t local, int64_t year)
{
    if (zone.count == 0)
        return zone.types ? type_offset(0) : rule_offset(local, year);
    // The last transition whose moment the local clock has reached, read
    // with the offset before it; before the first, the zone's first type.
    long low = 0, high = zone.count;
    while (low < high) {
        long middle = (low + high) / 2;
        long before = middle ? type_offset(zone.indexes[middle - 1]) : type_offset(0);
        if (local - before >= read_be(zone.times + middle * zone.time_width, zone.time_width))
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return type_offset(0);
    if (low == zone.count && zone.rule)
        return rule_offset(local, year);
    return type_offset(zone.indexes[low - 1]);
}

int64_t stamp_local_seconds(const StampFields *fields)
{
    int64_t local = (days_to_month(fields->year, fields->month) + fields->day - 1) * DAY +
                    fields->hour * 3600 + fields->minute * 60 + fields->second;
    return local - zone_offset(local, fields->year);
}

// The bytes behind a zone file's header: transitions, their types, the
// types, the names, the leap seconds (which the system's time does not
// count) and two flags per type. -1 when it is no zone file's header.
static int64_t zone_block_length(const unsigned char *header, int width)
{
    if (memcmp(header, "TZif", 4) != 0)
        return -1;
    int64_t counts[6];
    for (int i = 0; i < 6; i++)
        counts[i] = read_be(header + 20 + 4 * i, 4) & 0xFFFFFFFF;
    return counts[3] * (width + 1) + counts[4] * ZONE_TYPE + counts[5] + counts[2] * (width + 4) + counts[1] +
           counts[0];
}

// Reads a zone file into zone_file: from its header of 64-bit times on, for
// a version 2 file (which repeats its table with them, then adds its rule).
// Returns the length read, or -1.
static long zone_file_read(const char *path)
{
    int handle = open(path, O_RDONLY | O_CLOEXEC);
    if (handle < 0)
        return -1;
    long length = 0;
    ssize_t got = 0;
    for (int part = 0; part < 2; part++) {
        long wanted = part == 0 ? ZONE_HEADER : ZONE_FILE_MAX;
        while (length < wanted &&
               ((got = read(handle, zone_file + length, wanted - length)) > 0 || (got < 0 && errno == EINTR)))
            length += got > 0 ? got : 0;
        if (part == 0 && length == ZONE_HEADER && zone_file[4] >= '2' &&
            lseek(handle, ZONE_HEADER + zone_block_length(zone_file, 4), SEEK_SET) >= 0)
            length = 0;
    }
    close(handle);
    return got < 0 || length >= ZONE_FILE_MAX ? -1 : length;
}

// Takes the table of transitions and the rule that zone_file holds.
// Returns true, or false when it is not a whole zone file.
static bool zone_file_take(long length)
{
    int width = length >= ZONE_HEADER && zone_file[4] >= '2' ? 8 : 4;
    int64_t block = length >= ZONE_HEADER ? zone_block_length(zone_file, width) : -1;
    int64_t count = read_be(zone_file + 32, 4) & 0xFFFFFFFF, types = read_be(zone_file + 36, 4) & 0xFFFFFFFF;
    if (block < 0 || types == 0 || block > length - ZONE_HEADER)
        return false;
    zone.times = zone_file + ZONE_HEADER;
    zone.indexes = zone.times + count * width;
    zone.types = zone.indexes + count;
    zone.count = (long)count;
    zone.time_width = width;
    for (long i = 0; i < zone.count; i++)
        if (zone.indexes[i] >= types)
            return false;
    // An empty rule, or none (a version 1 file), leaves the last type in force.
    const unsigned char *rule = zone_file + ZONE_HEADER + block, *end = zone_file + length;
    const unsigned char *close = rule + 1 < end && *rule == '\n' ? (const unsigned char *)memchr(rule + 1, '\n', end - rule - 1) : 0;
    if (width == 8 && close && close > rule + 1) {
        zone_file[close - zone_file] = 0;
        read_posix_rule((const char *)rule + 1);
    }
    return true;
}

// Whether $TZ is a POSIX rule rather than a zone's name: a name followed by
// an offset. (The C library takes UTC and GMT alone as rules too, which
// read as their zone files do, and as UTC without them.)
static bool is_posix_rule(const char *text)
{
    const char *name;
    size_t length;
    const char *after = skip_name(text, &name, &length);
    return after != text && (*after == '+' || *after == '-' || (unsigned)(*after - '0') < 10);
}

void stamp_zone_load(void)
{
    memset(&zone, 0, sizeof zone);
    const char *wanted = getenv("TZ");
    if (!wanted)
        wanted = "/etc/localtime";
    if (*wanted != ':' && is_posix_rule(wanted)) {
        read_posix_rule(wanted);
        return;
    }
    wanted += *wanted == ':';
    long length = -1;
    if (*wanted == '/' || *wanted == '.')
        length = zone_file_read(wanted);
    else if (*wanted && strlen(wanted) <= NAME_MAX && !strchr(wanted, '.')) {
        // The zone's name in the system's folders of zone files.
        static const char *const folders[] = {"/usr/share/zoneinfo/", "/share/zoneinfo/", "/etc/zoneinfo/"};
        char path[32 + NAME_MAX + 1];
        for (int i = 0; i < 3 && length < 0; i++) {
            size_t folder = strlen(folders[i]);
            memcpy(path, folders[i], folder);
            memcpy(path + folder, wanted, strlen(wanted) + 1);
            length = zone_file_read(path);
        }
    }
    // No zone that can be read is UTC.
    if (length < 0 || !zone_file_take(length))
        memset(&zone, 0, sizeof zone);
}
