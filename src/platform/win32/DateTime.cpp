/*
 * Turns Unix seconds, or the current system clock, into local calendar values. Each public
 * function builds a count of 100-nanosecond file-time steps, splits it into the system's two
 * 32-bit halves and lets the system apply the local time zone.
 */
#include "platform/DateTime.h"

#include "platform/win32/Win32.h"

namespace {
// 100-nanosecond steps between 1601-01-01 (the system's file times) and 1970-01-01.
constexpr int64_t UnixEpochInFileTime = 116444736000000000LL;

TDateTime LocalFromFileTime(int64_t ticks) {
    FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
    SYSTEMTIME universal{}, local{};
    // If either conversion fails, the result is 0.
    if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
        return 0;
    TDateTimeParts p;
    p.year = local.wYear;
    p.month = local.wMonth;
    p.day = local.wDay;
    p.hour = local.wHour;
    p.minute = local.wMinute;
    p.second = local.wSecond;
    p.millisecond = local.wMilliseconds;
    return EncodeDateTime(p);
}
}  // namespace

TDateTime UnixToLocalDateTime(int64_t seconds, int nanoseconds) {
    // Nanoseconds under 100 are dropped. For example, 1 s and 250 ns gives 10000000 + 2 steps past
    // the epoch.
    return LocalFromFileTime(seconds * 10000000LL + nanoseconds / 100 + UnixEpochInFileTime);
}

int LocalUtcOffsetMinutes(int64_t seconds) {
    const int64_t ticks = seconds * 10000000LL + UnixEpochInFileTime;
    FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
    SYSTEMTIME universal{}, local{};
    FILETIME localTime{};
    if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local) ||
        !SystemTimeToFileTime(&local, &localTime))
        return 0;
    const int64_t localTicks =
        static_cast<int64_t>((static_cast<uint64_t>(localTime.dwHighDateTime) << 32) | localTime.dwLowDateTime);
    // For a zone one hour ahead, the difference is 36000000000 steps, and dividing by 600000000
    // gives 60.
    return static_cast<int>((localTicks - ticks) / (60 * 10000000LL));
}

TDateTime Now() {
    FILETIME now{};
    // The clock reads UTC, and LocalFromFileTime moves it into local time.
    GetSystemTimePreciseAsFileTime(&now);
    return LocalFromFileTime(
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime));
}
