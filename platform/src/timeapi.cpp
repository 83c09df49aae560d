#include "platform/timeapi.h"

#include "platform/clock.h"

namespace {

constexpr int64_t kMsFrom1601To1970 = 11644473600000;

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

void to_system_time(int64_t unix_ms, SYSTEMTIME* out) {
  int64_t days = unix_ms >= 0 ? unix_ms / 86400000 : -((-unix_ms + 86399999) / 86400000);
  int64_t in_day = unix_ms - days * 86400000;
  int year, month, day;
  civil_from_days(days, year, month, day);
  out->wYear = static_cast<WORD>(year);
  out->wMonth = static_cast<WORD>(month);
  out->wDay = static_cast<WORD>(day);
  out->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  out->wHour = static_cast<WORD>(in_day / 3600000);
  out->wMinute = static_cast<WORD>(in_day / 60000 % 60);
  out->wSecond = static_cast<WORD>(in_day / 1000 % 60);
  out->wMilliseconds = static_cast<WORD>(in_day % 1000);
}

}  // namespace

extern "C" void GetSystemTime(LPSYSTEMTIME time) {
  if (time != nullptr) to_system_time(zph::platform::clock().unix_time_ms(), time);
}

extern "C" void GetLocalTime(LPSYSTEMTIME time) {
  if (time == nullptr) return;
  zph::platform::Clock& clock = zph::platform::clock();
  int64_t now = clock.unix_time_ms();
  to_system_time(now + static_cast<int64_t>(clock.local_offset_minutes(now)) * 60000, time);
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME time) {
  if (time == nullptr) return;
  uint64_t ticks = static_cast<uint64_t>(zph::platform::clock().unix_time_ms() + kMsFrom1601To1970) * 10000u;
  time->dwLowDateTime = static_cast<DWORD>(ticks);
  time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
