// The fields of a DOS date and time, clamped into range as every platform
// gives them to its system, which refuses a field out of range.
#include "platform/platform.h"

static unsigned clamp_field(unsigned value, unsigned low, unsigned high)
{
    return value < low ? low : value > high ? high : value;
}

static unsigned days_in_month(unsigned year, unsigned month)
{
    static const unsigned char days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

void stamp_fields(unsigned date, unsigned time, StampFields *fields)
{
    fields->year = 1980 + ((date >> 9) & 0x7F);
    fields->month = clamp_field((date >> 5) & 0x0F, 1, 12);
    fields->day = clamp_field(date & 0x1F, 1, days_in_month(fields->year, fields->month));
    fields->hour = clamp_field((time >> 11) & 0x1F, 0, 23);
    fields->minute = clamp_field((time >> 5) & 0x3F, 0, 59);
    fields->second = clamp_field((time & 0x1F) * 2, 0, 58);
}
