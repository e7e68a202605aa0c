// Times whole runs of the real launcher binary, each figure against a baseline timed in the
// same run, interleaved with it so that both see the same machine load:
//
//   (a) UI mode with a running instance (activation only) vs /bin/true;
//   (b) push-scan mode with five candidate event files of which only the oldest decodes and a
//       database of many device files, activating a running instance, vs min_reader, a minimal C
//       program that opens, reads and closes the same device files in the same order;
//   (c) the time from a new instance writing its process id to the launcher's exit;
//   (d) the peak memory (ru_maxrss) of (b), next to that of min_reader.
//
// Each figure is given as wall time and as CPU time (user + system), and the machine's state
// (its load average) is printed with the table, since load stretches both sides of a ratio.
//
// The launcher runs from a copy of the bundle in a scratch folder, with a private runtime
// folder of its own; only the event files must go into the shared /tmp, which is the one event
// folder the launcher looks at. Every process started here is ended here: this process is a
// child subreaper, so a stand-in the launcher leaves behind becomes our child and is ended by
// its id.
//
//   whole_run_bench [--bundle DIR] [--min-reader FILE] [--runs N] [--warmup N] [--devices N]
//                   [--report-delay-ms N] [--load LOADAVG] [--keep]
//
// --load gives the 1-minute load average from before anything of the benchmark ran (a build or
// the micro benchmarks raise it themselves); without it the load at this program's start counts.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "instance/process_info.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

#ifndef PSL_BUNDLE_DIR
#define PSL_BUNDLE_DIR "build/Launcher.app"
#endif
#ifndef PSL_MIN_READER
#define PSL_MIN_READER "build/bench/min_reader"
#endif

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// Thrown, so that whatever was started is still ended on the way out.
[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

struct Options {
  std::string bundle = PSL_BUNDLE_DIR;
  std::string min_reader = PSL_MIN_READER;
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
           " (usage: whole_run_bench [--bundle DIR] [--min-reader FILE] [--runs N] [--warmup N]"
           " [--devices N] [--report-delay-ms N] [--load LOADAVG] [--keep])");
    }
  }
  return o;
}

// ---- Clocks ----

std::int64_t Now(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Files ----

void WriteFileOrDie(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::close(fd) != 0) {
    Fail("cannot write " + path + ": " + std::strerror(errno));
  }
}

void WriteProcessInfo(const std::string& path, std::int32_t ui, std::int32_t push) {
  psl::ProcessInfo info;
  info.uiModePid = ui;
  info.pushScanPid = push;
  WriteFileOrDie(path, std::string(reinterpret_cast<const char*>(&info), sizeof info), 0600);
}

psl::ProcessInfo ReadProcessInfo(const std::string& path) {
  psl::ProcessInfo info;
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&info), sizeof info);
  return info;
}

std::string DeviceName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "BX-%05d", i);
  return name;
}

std::string DeviceFile(int i) {
  const std::string name = DeviceName(i);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Device</key>\n\t<dict>\n"
         "\t\t<key>DeviceName</key>\n\t\t<string>" + name + "</string>\n"
         "\t\t<key>PLATEN</key>\n\t\t<string>Korva " + name + " Flatbed</string>\n"
         "\t</dict>\n</dict>\n</plist>\n";
}

std::string EventFile(const std::string& file_id, const std::string& device) {
  // Scan type 1, event type 0, no ADF: the first two bytes of the 16-byte block.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>FileID</key>\n\t<string>" + file_id + "</string>\n"
         "\t<key>DeviceName</key>\n\t<string>" + device + "</string>\n"
         "\t<key>EventData</key>\n\t<data>AgEAAAAAAAAAAAAAAAAAAA==</data>\n"
         "</dict>\n</plist>\n";
}

// ---- Processes ----

// A program ready to start: argument and environment vectors built once, so that the child
// does nothing between fork and exec but redirect its standard streams.
class Program {
 public:
  Program(std::vector<std::string> argv, std::vector<std::string> env)
      : argv_(std::move(argv)), env_(std::move(env)) {
    for (std::string& a : argv_) argp_.push_back(a.data());
    argp_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  char* const* argv() const { return argp_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char*> argp_, envp_;
};

struct Sample {
  std::int64_t elapsed_ns = 0;  // fork to wait4's return, monotonic
  std::int64_t end_realtime_ns = 0;  // wait4's return on the wall clock
  std::int64_t cpu_ns = 0;  // user + system time of the process, as wait4 reports it
  long maxrss_kib = 0;
  int status = -1;
};

int g_dev_null = -1;

Sample Run(const Program& program) {
  Sample s;
  const std::int64_t start = Now(CLOCK_MONOTONIC);
  const pid_t pid = ::fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(g_dev_null, STDIN_FILENO);
    ::dup2(g_dev_null, STDOUT_FILENO);
    ::execve(program.argv()[0], program.argv(), program.envp());
    ::_exit(127);
  }
  struct rusage ru {};
  int status = 0;
  pid_t got;
  do {
    got = ::wait4(pid, &status, 0, &ru);
  } while (got < 0 && errno == EINTR);
  s.end_realtime_ns = Now(CLOCK_REALTIME);
  s.elapsed_ns = Now(CLOCK_MONOTONIC) - start;
  s.maxrss_kib = ru.ru_maxrss;
  s.cpu_ns = (static_cast<std::int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000 +
             (static_cast<std::int64_t>(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000;
  s.status = status;
  return s;
}

// A live process of ours that an instance slot can name: it only sleeps.
pid_t StartSleeper() {
  const pid_t pid = ::fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Our stop handlers are inherited across fork; the sleeper must simply die of SIGTERM.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    for (;;) ::pause();
  }
  return pid;
}

void EndProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Our children other than those we keep: stand-ins the launcher left to us.
std::vector<pid_t> StrayChildren(const std::set<pid_t>& keep) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || keep.count(static_cast<pid_t>(pid)) != 0) continue;
    std::ifstream stat_file(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks, so count from its closing bracket.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

// Ends every stray child by its id; gives how many there were.
int EndStrays(const std::set<pid_t>& keep) {
  const std::vector<pid_t> strays = StrayChildren(keep);
  for (const pid_t pid : strays) EndProcess(pid);
  return static_cast<int>(strays.size());
}

// ---- Event files ----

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
    std::int64_t now = Now(CLOCK_REALTIME);
    if (now % 1000000000 > 700000000) {
      const std::int64_t wait = 1000000000 - now % 1000000000 + 2000000;
      struct timespec ts {static_cast<time_t>(wait / 1000000000),
                          static_cast<long>(wait % 1000000000)};
      ::nanosleep(&ts, nullptr);
      now = Now(CLOCK_REALTIME);
    }
    const time_t second = static_cast<time_t>(now / 1000000000);
    for (int back = 0; back < 5; ++back) {
      const std::string path = PathFor(second - back);
      const std::string text = EventFile(back == 4 ? "KorvaQX_PushScan" : "KorvaQX_Other", device);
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
  static std::string PathFor(time_t t) {
    struct tm local {};
    ::localtime_r(&t, &local);
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/KOLT.%04d%02d%02d%02d%02d%02d.plist",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, std::min(local.tm_sec, 59));
    return name;
  }

  std::vector<std::pair<std::string, ino_t>> written_;
};

// ---- The machine ----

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

std::vector<double> Millis(const std::vector<Sample>& samples) {
  std::vector<double> out;
  for (const Sample& s : samples) out.push_back(static_cast<double>(s.elapsed_ns) / 1e6);
  return out;
}

std::vector<double> CPUMillis(const std::vector<Sample>& samples) {
  std::vector<double> out;
  for (const Sample& s : samples) out.push_back(static_cast<double>(s.cpu_ns) / 1e6);
  return out;
}

std::vector<double> MiB(const std::vector<Sample>& samples) {
  std::vector<double> out;
  for (const Sample& s : samples) out.push_back(static_cast<double>(s.maxrss_kib) / 1024.0);
  return out;
}

// ---- The benchmark ----

class Bench {
 public:
  explicit Bench(Options options) : o_(std::move(options)) {}

  void SetUp() {
    char scratch[] = "/tmp/psl-wholerun-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) Fail(std::string("mkdtemp: ") + std::strerror(errno));
    scratch_ = scratch;
    const fs::path source = fs::path(o_.bundle);
    if (!fs::is_regular_file(source / "Contents/MacOS/Launcher")) {
      Fail("no launcher in " + o_.bundle + " (build it first, or give --bundle)");
    }
    bundle_ = scratch_ + "/Launcher.app";
    fs::copy(source, bundle_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    launcher_ = bundle_ + "/Contents/MacOS/Launcher";

    // The database: only generated files, the one that matches sorting last.
    const fs::path database = bundle_ + "/Contents/Resources/Orlavo.app/Contents/PlugIns/Database";
    fs::remove_all(database);
    fs::create_directories(database);
    for (int i = 0; i < o_.devices; ++i) {
      char file[48];
      std::snprintf(file, sizeof file, "Device-%05d.plist", i);
      WriteFileOrDie((database / file).string(), DeviceFile(i));
    }
    database_ = database.string();
    wanted_device_ = DeviceName(o_.devices - 1);
    if (::access(o_.min_reader.c_str(), X_OK) != 0) {
      Fail("no min_reader at " + o_.min_reader + " (build it, or give --min-reader)");
    }

    // A private runtime folder, as the launcher requires, with the instance folder made ahead.
    runtime_ = scratch_ + "/run";
    const std::string instance = runtime_ + "/Orlavo 2.2";
    if (::mkdir(runtime_.c_str(), 0700) != 0 || ::mkdir(instance.c_str(), 0700) != 0) {
      Fail("cannot make " + instance);
    }
    process_info_ = instance + "/" + psl::gProcessInfoFileName;

    g_dev_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (g_dev_null < 0) Fail("cannot open /dev/null");
    sleeper_ = StartSleeper();
    keep_ = {sleeper_};
  }

  void TearDown() {
    if (sleeper_ > 0) EndProcess(sleeper_);
    EndStrays({});
    if (!scratch_.empty() && !o_.keep) fs::remove_all(scratch_);
    if (o_.keep) std::cerr << "whole_run_bench: scratch kept in " << scratch_ << "\n";
  }

  // The launcher's environment: ours without a display or session bus (no window or activation
  // request goes out, so the figures do not depend on a desktop), with the private runtime folder, and a
  // time limit for any stand-in as a safety net.
  std::vector<std::string> LauncherEnv(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XDG_RUNTIME_DIR" ||
          name == "DBUS_SESSION_BUS_ADDRESS" || name == "SWAYSOCK" || name == "I3SOCK" ||
          name.rfind("ORLAVO_", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime_);
    env.push_back("ORLAVO_TIMEOUT=30");
    for (const std::string& e : extra) env.push_back(e);
    return env;
  }

  // (a) Activation in UI mode vs /bin/true, alternating which goes first.
  void Activation() {
    const Program launcher({launcher_}, LauncherEnv({}));
    const Program baseline({"/bin/true"}, LauncherEnv({}));
    for (int i = 0; i < o_.warmup + o_.runs && !g_stop; ++i) {
      WriteProcessInfo(process_info_, sleeper_, 0);
      Sample l, b;
      if (i % 2 == 0) {
        l = Run(launcher);
        b = Run(baseline);
      } else {
        b = Run(baseline);
        l = Run(launcher);
      }
      const bool valid = EndStrays(keep_) == 0 && l.status == 0 && b.status == 0;
      if (!valid) ++invalid_a_;
      if (!valid || i < o_.warmup) continue;
      a_launcher_.push_back(l);
      a_true_.push_back(b);
    }
  }

  // (b) + (d) Push scan through five event files and the whole database, activating the
  // running push-scan instance, vs min_reader reading the same device files in the same order.
  void PushScan() {
    const Program launcher({launcher_}, LauncherEnv({}));
    const Program reader({o_.min_reader, database_}, LauncherEnv({}));
    EventFiles events;
    int attempts = 0;
    for (int i = 0; i < o_.warmup + o_.runs && !g_stop && attempts < 4 * (o_.warmup + o_.runs);
         ++attempts) {
      // A UI slot of zero: a run that did not decode the event would start a stand-in in UI
      // mode, which shows as a stray child and a filled UI slot.
      WriteProcessInfo(process_info_, 0, sleeper_);
      Sample l, b;
      if (i % 2 == 1) b = Run(reader);
      if (!events.Write(wanted_device_)) {
        ++busy_b_;
        continue;
      }
      l = Run(launcher);
      events.Remove();
      if (i % 2 == 0) b = Run(reader);
      const psl::ProcessInfo after = ReadProcessInfo(process_info_);
      const bool valid = EndStrays(keep_) == 0 && after.uiModePid == 0 &&
                         after.pushScanPid == sleeper_ && l.status == 0 && b.status == 0;
      if (!valid) {
        ++invalid_b_;
        continue;
      }
      if (i >= o_.warmup) {
        b_launcher_.push_back(l);
        b_reader_.push_back(b);
      }
      ++i;
    }
  }

  // (c) From the new instance's report to the launcher's exit. The report is the process-info
  // file replaced whole; its mtime is when the record was written. File times come from the
  // kernel's coarse clock, which can lag by up to one tick, so the figure may read high by that.
  void ReportToExit() {
    const Program launcher(
        {launcher_}, LauncherEnv({"ORLAVO_REPORT_DELAY_MS=" + std::to_string(o_.report_delay_ms)}));
    for (int i = 0; i < o_.warmup + o_.runs && !g_stop; ++i) {
      WriteProcessInfo(process_info_, 0, 0);
      const Sample l = Run(launcher);
      struct stat st {};
      const bool stated = ::stat(process_info_.c_str(), &st) == 0;
      const psl::ProcessInfo after = ReadProcessInfo(process_info_);
      const int started = EndStrays(keep_);
      const std::int64_t written =
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      const bool valid = stated && after.uiModePid != 0 && started == 1 && l.status == 0;
      if (!valid) {
        ++invalid_c_;
        continue;
      }
      if (i < o_.warmup) continue;
      c_report_to_exit_ms_.push_back(static_cast<double>(l.end_realtime_ns - written) / 1e6);
      c_launcher_ms_.push_back(static_cast<double>(l.elapsed_ns) / 1e6);
    }
  }

  int Report(const std::string& machine_state) const {
    const Stats at = Summarize(Millis(a_launcher_)), ab = Summarize(Millis(a_true_));
    const Stats acpu = Summarize(CPUMillis(a_launcher_)), abcpu = Summarize(CPUMillis(a_true_));
    const Stats bt = Summarize(Millis(b_launcher_)), bb = Summarize(Millis(b_reader_));
    const Stats bcpu = Summarize(CPUMillis(b_launcher_)), bbcpu = Summarize(CPUMillis(b_reader_));
    const Stats ct = Summarize(c_report_to_exit_ms_), cl = Summarize(c_launcher_ms_);
    const Stats dt = Summarize(MiB(b_launcher_)), db = Summarize(MiB(b_reader_));
    auto ratio = [](const Stats& s, const Stats& b) {
      return b.median > 0 ? s.median / b.median : 0;
    };

    std::printf("\nwhole runs of %s\n", launcher_.c_str());
    std::printf("%d measured runs per figure after %d warm-up runs, %d device files, "
                "report delay %d ms; %ld cores online; machine %s\n",
                o_.runs, o_.warmup, o_.devices, o_.report_delay_ms,
                ::sysconf(_SC_NPROCESSORS_ONLN), machine_state.c_str());
    std::printf("runs set aside: (a) %d, (b) %d invalid + %d event name taken, (c) %d\n\n",
                invalid_a_, invalid_b_, busy_b_, invalid_c_);
    std::printf(
        "| figure | n | median | min | p90 | baseline | baseline median | ratio | target |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| (a) UI activation, wall | %zu | %.2f ms | %.2f ms | %.2f ms | /bin/true | "
                "%.2f ms | %.2fx | <= 1.5x |\n",
                at.n, at.median, at.min, at.p90, ab.median, ratio(at, ab));
    std::printf("| (a) UI activation, CPU (user+sys) | %zu | %.2f ms | %.2f ms | %.2f ms | "
                "/bin/true | %.2f ms | %.2fx | <= 1.5x |\n",
                acpu.n, acpu.median, acpu.min, acpu.p90, abcpu.median, ratio(acpu, abcpu));
    std::printf("| (b) push scan, 5 events, %d devices, wall | %zu | %.2f ms | %.2f ms | %.2f ms | "
                "min_reader | %.2f ms | %.2fx | <= 1.3x |\n",
                o_.devices, bt.n, bt.median, bt.min, bt.p90, bb.median, ratio(bt, bb));
    std::printf("| (b) push scan, CPU (user+sys) | %zu | %.2f ms | %.2f ms | %.2f ms | "
                "min_reader | %.2f ms | %.2fx | (cross-check) |\n",
                bcpu.n, bcpu.median, bcpu.min, bcpu.p90, bbcpu.median, ratio(bcpu, bbcpu));
    std::printf("| (c) report to launcher exit | %zu | %.2f ms | %.2f ms | %.2f ms | "
                "whole launcher run | %.2f ms | - | < 50 ms |\n",
                ct.n, ct.median, ct.min, ct.p90, cl.median);
    std::printf("| (d) peak RSS of (b) | %zu | %.2f MiB | %.2f MiB | %.2f MiB | min_reader | "
                "%.2f MiB | %.2fx | < 8 MiB |\n",
                dt.n, dt.median, dt.min, dt.p90, db.median, ratio(dt, db));

    // One row for the README's table of machine states.
    std::printf("\nREADME row:\n| %s | %.2fx (%.1f / %.1f ms) | %.2fx (%.1f / %.1f ms) | "
                "%.2fx (%.1f / %.1f ms) | %.2fx | %.1f ms | %.2f MiB |\n",
                machine_state.c_str(), ratio(at, ab), at.median, ab.median, ratio(acpu, abcpu),
                acpu.median, abcpu.median, ratio(bt, bb), bt.median, bb.median,
                ratio(bcpu, bbcpu), ct.median, dt.max);

    const bool enough = at.n > 0 && bt.n > 0 && ct.n > 0;
    const bool met = enough && ratio(at, ab) <= 1.5 && ratio(acpu, abcpu) <= 1.5 &&
                     ratio(bt, bb) <= 1.3 && ct.median < 50.0 && dt.max < 8.0;
    std::printf("\ntargets (a: ratios of medians, wall and CPU; b: ratio of wall medians; "
                "c: median; d: largest run): %s\n",
                !enough ? "NOT MEASURED" : met ? "met" : "MISSED");
    return enough ? 0 : 1;
  }

 private:
  Options o_;
  std::string scratch_, bundle_, launcher_, runtime_, process_info_, wanted_device_, database_;

  pid_t sleeper_ = -1;
  std::set<pid_t> keep_;
  std::vector<Sample> a_launcher_, a_true_, b_launcher_, b_reader_;
  std::vector<double> c_report_to_exit_ms_, c_launcher_ms_;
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
  Bench bench(options);
  int rc = 1;
  try {
    bench.SetUp();
    std::fprintf(stderr, "whole_run_bench: (a) activation...\n");
    bench.Activation();
    std::fprintf(stderr, "whole_run_bench: (b) push scan...\n");
    bench.PushScan();
    std::fprintf(stderr, "whole_run_bench: (c) report to exit...\n");
    bench.ReportToExit();
    rc = bench.Report(MachineState(load));
    std::printf("load average: %.2f before, %.2f after the whole runs\n", load, LoadAverage());
  } catch (const std::exception& e) {
    std::cerr << "whole_run_bench: " << e.what() << "\n";
  }
  bench.TearDown();
  return g_stop ? 130 : rc;
}
