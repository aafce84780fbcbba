// DOS date and time stamps: the two manifest spellings, and the stamp of a
// source file's modification time; listings print them as package/ formats them.
#include "tools/vemopkg.h"

#include <stdio.h>
#include <time.h>

namespace {

// Converts between text, seconds since the epoch and the packed DOS date and time pair.
// parse_stamp tries the hexadecimal spelling first, checking the packed values with stamp_valid,
// then the calendar spelling, whose fields it checks before pack_date and pack_time join them,
// since those mask nothing. A failed parse sets only the error, while make_stamp clamps the year
// instead of failing.
enum { DOS_YEAR_FIRST = 1980, DOS_YEAR_LAST = 2107 };

unsigned pack_date(unsigned year, unsigned month, unsigned day)
{
    // 1994-01-08 gives 14 << 9 | 1 << 5 | 8, which is 0x1C28.
    return ((year - DOS_YEAR_FIRST) << 9) | (month << 5) | day;
}

unsigned pack_time(unsigned hour, unsigned minute, unsigned second)
{
    // Halving drops an odd second: 02:34:05 is stored as 02:34:04.
    return (hour << 11) | (minute << 5) | (second / 2);
}

bool stamp_valid(unsigned date, unsigned time)
{
    // Five bits cap the day at 31, so only zero needs refusing.
    unsigned month = (date >> 5) & 0x0F, day = date & 0x1F;
    unsigned hour = time >> 11, minute = (time >> 5) & 0x3F, halves = time & 0x1F;
    return month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 && halves < 30;
}

}  // namespace

int parse_stamp(const std::string &text, unsigned *date, unsigned *time, std::string *error)
{
    unsigned year, month, day, hour, minute, second, d, t;
    int used = 0;
    // %n is not counted in sscanf's result; comparing it with the length refuses trailing text.
    if (sscanf(text.c_str(), "0x%4x:0x%4x%n", &d, &t, &used) == 2 && (size_t)used == text.size()) {
        if (!stamp_valid(d, t)) {
            *error = "the stamp " + text + " is not a DOS date and time";
            return -1;
        }
        *date = d;
        *time = t;
        return 0;
    }
    if (sscanf(text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &year, &month, &day, &hour, &minute, &second,
               &used) != 6 ||
        (size_t)used != text.size()) {
        *error = "the stamp " + text + " is neither YYYY-MM-DDTHH:MM:SS nor 0xDATE:0xTIME";
        return -1;
    }
    if (year < DOS_YEAR_FIRST || year > DOS_YEAR_LAST) {
        *error = "the stamp " + text + " lies outside the years 1980 to 2107 that DOS stamps hold";
        return -1;
    }
    // Refused here because pack_time would silently round it down.
    if (second % 2 != 0) {
        *error = "the stamp " + text + " has an odd second; DOS stamps count seconds in twos";
        return -1;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 58) {
        *error = "the stamp " + text + " is not a valid date and time";
        return -1;
    }
    *date = pack_date(year, month, day);
    *time = pack_time(hour, minute, second);
    return 0;
}

void make_stamp(int64_t seconds, unsigned *date, unsigned *time)
{
    time_t when = (time_t)seconds;
    // Zeroed so that a failed conversion reads as 1900 and clamps to 1980-01-01.
    struct tm local = {};
    localtime_r(&when, &local);
    unsigned year = (unsigned)local.tm_year + 1900;
    // Compared signed: a negative year would wrap as unsigned and clamp to 2107.
    if (local.tm_year + 1900 < DOS_YEAR_FIRST) {
        *date = pack_date(DOS_YEAR_FIRST, 1, 1);
        *time = 0;
    } else if (year > DOS_YEAR_LAST) {
        *date = pack_date(DOS_YEAR_LAST, 12, 31);
        *time = pack_time(23, 59, 58);
    } else {
        *date = pack_date(year, (unsigned)local.tm_mon + 1, (unsigned)local.tm_mday);
        *time = pack_time((unsigned)local.tm_hour, (unsigned)local.tm_min, (unsigned)local.tm_sec);
    }
}
