/*
 * Converts Unix seconds into a local calendar TDateTime with localtime_r, and gives the local
 * offset from UTC in minutes. Now reads the real-time clock and goes through the same conversion.
 */
#include "platform/DateTime.h"

#include <ctime>

TDateTime UnixToLocalDateTime(int64_t seconds, int nanoseconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm lt {};
    localtime_r(&t, &lt);
    TDateTimeParts p;
    p.year = lt.tm_year + 1900;
    p.month = lt.tm_mon + 1;
    p.day = lt.tm_mday;
    p.hour = lt.tm_hour;
    p.minute = lt.tm_min;
    // A leap second (tm_sec 60) is clamped to 59.
    p.second = lt.tm_sec > 59 ? 59 : lt.tm_sec;
    p.millisecond = nanoseconds / 1000000;
    return EncodeDateTime(p);
}

int LocalUtcOffsetMinutes(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm lt {};
    if (!localtime_r(&t, &lt)) return 0;
    // tm_gmtoff is in seconds east of UTC, e.g. 7200 gives 120.
    return static_cast<int>(lt.tm_gmtoff / 60);
}

TDateTime Now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToLocalDateTime(ts.tv_sec, static_cast<int>(ts.tv_nsec));
}
