// Times whole runs of the real launcher binary, each figure against a baseline timed in the
// same run, interleaved with it so that both see the same machine load:
//
//   (a) UI mode with a running instance (activation only) vs /bin/true, run by run in pairs;
//   (b) push-scan mode with five candidate event files of which only the oldest decodes and a
//       database of many device files, activating a running instance, vs min_reader, a minimal C
//       program that opens, reads and closes the same device files in the same order;
//   (c) the time from a new instance's report of its process id to the launcher's exit, for
//       an instance that records its identity beside the id (as the stand-in and the wrapper
//       do) and for two that write only the 8-byte record, renamed into place or in place;
//   (d) the peak memory (ru_maxrss) of (b), next to that of min_reader.
//
// Each figure is given as wall time and as CPU time (user + system), and the machine's state
// (its load average) is printed with the table, since load stretches both sides of a ratio.
// One table of targets (Targets() below) drives both the printed report and the check: the exit
// status is 0 when every target held, 1 when one was missed or could not be measured, 2 when the
// benchmark could not run, 130 when it was stopped.
//
// The launcher runs from a copy of the bundle in a scratch folder, with a private runtime
// folder of its own; the event files must go into /tmp, the one event folder the launcher looks
// at. Run as root, the benchmark gives itself a /tmp of its own (a fresh folder of the real one,
// bound over it in a mount namespace of its own), so that event files others drop meanwhile (a
// test suite, a real press) are not read in its runs, and its own reach no one else. Every process started here is ended here: this process is a
// child subreaper, so a stand-in the launcher leaves behind becomes our child and is ended by
// its id. Processes, scratch folders and fixtures come from the shared test support.
//
//   whole_run_bench [--bundle DIR] [--min-reader FILE] [--reporter FILE] [--runs N] [--warmup N]
//                   [--devices N] [--report-delay-ms N] [--load LOADAVG] [--keep]
//
// --load gives the 1-minute load average from before anything of the benchmark ran (a build or
// the micro benchmarks raise it themselves); without it the load at this program's start counts.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix_host.h"
#include "pushscan/push_scan_event.h"
#include "tests/test_support.h"

namespace {

namespace test = psl::test;

#ifndef PSL_BUNDLE_DIR
#define PSL_BUNDLE_DIR "build/Launcher.app"
#endif
#ifndef PSL_MIN_READER
#define PSL_MIN_READER "build/bench/min_reader"
#endif
#ifndef PSL_REPORTER
#define PSL_REPORTER "build/bench/reporter"
#endif

// A run of the launcher ends within its post-start wait, and a stand-in it starts within
// ORLAVO_TIMEOUT; a run still going after this is stuck, killed and set aside.
constexpr long kRunTimeoutMs = 60000;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Thrown, so that whatever was started is still ended on the way out.
[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

struct Options {
  std::string bundle = PSL_BUNDLE_DIR;
  std::string min_reader = PSL_MIN_READER;
  std::string reporter = PSL_REPORTER;
  int runs = 30;
  int warmup = 3;
  int devices = 1000;
  int report_delay_ms = 300;
  double load = -1;  // the machine's load before the benchmark; read at start when not given
  bool keep = false;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value");
      return argv[++i];
    };
    auto number = [&](int low) {
      const std::string text = value();
      char* end = nullptr;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < low || n > 1000000) Fail("bad value for " + arg);
      return static_cast<int>(n);
    };
    if (arg == "--bundle") {
      o.bundle = value();
    } else if (arg == "--min-reader") {
      o.min_reader = value();
    } else if (arg == "--reporter") {
      o.reporter = value();
    } else if (arg == "--runs") {
      o.runs = number(1);
    } else if (arg == "--warmup") {
      o.warmup = number(0);
    } else if (arg == "--devices") {
      o.devices = number(1);
    } else if (arg == "--report-delay-ms") {
      o.report_delay_ms = number(0);
    } else if (arg == "--load") {
      const std::string text = value();
      char* end = nullptr;
      o.load = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(o.load >= 0)) Fail("bad value for " + arg);
    } else if (arg == "--keep") {
      o.keep = true;
    } else {
      Fail("unknown argument " + arg +
           " (usage: whole_run_bench [--bundle DIR] [--min-reader FILE] [--reporter FILE]"
           " [--runs N] [--warmup N] [--devices N] [--report-delay-ms N] [--load LOADAVG]"
           " [--keep])");
    }
  }
  return o;
}

// ---- Fixtures ----

std::int64_t RealtimeNanoseconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string DeviceName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "BX-%05d", i);
  return name;
}

std::string DeviceFile(int i) {
  const std::string name = DeviceName(i);
  return test::DeviceFileXML("Korva " + name + " Flatbed",
                             "<key>DeviceName</key><string>" + name + "</string>\n");
}

// The event file's name for a second, as the launcher derives it from its clock (a leap second
// reads as :59 there too).
std::string EventPathFor(time_t t) {
  return psl::EventFilePath(psl::PosixHostConfig().event_folder, psl::LocalDateTimeOf(t));
}

// The event files of one run, in the shared event folder, removed again when the run is over.
// They name a device that only our generated database holds, so any other launcher that runs
// meanwhile on this machine finds nothing in them to decode.
class EventFiles {
 public:
  // Writes five files stamped with the current local second and the four before; only the
  // oldest carries the right file id. Waits for a fresh second when too little of the current
  // one is left for the launcher to start within it. False when a name is taken (by someone
  // else's event file); nothing of ours is left then.
  bool Write(const std::string& device) {
    std::int64_t now = RealtimeNanoseconds();
    if (now % 1000000000 > 700000000) {
      const std::int64_t wait = 1000000000 - now % 1000000000 + 2000000;
      struct timespec ts {static_cast<time_t>(wait / 1000000000),
                          static_cast<long>(wait % 1000000000)};
      ::nanosleep(&ts, nullptr);
      now = RealtimeNanoseconds();
    }
    const time_t second = static_cast<time_t>(now / 1000000000);
    // Scan type 1, event type 0, no ADF: the first two bytes of the 16-byte block.
    std::vector<std::uint8_t> block(16, 0);
    block[0] = 2;
    block[1] = 1;
    for (int back = 0; back < 5; ++back) {
      const std::string path = EventPathFor(second - back);
      const std::string text = test::EventFileXML(
          back == 4 ? "KorvaQX_PushScan" : "KorvaQX_Other", device, "", block);
      // Never over someone else's file, nor through a link they planted.
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) {
        Remove();
        return false;
      }
      struct stat st {};
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                      ::fstat(fd, &st) == 0;
      ::close(fd);
      written_.push_back({path, st.st_ino});
      if (!ok) {
        Remove();
        return false;
      }
    }
    return true;
  }

  // Removes what we wrote, and only that: a file that replaced ours stays.
  void Remove() {
    for (const auto& [path, inode] : written_) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
    }
    written_.clear();
  }

  ~EventFiles() { Remove(); }

 private:
  std::vector<std::pair<std::string, ino_t>> written_;
};

// Our children other than those we keep (stand-ins the launcher left to us) are ended by their
// ids; gives how many there were.
int EndStrays(const std::set<pid_t>& keep) {
  int strays = 0;
  for (const pid_t pid : test::ChildrenOf(::getpid())) {
    if (keep.count(pid) != 0) continue;
    test::EndChild(pid);
    ++strays;
  }
  return strays;
}

// ---- The machine ----

// A /tmp of the benchmark's own: a fresh folder of the real /tmp, bound over it in a mount
// namespace of this process (and so of everything it starts). Left again, as far as it can be,
// when the folder is empty at the end.
class PrivateTmp {
 public:
  // False, and nothing changed, when it cannot be had (not root, no mount namespace).
  bool Enter() {
    char folder[] = "/tmp/psl-bench-tmp-XXXXXX";
    if (::geteuid() != 0 || ::mkdtemp(folder) == nullptr) return false;
    real_tmp_ = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    name_ = folder + 5;
    if (real_tmp_ < 0 || ::chmod(folder, 01777) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder, "/tmp", nullptr, MS_BIND, nullptr) != 0) {
      ::rmdir(folder);
      Close();
      return false;
    }
    return true;
  }

  ~PrivateTmp() {
    if (real_tmp_ < 0) return;
    if (::unlinkat(real_tmp_, name_.c_str(), AT_REMOVEDIR) != 0) {
      std::cerr << "whole_run_bench: /tmp/" << name_ << " is left (not empty)\n";
    }
    Close();
  }

 private:
  void Close() {
    if (real_tmp_ >= 0) ::close(real_tmp_);
    real_tmp_ = -1;
  }
  int real_tmp_ = -1;
  std::string name_;
};

// The 1-minute load average, or -1 when it cannot be read.
double LoadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// "idle" below a load of 0.5, else "loaded (load N)": the label of a row of figures.
std::string MachineState(double load) {
  if (load < 0) return "of unknown load";
  if (load < 0.5) return "idle";
  char text[48];
  std::snprintf(text, sizeof text, "loaded (load %.1f)", load);
  return text;
}

// ---- Statistics ----

struct Stats {
  double median = 0, min = 0, p90 = 0, max = 0;
  std::size_t n = 0;
};

Stats Summarize(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  // Nearest rank.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  s.p90 = v[std::max<std::size_t>(rank, 1) - 1];
  return s;
}

// ---- Figures and targets ----

// Every series one benchmark run collects, one value per measured run.
struct Figures {
  std::vector<double> activation_wall_ms, activation_cpu_ms, true_wall_ms, true_cpu_ms;
  std::vector<double> push_wall_ms, push_cpu_ms, push_rss_mib;
  std::vector<double> reader_wall_ms, reader_cpu_ms, reader_rss_mib;
  // (c): the span and the whole run, per way of reporting (kReportWays).
  std::vector<double> identity_to_exit_ms, identity_run_wall_ms;
  std::vector<double> renamed_to_exit_ms, renamed_run_wall_ms;
  std::vector<double> in_place_to_exit_ms, in_place_run_wall_ms;

  void AddActivation(const test::RunResult& launcher, const test::RunResult& baseline) {
    activation_wall_ms.push_back(Millis(launcher.elapsed_ns));
    activation_cpu_ms.push_back(Millis(launcher.cpu_ns));
    true_wall_ms.push_back(Millis(baseline.elapsed_ns));
    true_cpu_ms.push_back(Millis(baseline.cpu_ns));
  }
  void AddPushScan(const test::RunResult& launcher, const test::RunResult& reader) {
    push_wall_ms.push_back(Millis(launcher.elapsed_ns));
    push_cpu_ms.push_back(Millis(launcher.cpu_ns));
    push_rss_mib.push_back(static_cast<double>(launcher.max_rss_kib) / 1024.0);
    reader_wall_ms.push_back(Millis(reader.elapsed_ns));
    reader_cpu_ms.push_back(Millis(reader.cpu_ns));
    reader_rss_mib.push_back(static_cast<double>(reader.max_rss_kib) / 1024.0);
  }
  static double Millis(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }
};
using Series = std::vector<double> Figures::*;

// How the reporter of (c) reports (its REPORTER_HOW), the row it fills, and its series.
struct ReportWay {
  const char* how;
  const char* row;
  Series to_exit, run_wall;
};
const ReportWay kReportWays[] = {
    {"identity", "(c) report to launcher exit, identity record and id",
     &Figures::identity_to_exit_ms, &Figures::identity_run_wall_ms},
    {"renamed", "(c) report to launcher exit, id only, renamed into place",
     &Figures::renamed_to_exit_ms, &Figures::renamed_run_wall_ms},
    {"in-place", "(c) report to launcher exit, id only, written in place",
     &Figures::in_place_to_exit_ms, &Figures::in_place_run_wall_ms},
};

// What a figure is: it names the row and fixes the unit.
enum class Quantity {
  kWallTime,  // fork to wait4's return
  kCpuTime,   // user + system, from wait4
  kSpan,      // between two moments on the wall clock
  kPeakRss,   // ru_maxrss
};
// Which statistic the limit applies to.
enum class Check {
  kRatioOfMedians,  // the figure's median over the baseline's
  // The median over the runs of each run's figure over the baseline's run beside it: the two of
  // a pair see the same machine, which drifts between pairs.
  kMedianPairRatio,
  kMedian,
  kLargest,  // the largest run
};

bool IsRatio(Check c) { return c == Check::kRatioOfMedians || c == Check::kMedianPairRatio; }

struct Target {
  std::string name;  // what was run
  Quantity quantity;
  Series measured;
  std::string baseline;  // what it is set against, timed in the same run
  Series against;
  bool ratio_shown;  // false where the baseline is context rather than a like for like
  Check check;
  std::optional<double> limit;  // none: a cross-check, printed but not held to anything
  bool limit_inclusive;         // "<=" rather than "<"
};

// The targets of a benchmark run, in the order of the report. A new figure is a series in
// Figures, the runs that fill it, and one row here.
std::vector<Target> Targets(const Options& o) {
  using Q = Quantity;
  using C = Check;
  const std::string push = "(b) push scan, 5 events, " + std::to_string(o.devices) + " devices";
  std::vector<Target> targets = {
      {"(a) UI activation", Q::kWallTime, &Figures::activation_wall_ms, "/bin/true",
       &Figures::true_wall_ms, true, C::kMedianPairRatio, 1.1, true},
      {"(a) UI activation", Q::kCpuTime, &Figures::activation_cpu_ms, "/bin/true",
       &Figures::true_cpu_ms, true, C::kMedianPairRatio, 1.5, true},
      {push, Q::kWallTime, &Figures::push_wall_ms, "min_reader", &Figures::reader_wall_ms, true,
       C::kRatioOfMedians, 1.3, true},
      {"(b) push scan", Q::kCpuTime, &Figures::push_cpu_ms, "min_reader", &Figures::reader_cpu_ms,
       true, C::kRatioOfMedians, std::nullopt, true},
      {"(d) peak RSS of (b)", Q::kPeakRss, &Figures::push_rss_mib, "min_reader",
       &Figures::reader_rss_mib, true, C::kLargest, 8.0, false},
  };
  for (const ReportWay& way : kReportWays) {
    targets.insert(targets.end() - 1, {way.row, Q::kSpan, way.to_exit, "whole launcher run",
                                       way.run_wall, false, C::kMedian, 3.0, true});
  }
  return targets;
}

// One target set against what was measured.
struct Outcome {
  Stats figure, baseline;
  std::optional<double> ratio;  // of the medians, or for kMedianPairRatio the pairs' median
  std::optional<double> value;  // the checked statistic; none when it could not be measured
  enum class Verdict { kCrossCheck, kHeld, kOver, kNotMeasured } verdict = Verdict::kNotMeasured;
};

Outcome Evaluate(const Target& t, const Figures& f) {
  Outcome o;
  o.figure = Summarize(f.*t.measured);
  o.baseline = Summarize(f.*t.against);
  if (t.check == Check::kMedianPairRatio) {
    const std::vector<double>& a = f.*t.measured;
    const std::vector<double>& b = f.*t.against;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (b[i] > 0) ratios.push_back(a[i] / b[i]);
    }
    if (!ratios.empty()) o.ratio = Summarize(ratios).median;
  } else if (o.figure.n > 0 && o.baseline.n > 0 && o.baseline.median > 0) {
    o.ratio = o.figure.median / o.baseline.median;
  }
  if (IsRatio(t.check)) {
    o.value = o.ratio;
  } else if (o.figure.n > 0) {
    o.value = t.check == Check::kMedian ? o.figure.median : o.figure.max;
  }
  using V = Outcome::Verdict;
  if (!t.limit) {
    o.verdict = V::kCrossCheck;
  } else if (!o.value) {
    o.verdict = V::kNotMeasured;
  } else {
    const bool held = t.limit_inclusive ? *o.value <= *t.limit : *o.value < *t.limit;
    o.verdict = held ? V::kHeld : V::kOver;
  }
  return o;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

const char* Unit(Quantity q) { return q == Quantity::kPeakRss ? "MiB" : "ms"; }

std::string RowName(const Target& t) {
  switch (t.quantity) {
    case Quantity::kWallTime: return t.name + ", wall";
    case Quantity::kCpuTime: return t.name + ", CPU (user+sys)";
    default: return t.name;
  }
}

std::string LimitText(const Target& t) {
  if (!t.limit) return "(cross-check)";
  const std::string unit =
      IsRatio(t.check) ? "x" : std::string(" ") + Unit(t.quantity);
  return (t.limit_inclusive ? "<= " : "< ") + Format("%g", *t.limit) + unit;
}

std::string VerdictText(const Outcome& o) {
  switch (o.verdict) {
    case Outcome::Verdict::kHeld: return "held";
    case Outcome::Verdict::kOver: return "OVER LIMIT";
    case Outcome::Verdict::kNotMeasured: return "NOT MEASURED";
    default: return "-";
  }
}

// The checked statistic as bench/README.md's table of machine states gives it; "-" when unmeasured.
std::string ReadmeCell(const Target& t, const Outcome& o) {
  if (!o.value) return "-";
  const char* unit = Unit(t.quantity);
  if (IsRatio(t.check)) {
    return Format("%.2fx", *o.value) + " (" + Format("%.1f", o.figure.median) + " / " +
           Format("%.1f", o.baseline.median) + " " + unit + ")";
  }
  return Format(t.quantity == Quantity::kPeakRss ? "%.2f" : "%.1f", *o.value) + " " + unit;
}

// ---- The benchmark ----

class Bench {
 public:
  explicit Bench(Options options) : o_(std::move(options)) {}

  void SetUp() {
    if (::access((o_.bundle + "/Contents/MacOS/Launcher").c_str(), X_OK) != 0) {
      Fail("no launcher in " + o_.bundle + " (build it first, or give --bundle)");
    }
    if (::access(o_.min_reader.c_str(), X_OK) != 0) {
      Fail("no min_reader at " + o_.min_reader + " (build it, or give --min-reader)");
    }
    if (::access(o_.reporter.c_str(), X_OK) != 0) {
      Fail("no reporter at " + o_.reporter + " (build it, or give --reporter)");
    }
    scratch_ = std::make_unique<test::ScopedTempDir>("psl-wholerun");
    if (o_.keep) scratch_->Keep();
    // The layout's own version file is not written: the built bundle's comes with the copy.
    layout_ = std::make_unique<test::ScratchLayout>(scratch_->path(), "");
    layout_->CopyBuiltBundle(o_.bundle);
    launcher_ = layout_->bundle + "/Contents/MacOS/Launcher";

    // The database: only generated files, the one that matches sorting last.
    test::RemoveTree(layout_->database);
    test::MakeFolders(layout_->database);
    for (int i = 0; i < o_.devices; ++i) {
      char file[48];
      std::snprintf(file, sizeof file, "Device-%05d.plist", i);
      layout_->AddDevice(file, DeviceFile(i));
    }
    wanted_device_ = DeviceName(o_.devices - 1);
    // The instance folder made ahead, in the layout's private runtime folder.
    test::MakeFolders(layout_->InstanceFolder());

    sleeper_ = test::StartSleeper();
    if (sleeper_ <= 0) Fail("cannot start a sleeper");
    keep_ = {sleeper_};
  }

  void TearDown() {
    if (sleeper_ > 0) test::EndChild(sleeper_);
    EndStrays({});
    if (o_.keep && scratch_) {
      std::cerr << "whole_run_bench: scratch kept in " << scratch_->path() << "\n";
    }
    layout_.reset();
    scratch_.reset();
  }

  // A program run with the launcher's environment: ours without a display or session bus (no
  // window, activation request or notification goes out, so the figures do not depend on a
  // desktop), with the private runtime folder, and a time limit for any stand-in as a safety
  // net. Baselines get the same.
  test::Program WithLauncherEnv(std::vector<std::string> argv,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> set{"XDG_RUNTIME_DIR=" + layout_->runtime, "ORLAVO_TIMEOUT=30"};
    set.insert(set.end(), extra.begin(), extra.end());
    return {std::move(argv),
            test::EnvironmentWith(set, {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK", "I3SOCK",
                                       "ORLAVO_*"}),
            {"/dev/null", "/dev/null", ""}};
  }

  // (a) Activation in UI mode vs /bin/true, alternating which goes first.
  void Activation() {
    const test::Program launcher = WithLauncherEnv({launcher_});
    const test::Program baseline = WithLauncherEnv({"/bin/true"});
    for (int i = 0; i < o_.warmup + o_.runs && !g_stop; ++i) {
      layout_->WriteProcessInfo(sleeper_, 0);
      test::RunResult l, b;
      if (i % 2 == 0) {
        l = launcher.Run(kRunTimeoutMs);
        b = baseline.Run(kRunTimeoutMs);
      } else {
        b = baseline.Run(kRunTimeoutMs);
        l = launcher.Run(kRunTimeoutMs);
      }
      const bool valid = EndStrays(keep_) == 0 && l.status == 0 && b.status == 0;
      if (!valid) ++invalid_a_;
      if (!valid || i < o_.warmup) continue;
      figures_.AddActivation(l, b);
    }
  }

  // (b) + (d) Push scan through five event files and the whole database, activating the
  // running push-scan instance, vs min_reader reading the same device files in the same order.
  void PushScan() {
    const test::Program launcher = WithLauncherEnv({launcher_});
    const test::Program reader = WithLauncherEnv({o_.min_reader, layout_->database});
    EventFiles events;
    int attempts = 0;
    for (int i = 0; i < o_.warmup + o_.runs && !g_stop && attempts < 4 * (o_.warmup + o_.runs);
         ++attempts) {
      // A UI slot of zero: a run that did not decode the event would start a stand-in in UI
      // mode, which shows as a stray child and a filled UI slot.
      layout_->WriteProcessInfo(0, sleeper_);
      test::RunResult l, b;
      if (i % 2 == 1) b = reader.Run(kRunTimeoutMs);
      if (!events.Write(wanted_device_)) {
        ++busy_b_;
        continue;
      }
      l = launcher.Run(kRunTimeoutMs);
      events.Remove();
      if (i % 2 == 0) b = reader.Run(kRunTimeoutMs);
      const psl::ProcessInfo after = layout_->ReadProcessInfo();
      const bool valid = EndStrays(keep_) == 0 && after.uiModePid == 0 &&
                         after.pushScanPid == sleeper_ && l.status == 0 && b.status == 0;
      if (!valid) {
        ++invalid_b_;
        continue;
      }
      if (i >= o_.warmup) figures_.AddPushScan(l, b);
      ++i;
    }
  }

  // (c) From the new instance's report to the launcher's exit. The instance is the reporter,
  // laid into the bundle copy in place of the stand-in; it notes the moment its report began
  // (the file's own time comes from the kernel's coarse clock, which can lag by a tick). The
  // ways of reporting take turns run by run, so that they see the same machine.
  void ReportToExit() {
    const std::string executable = layout_->child_bundle + "/Contents/MacOS/Orlavo";
    const std::string program = test::ReadFile(o_.reporter);
    if (program.empty() || ::unlink(executable.c_str()) != 0) Fail("cannot lay in the reporter");
    test::WriteFile(executable, program);
    if (::chmod(executable.c_str(), 0755) != 0) Fail("cannot lay in the reporter");
    const std::string note = scratch_->path() + "/report began";
    for (int i = 0; i < o_.warmup + o_.runs && !g_stop; ++i) {
      for (const ReportWay& way : kReportWays) {
        const test::Program launcher = WithLauncherEnv(
            {launcher_}, {std::string("REPORTER_HOW=") + way.how, "REPORTER_NOTE=" + note,
                          "REPORTER_DELAY_MS=" + std::to_string(o_.report_delay_ms)});
        ::unlink(note.c_str());
        layout_->WriteProcessInfo(0, 0);
        const test::RunResult l = launcher.Run(kRunTimeoutMs);
        // The note is written just after the report, so it may come after the launcher's end.
        std::optional<std::int64_t> began;
        for (int look = 0; look < 200 && !began; ++look) {
          if (test::Exists(note)) {
            began = std::strtoll(test::ReadFile(note).c_str(), nullptr, 10);
          } else {
            ::usleep(10000);
          }
        }
        const psl::ProcessInfo after = layout_->ReadProcessInfo();
        const int started = EndStrays(keep_);
        const bool valid = began && *began > 0 && after.uiModePid != 0 && started == 1 &&
                           l.status == 0;
        if (!valid) {
          ++invalid_c_;
          continue;
        }
        if (i < o_.warmup) continue;
        (figures_.*way.to_exit).push_back(Figures::Millis(l.ended_realtime_ns - *began));
        (figures_.*way.run_wall).push_back(Figures::Millis(l.elapsed_ns));
      }
    }
  }

  // Prints the table and the row for bench/README.md from the targets; true when every target held.
  bool Report(const std::string& machine_state, bool private_tmp) const {
    std::printf("\nwhole runs of %s\n", launcher_.c_str());
    std::printf("event folder: %s\n", private_tmp
                                           ? "/tmp of the benchmark's own"
                                           : "the shared /tmp (not root: others' presses count)");
    std::printf("%d measured runs per figure after %d warm-up runs, %d device files, "
                "report delay %d ms; %ld cores online; machine %s\n",
                o_.runs, o_.warmup, o_.devices, o_.report_delay_ms,
                ::sysconf(_SC_NPROCESSORS_ONLN), machine_state.c_str());
    std::printf("runs set aside: (a) %d, (b) %d invalid + %d event name taken, (c) %d\n\n",
                invalid_a_, invalid_b_, busy_b_, invalid_c_);
    std::printf("ratio: for (a) the median of each run's over the baseline's run beside it, "
                "else the medians'\n\n");
    std::printf("| figure | n | median | min | p90 | baseline | baseline median | ratio | target "
                "| result |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");

    const std::vector<Target> targets = Targets(o_);
    std::string readme_row = "| " + machine_state + " |";
    int limited = 0, held = 0;
    std::vector<std::string> missed;
    for (const Target& t : targets) {
      const Outcome o = Evaluate(t, figures_);
      const char* unit = Unit(t.quantity);
      const std::string ratio = t.ratio_shown && o.ratio ? Format("%.2fx", *o.ratio) : "-";
      std::printf("| %s | %zu | %.2f %s | %.2f %s | %.2f %s | %s | %.2f %s | %s | %s | %s |\n",
                  RowName(t).c_str(), o.figure.n, o.figure.median, unit, o.figure.min, unit,
                  o.figure.p90, unit, t.baseline.c_str(), o.baseline.median, unit, ratio.c_str(),
                  LimitText(t).c_str(), VerdictText(o).c_str());
      readme_row += " " + ReadmeCell(t, o) + " |";
      if (!t.limit) continue;
      ++limited;
      if (o.verdict == Outcome::Verdict::kHeld) {
        ++held;
      } else {
        missed.push_back(RowName(t) + " (" + VerdictText(o) + ", target " + LimitText(t) + ")");
      }
    }

    // One row for bench/README.md's table of machine states.
    std::printf("\nREADME row:\n%s\n", readme_row.c_str());
    if (missed.empty()) {
      std::printf("\ntargets: held, all %d\n", limited);
    } else {
      std::printf("\ntargets: MISSED, %d of %d held; missed:", held, limited);
      for (const std::string& m : missed) std::printf("\n  %s", m.c_str());
      std::printf("\n");
    }
    return missed.empty();
  }

 private:
  Options o_;
  std::unique_ptr<test::ScopedTempDir> scratch_;
  std::unique_ptr<test::ScratchLayout> layout_;
  std::string launcher_, wanted_device_;

  pid_t sleeper_ = -1;
  std::set<pid_t> keep_;
  Figures figures_;
  int invalid_a_ = 0, invalid_b_ = 0, busy_b_ = 0, invalid_c_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "whole_run_bench: " << e.what() << "\n";
    return 2;
  }
  // Orphans of the launcher (started instances) become ours, so that we can end them by id.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::cerr << "whole_run_bench: cannot become a child subreaper\n";
    return 2;
  }
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);

  const double load = options.load >= 0 ? options.load : LoadAverage();
  PrivateTmp tmp;
  const bool private_tmp = tmp.Enter();
  Bench bench(options);
  int rc = 2;
  try {
    bench.SetUp();
    std::fprintf(stderr, "whole_run_bench: (a) activation...\n");
    bench.Activation();
    std::fprintf(stderr, "whole_run_bench: (b) push scan...\n");
    bench.PushScan();
    std::fprintf(stderr, "whole_run_bench: (c) report to exit...\n");
    bench.ReportToExit();
    rc = bench.Report(MachineState(load), private_tmp) ? 0 : 1;
    std::printf("load average: %.2f before, %.2f after the whole runs\n", load, LoadAverage());
  } catch (const std::exception& e) {
    std::cerr << "whole_run_bench: " << e.what() << "\n";
  }
  bench.TearDown();
  return g_stop ? 130 : rc;
}
