// What scanbd's poll interval costs and buys, on Debian's real scanbd in the tests' world
// (tests/scanbd/scanbd-world.sh: scanbd, scanbm and a private system bus in private mount, PID
// and network namespaces, the tests' SANE backend as the scanner, the package's action script
// hooked as doc/setup.md says). Per `timeout`:
//
//   - the time from a button's release (the moment the button file is removed) to the launcher's
//     start, over N presses: the next poll, the fire, and the script up to the launcher (session
//     look-up, event file, the explain tool). A stand-in sits at the launcher's place in a copy of
//     the bundle and writes down, as its first act, when it started (CLOCK_REALTIME);
//   - scanbd's CPU time (user + system, /proc/PID/stat) per second of wall time while it only
//     polls, over a fixed window with no press.
//
// Figures only, no targets. Needs root (scanbd must run as root for its scripts to run, and the
// press reaches a throw-away user).
//
//   scanbd_poll_bench [--presses N] [--idle-seconds S]
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/scanbd_world.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::RunProgram;

void Sleep(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double RealtimeSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// utime + stime of a process, in clock ticks; -1 when it is gone. The command name may hold
// blanks, so the fields are counted from its closing parenthesis.
long CpuTicks(pid_t pid) {
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int number = 3; number <= 15 && in >> field; ++number) {
    if (number == 14) utime = std::atol(field.c_str());
    if (number == 15) stime = std::atol(field.c_str());
  }
  return in ? utime + stime : -1;
}

struct Figures {
  std::vector<double> to_script_ms, latency_ms;
  int missed = 0;
  double cpu_ms_per_s = -1;
  std::string failed;
};

// One world at one poll interval, from laying its files to ending its processes.
class World {
 public:
  World(const std::string& root, const test::ThrowawayUser& user, int timeout_ms)
      : root_(root), world_(root), user_(user), timeout_ms_(timeout_ms) {}

  std::string Start() {
    out_ = root_ + "/out";
    test::MakeFolders(out_);
    if (::chown(out_.c_str(), user_.uid(), user_.gid()) != 0) return "chown";
    const std::string laid = world_.Lay(PSL_SANE_PSLBTN);
    if (!laid.empty()) return laid;
    // The press program behind a step that writes down when scanbd ran it, which splits the
    // figure into scanbd's part (poll, fire) and the program's.
    script_stamps_ = world_.world() + "/script-started";
    const std::string script = world_.world() + "/lib/pushscan/pushscan-press";
    if (::rename(script.c_str(), (script + ".real").c_str()) != 0) return "no press program";
    test::WriteFile(script, "#!/bin/bash\nprintf '%s\\n' \"$EPOCHREALTIME\" >>'" + script_stamps_ +
                                "'\nexec /usr/lib/pushscan/pushscan-press.real \"$@\"\n");
    ::chmod(script.c_str(), 0755);

    // The launcher's bundle, with the stand-in at the launcher's place: the explain tool the
    // script runs reads the real bundle, so the script does all it does for a real press.
    const std::string bundle = root_ + "/Launcher.app";
    if (!test::CopyBundle(PSL_BUNDLE_DIR, bundle)) return "could not copy the bundle";
    stamps_ = out_ + "/started";
    const std::string launcher = bundle + "/Contents/MacOS/Launcher";
    ::unlink(launcher.c_str());
    test::WriteFile(launcher, "#!/bin/bash\nprintf '%s\\n' \"$EPOCHREALTIME\" >>'" + stamps_ + "'\n");
    ::chmod(launcher.c_str(), 0755);
    const std::string settings = world_.world() + "/etc/pushscan/scanbd.conf";
    // No window: the press needs no session (display=none), the rest is as for a desktop.
    test::WriteFile(settings, "user=" + user_.name() + "\nruntime_dir=" + out_ +
                                  "\ndisplay=none\nxauthority=none\nlauncher=" + launcher +
                                  "\npushscan_event=" PSL_PUSHSCAN_EVENT
                                  "\nsession_tool=" PSL_PUSHSCAN_SESSION "\nexplain=" PSL_EXPLAIN
                                  "\ndevice=pslbtn:libusb:*|KV-200\naction=scan|0\n");
    ::chmod(settings.c_str(), 0644);
    if (!world_.Start(timeout_ms_)) {
      return "scanbd did not poll within 15 s: " + world_.ScanbdLog();
    }
    scanbd_ = world_.ScanbdPid();
    if (scanbd_ <= 0) return "scanbd's process was not found";
    return {};
  }

  // scanbd's CPU time per second of wall time over `seconds` with no press.
  double IdleCpu(int seconds) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long before = CpuTicks(scanbd_);
    const auto started = std::chrono::steady_clock::now();
    Sleep(seconds * 1000L);
    const long after = CpuTicks(scanbd_);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (before < 0 || after < 0 || hz <= 0) return -1;
    return static_cast<double>(after - before) * 1000.0 / static_cast<double>(hz) / wall;
  }

  // One press held for two polls; the times from its release to the script's start and to the
  // launcher's, or false when the launcher did not start within 30 s.
  bool Press(double* to_script_ms, double* to_launcher_ms) {
    const int stamps = Count(test::ReadFile(stamps_), "\n");
    const int script_stamps = Count(test::ReadFile(script_stamps_), "\n");
    const int scripts = Count(world_.ScanbdLog(), "pushscan-press: scan on ");
    world_.Press("scan", 2L * timeout_ms_ + 50);
    const double released = RealtimeSeconds();
    std::string text;
    const bool started = test::WaitUntil(
        [&] { return Count(text = test::ReadFile(stamps_), "\n") > stamps; }, 30000);
    // The script ends after the launcher; scanbd then reopens the device and ignores presses
    // for three polls after a fire (measured), so the next press waits for both.
    test::WaitUntil(
        [&] { return Count(world_.ScanbdLog(), "pushscan-press: scan on ") > scripts; }, 30000);
    Sleep(3L * timeout_ms_ + 300);
    if (!started) return false;
    *to_launcher_ms = (Stamp(text, stamps) - released) * 1000.0;
    *to_script_ms = (Stamp(test::ReadFile(script_stamps_), script_stamps) - released) * 1000.0;
    return true;
  }

  bool ScanbdAlive() const { return world_.WorldLog().find("scanbd ended") == std::string::npos; }

 private:
  // The time on line `index` (from 0) of a file of stamps.
  static double Stamp(const std::string& text, int index) {
    std::istringstream lines(text);
    std::string line;
    for (int i = 0; i <= index && std::getline(lines, line);) ++i;
    return std::atof(line.c_str());
  }

  std::string root_;
  test::ScanbdWorld world_;
  const test::ThrowawayUser& user_;
  int timeout_ms_;
  std::string out_, stamps_, script_stamps_;
  pid_t scanbd_ = -1;
};

// The event files the presses left in the shared /tmp (the stand-in reads none): the user is the
// benchmark's, and a later user with the same id must not find them.
void RemoveEventFilesOf(uid_t uid) {
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) return;
  while (const struct dirent* e = ::readdir(tmp)) {
    const std::string name = e->d_name;
    if (name.rfind("KOLT.", 0) != 0) continue;
    struct stat st {};
    const std::string path = "/tmp/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(tmp);
}

}  // namespace
}  // namespace psl

int main(int argc, char** argv) {
  using namespace psl;
  int presses = 10, idle_seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--presses") == 0) presses = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--idle-seconds") == 0) {
      idle_seconds = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  if (::geteuid() != 0) {
    std::printf("(left out: scanbd runs its scripts only as root, and the press reaches a "
                "throw-away user)\n");
    return 0;
  }
  for (const char* tool : {"/usr/sbin/scanbd", "/usr/sbin/scanbm", "/usr/bin/socat",
                           "/usr/bin/dbus-daemon", "/usr/bin/unshare"}) {
    if (::access(tool, X_OK) != 0) {
      std::printf("(left out: %s is missing; scripts/install-deps.sh scanbd installs it)\n", tool);
      return 0;
    }
  }
  test::ScopedTempDir scratch("psl-scanbd-bench");
  ::chmod(scratch.path().c_str(), 0755);
  auto user = std::make_unique<test::ThrowawayUser>(scratch.path(), "pslbench");
  if (!user->ok()) {
    std::fprintf(stderr, "scanbd_poll_bench: could not make a throw-away user\n");
    return 2;
  }
  // The machine's state labels the figures, with the rule scripts/bench.sh uses.
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  if (load >= 0 && load < 0.5) {
    std::printf("machine idle: load average %.2f\n", load);
  } else {
    std::printf("machine loaded: load average %.2f\n", load);
  }
  std::printf("| timeout | presses | release -> launcher start: median | p90 | min | max | "
              "release -> script start: median | missed | scanbd CPU while polling (ms per s, "
              "over %d s) |\n",
              idle_seconds);
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  int status = 0;
  for (const int timeout : {500, 100, 50}) {
    const std::string root = scratch.path() + "/t" + std::to_string(timeout);
    test::MakeFolders(root);
    ::chmod(root.c_str(), 0755);
    Figures figures;
    {
      World world(root, *user, timeout);
      figures.failed = world.Start();
      if (figures.failed.empty()) {
        Sleep(1000);  // past the start-up, before the window opens
        figures.cpu_ms_per_s = world.IdleCpu(idle_seconds);
        for (int i = 0; i < presses; ++i) {
          double to_script = 0, to_launcher = 0;
          if (world.Press(&to_script, &to_launcher)) {
            figures.to_script_ms.push_back(to_script);
            figures.latency_ms.push_back(to_launcher);
          } else {
            ++figures.missed;
          }
        }
        if (!world.ScanbdAlive()) figures.failed = "scanbd ended during the presses";
      }
    }
    user->EndProcesses();
    RemoveEventFilesOf(user->uid());
    if (!figures.failed.empty()) {
      std::printf("| %d ms | - | - | - | - | - | - | - | - |\n", timeout);
      std::fprintf(stderr, "scanbd_poll_bench: timeout %d: %s\n", timeout, figures.failed.c_str());
      status = 1;
      continue;
    }
    const auto& v = figures.latency_ms;
    std::printf("| %d ms | %d | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %d | %.1f |\n",
                timeout, presses, Percentile(v, 0.5), Percentile(v, 0.9),
                v.empty() ? 0 : *std::min_element(v.begin(), v.end()),
                v.empty() ? 0 : *std::max_element(v.begin(), v.end()),
                Percentile(figures.to_script_ms, 0.5), figures.missed, figures.cpu_ms_per_s);
    std::fflush(stdout);
  }
  return status;
}
