// Plain calendar arithmetic on date and time fields, with no time zone and no daylight-saving
// rule: a day is always 86,400 seconds, so subtracting seconds only borrows through the fields.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace psl {

// Seconds since 1 January 1904, 00:00:00 of the same (zone-less) calendar. Out-of-range fields
// are not normalised; callers pass what GetTime or SecondsToDate gave.
void DateToSeconds(const DateTimeRec& date, std::int64_t* seconds);
void SecondsToDate(std::int64_t seconds, DateTimeRec* date);

}  // namespace psl
