// Built with musl-gcc beside the static stub's own time zone code and run by
// tests/zone_test.cpp: converts local times in each zone named on the
// command line with stamp_local_seconds and with the C library's mktime
// (tm_isdst -1), and prints every time where the two differ.
// Usage: zone-check TZ REFERENCE_TZ [TZ REFERENCE_TZ...]; the reference is
// the $TZ that the C library reads the same zone from (most often the same).
// Exits 0 when they agree everywhere, 1 when not.
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { FIRST_YEAR = 1980, LAST_YEAR = 2107, DAY = 86400, STEP = 300, REPORTED_MAX = 20 };

static long mismatches;

// The C library's answer, in the reference zone.
static long long library_seconds(const StampFields *fields)
{
    struct tm local;
    memset(&local, 0, sizeof local);
    local.tm_year = (int)fields->year - 1900;
    local.tm_mon = (int)fields->month - 1;
    local.tm_mday = (int)fields->day;
    local.tm_hour = (int)fields->hour;
    local.tm_min = (int)fields->minute;
    local.tm_sec = (int)fields->second;
    local.tm_isdst = -1;
    return (long long)mktime(&local);
}

// The fields of a local clock reading, counted in seconds from 1980-01-01.
static void fields_at(long long local, StampFields *fields)
{
    static const unsigned char days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long long day = local / DAY, second = local % DAY;
    unsigned year = FIRST_YEAR, month = 1;
    for (;;) {
        long long in_year = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) ? 366 : 365;
        if (day < in_year)
            break;
        day -= in_year;
        year++;
    }
    for (;; month++) {
        long long in_month = days[month - 1] + (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0));
        if (day < in_month)
            break;
        day -= in_month;
    }
    *fields = StampFields{year, month, (unsigned)day + 1, (unsigned)(second / 3600), (unsigned)(second / 60 % 60),
                          (unsigned)(second % 60)};
}

static long long compare_at(const char *zone, const char *reference, long long local)
{
    StampFields fields;
    fields_at(local, &fields);
    long long expected = library_seconds(&fields);
    long long got = stamp_local_seconds(&fields);
    if (got != expected && ++mismatches <= REPORTED_MAX)
        printf("TZ=%s %04u-%02u-%02u %02u:%02u:%02u: %lld, the C library (TZ=%s) %lld\n", zone, fields.year,
               fields.month, fields.day, fields.hour, fields.minute, fields.second, got, reference, expected);
    return expected;
}

// Every few days at a time of day that moves, and every five minutes of the
// day before each change of the C library's offset, found at noons.
static void compare_zone(const char *zone, const char *reference)
{
    setenv("TZ", zone, 1);
    stamp_zone_load();
    setenv("TZ", reference, 1);
    tzset();
    long long end = 0;
    for (unsigned year = FIRST_YEAR; year <= LAST_YEAR; year++)
        end += (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) ? 366 : 365) * (long long)DAY;
    long long last_offset = 0;
    for (long long noon = DAY / 2, day = 0; noon < end; noon += DAY, day++) {
        long long offset = noon - compare_at(zone, reference, noon);
        if (day > 0 && offset != last_offset)
            for (long long local = noon - DAY + STEP; local < noon; local += STEP)
                compare_at(zone, reference, local);
        last_offset = offset;
        if (day % 3 == 0)
            compare_at(zone, reference, noon - DAY / 2 + (day * 7919) % DAY / 2 * 2);
    }
}

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2)
        compare_zone(argv[i], argv[i + 1]);
    if (mismatches)
        printf("%ld mismatches\n", mismatches);
    return mismatches ? 1 : 0;
}
