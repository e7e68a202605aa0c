// How often a file watch looks again after changes of other items of its folder.
#pragma once

#include <cstdint>

namespace psl {

// A few such changes in a row cost nothing: an instance that reports writes its identity record
// beside the process-info file first, each through a temporary file, so a wake for those comes
// just before the one for the report, which must not be held back. Past those, a folder that
// others write to all the time is looked at once per interval, a few wake-ups a second.
class WakeBudget {
 public:
  static constexpr std::int64_t kIntervalNs = 100 * std::int64_t{1000000};
  static constexpr int kFreeLooks = 8;

  // How long to rest before looking again, for a wake at now_ns that was for other items.
  std::int64_t RestAfterOtherChange(std::int64_t now_ns) {
    // A quiet spell fills the budget again; each look spends one interval of it.
    if (due_ns_ < now_ns) due_ns_ = now_ns;
    due_ns_ += kIntervalNs;
    const std::int64_t rest = due_ns_ - now_ns - kFreeLooks * kIntervalNs;
    return rest > 0 ? rest : 0;
  }

 private:
  std::int64_t due_ns_ = INT64_MIN;
};

}  // namespace psl
