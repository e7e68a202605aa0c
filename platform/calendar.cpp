// Proleptic Gregorian day counting (Howard Hinnant's days_from_civil and civil_from_days).
// No library time function takes part, so no time zone can normalise the fields.
#include "platform/calendar.h"

namespace psl {
namespace {

// Converts between date fields and a count of seconds since 1904 by way of a day number in which 1
// January 1970 is day 0. Both directions share one pair of day functions and one 1904 offset, so
// they undo each other for valid fields. Inside that pair a year starts in March, which puts the
// leap day last.
constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too: year -1 gives era -1 and year 399 of it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0, so 1 March gives 0 and 1 January (month 10) gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections remove leap days before dividing; without the last one, day 146096 would give
  // year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

const std::int64_t kEpoch1904 = DaysFromCivil(1904, 1, 1);

}  // namespace

void DateToSeconds(const DateTimeRec& date, std::int64_t* seconds) {
  const std::int64_t days = DaysFromCivil(date.year, static_cast<unsigned>(date.month),
                                          static_cast<unsigned>(date.day)) -
                            kEpoch1904;
  *seconds = days * kSecondsPerDay + date.hour * 3600 + date.minute * 60 + date.second;
}

void SecondsToDate(std::int64_t seconds, DateTimeRec* date) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so -1 second becomes day -1 with 86399 left: 31 December 1903,
  // 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days + kEpoch1904, &y, &m, &d);
  date->year = static_cast<std::int32_t>(y);
  date->month = static_cast<std::int16_t>(m);
  date->day = static_cast<std::int16_t>(d);
  date->hour = static_cast<std::int16_t>(rest / 3600);
  date->minute = static_cast<std::int16_t>(rest / 60 % 60);
  date->second = static_cast<std::int16_t>(rest % 60);
}

}  // namespace psl
