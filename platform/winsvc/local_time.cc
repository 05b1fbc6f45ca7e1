// Local time of the process's time zone, and its daylight saving state.
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/winsvc/winsvc.h"

namespace zel::host {
namespace {

// localtime_r need not read the time zone itself; read it once for the
// process before the first conversion.
void ReadTimeZoneOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::tzset(); });
}

}  // namespace

bool local_time(int64_t seconds, LocalTime* out) {
  if (out == nullptr) return false;
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) {
    return false;
  }
  ReadTimeZoneOnce();
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return false;
  if (tm.tm_year > std::numeric_limits<int>::max() - 1900) return false;
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  out->weekday = tm.tm_wday;
  out->yearday = tm.tm_yday;
  out->daylight = tm.tm_isdst > 0;
  out->utc_offset = static_cast<int>(tm.tm_gmtoff);
  return true;
}

int daylight_state(int64_t seconds) {
  LocalTime lt{};
  return local_time(seconds, &lt) && lt.daylight ? 1 : 0;
}

}  // namespace zel::host
