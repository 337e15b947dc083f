/*
 * Converts between TDateTime values and calendar parts through a day count relative to 1970-01-01,
 * shifted by kEpochOffset, and formats values from a pattern. DateOf and FormatDateTime both
 * decode first, and EncodeDateTime and DecodeDateTime invert each other up to millisecond
 * rounding.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <cstdio>

namespace {
constexpr double kMsPerDay = 86400000.0;

// Days from 0001-01-01 to the given date (proleptic Gregorian), as the civil calendar counts.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March so the leap day falls last; eras are 400-year blocks of
    // 146097 days, and y - 399 makes the division round down for negative years.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// Equals -25569, so 1970-01-01 encodes as 25569.0.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);  // 1899-12-30 relative to 1970-01-01
}  // namespace

TDateTime EncodeDateTime(const TDateTimeParts& p) {
    int64_t days = DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) - kEpochOffset;
    double ms = ((p.hour * 60.0 + p.minute) * 60.0 + p.second) * 1000.0 + p.millisecond;
    // Before the base date the fraction counts away from zero, as the stored format does.
    return days >= 0 ? days + ms / kMsPerDay : days - ms / kMsPerDay;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    TDateTimeParts p;
    double dayPart = std::trunc(value);
    // The fraction is taken as a magnitude to mirror EncodeDateTime: -1.5 gives trunc -1 and frac
    // 0.5, which is 1899-12-29 12:00.
    double frac = std::fabs(value - dayPart);
    int64_t ms = static_cast<int64_t>(std::llround(frac * kMsPerDay));
    int64_t days = static_cast<int64_t>(dayPart);
    // For example, 0.9999999999 rounds to 86400000 ms and becomes the next day at 00:00:00.000,
    // which keeps hour below 24.
    if (ms >= static_cast<int64_t>(kMsPerDay)) {  // rounding reached the next day
        ms -= static_cast<int64_t>(kMsPerDay);
        days += value >= 0 ? 1 : -1;
    }
    CivilFromDays(days + kEpochOffset, p.year, p.month, p.day);
    p.millisecond = static_cast<int>(ms % 1000);
    int64_t s = ms / 1000;
    p.second = static_cast<int>(s % 60);
    p.minute = static_cast<int>((s / 60) % 60);
    p.hour = static_cast<int>(s / 3600);
    return p;
}

TDateTime DateOf(TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    p.hour = p.minute = p.second = p.millisecond = 0;
    return EncodeDateTime(p);
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    std::string out;
    out.reserve(pattern.size() + 8);
    size_t i = 0;
    // Tokens match in either case, so "MM" is the month as well.
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    auto run = [&](char c) {  // length of the run of c (any case) at i
        size_t n = 0;
        while (i + n < pattern.size() && lower(pattern[i + n]) == c) ++n;
        return n;
    };
    // Digits by hand: every log record formats a time stamp, and snprintf per field showed.
    auto num = [&](int v, int width) {
        char digits[12];
        int len = 0;
        // Negative values are written as 0; twelve chars hold the digits of any unsigned.
        unsigned u = v < 0 ? 0u : static_cast<unsigned>(v);
        do {
            digits[len++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        for (int k = len; k < width; ++k) out += '0';
        while (len) out += digits[--len];
    };
    // "m" gives the value without a leading zero, "mm" with one; a longer run is "mm" again.
    auto twoDigitField = [&](char token, int field) {
        size_t n = run(token);
        num(field, n == 1 ? 1 : 2);
        // At most two letters are consumed, so with month 3 the pattern "mmm" writes "03" and then
        // "3".
        return n > 2 ? size_t(2) : n;
    };
    while (i < pattern.size()) {
        char c = lower(pattern[i]);
        // An unclosed quote copies the rest of the pattern; text inside quotes is never read as
        // tokens.
        if (pattern[i] == '"' || pattern[i] == '\'') {
            char q = pattern[i++];
            while (i < pattern.size() && pattern[i] != q) out += pattern[i++];
            if (i < pattern.size()) ++i;
            continue;
        }
        size_t n = 0;
        switch (c) {
            case 'y':
                n = run('y');
                // A run of one or two y gives the two-digit year (2024 gives 24); three or more
                // give at least four digits and consume the whole run.
                if (n <= 2)
                    num(p.year % 100, 2);
                else
                    num(p.year, 4);
                break;
            case 'm': n = twoDigitField('m', p.month); break;
            case 'd': n = twoDigitField('d', p.day); break;
            case 'h': n = twoDigitField('h', p.hour); break;
            case 'n': n = twoDigitField('n', p.minute); break;
            case 's': n = twoDigitField('s', p.second); break;
            case 'z':
                n = run('z');
                // One or two z write the milliseconds without padding; three or more pad them to
                // three (7 ms gives "007"), and only three are consumed.
                num(p.millisecond, n >= 3 ? 3 : 1);
                if (n > 3) n = 3;
                break;
            default: out += pattern[i]; n = 1;
        }
        i += n;
    }
    return out;
}
