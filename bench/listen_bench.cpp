// What the listener costs and what a press through it takes:
//
//   - its own share: a `trigger` received (a bus monitor beside the listener is handed it at the
//     same time; also from the moment before the stand-in for scanbd sent it) to the launcher's
//     start (a stand-in at the launcher's place stamps its first act), over M presses on a
//     private bus where the sender owns scanbd's name as the listener's scanbd_user;
//     the listener's resident memory after them, and its CPU while it waits;
//   - a button's release (the button file removed) to the launcher's start through Debian's real
//     scanbd (stock scanbd.conf, its timeout set to 500, 100, 50 ms) and the listener, run as a
//     throw-away user, over N presses per timeout (tests/listen_world.h).
//
// Targets: the share's median at most 3 ms; the resident set at most 4 MiB; release to launcher
// at most timeout/2 + 15 ms (median). Exit status 0 when every one held, 1 when one was missed or
// not measured. Needs root (namespaces, users).
//
//   listen_bench [--signals M] [--presses N]
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listen/press_gate.h"
#include "tests/listen_world.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ReadFile;
using test::RunProgram;
using test::WriteFile;

void Sleep(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::int64_t MonotonicNs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One column of a stamps file: the first (CLOCK_MONOTONIC) or, with `real`, the second.
std::vector<std::int64_t> Stamps(const std::string& file, bool real = false) {
  std::vector<std::int64_t> out;
  std::istringstream in(ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long long mono = 0, realtime = 0;
    if (!(fields >> mono)) continue;
    fields >> realtime;
    out.push_back(real ? realtime : mono);
  }
  return out;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

long StatusKiB(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// User and system time of a process, in ms.
double CpuMs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A stamping launcher in `folder`, its stamps file made and open to all.
std::string LayStampLauncher(const std::string& folder) {
  const std::string launcher = folder + "/launcher";
  RunProgram({"/bin/cp", PSL_STAMP_LAUNCHER, launcher}, {}, 10000);
  WriteFile(launcher + ".stamps", "");
  ::chmod(launcher.c_str(), 0755);
  ::chmod((launcher + ".stamps").c_str(), 0666);
  return launcher;
}

double RealtimeSeconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The times (CLOCK_REALTIME seconds) at which a bus monitor saw scanbd's triggers.
std::vector<double> TriggerTimes(const std::string& monitor_log) {
  std::vector<double> out;
  const std::string text = ReadFile(monitor_log);
  for (std::size_t at = 0; (at = text.find("signal time=", at)) != std::string::npos; ++at) {
    if (text.find("member=trigger", at) > text.find('\n', at)) continue;
    out.push_back(std::strtod(text.c_str() + at + 12, nullptr));
  }
  return out;
}

// The machine's floor for the same start: fork and exec of the stamping launcher from a plain
// process, `runs` times, from just before the fork to its first act.
std::vector<double> StartFloor(const std::string& scratch, int runs) {
  const std::string launcher = LayStampLauncher(scratch + "/floor");
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const std::size_t before = Stamps(launcher + ".stamps").size();
    const std::int64_t t0 = MonotonicNs();
    const pid_t pid = test::StartProgram({launcher}, {});
    test::AwaitProgram(pid, 5000);
    const std::vector<std::int64_t> stamps = Stamps(launcher + ".stamps");
    if (stamps.size() > before) out.push_back(static_cast<double>(stamps[before] - t0) / 1e6);
    Sleep(30);
  }
  return out;
}

struct Share {
  std::vector<double> ms;          // sent -> launcher start
  std::vector<double> received_ms;  // received (by a bus monitor beside it) -> launcher start
  long rss_kib = -1;
  double idle_cpu_ms = -1;
  std::string failed;
};

// The listener's own share on a private bus of the bench's own.
Share MeasureShare(const std::string& scratch, int signals) {
  Share share;
  const std::string bus_conf = scratch + "/bus.conf", address = "unix:abstract=psl-listen-bench-" +
                                                               std::to_string(::getpid());
  WriteFile(bus_conf, "<busconfig><type>system</type><listen>" + address +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                          "<allow send_type=\"signal\"/><allow receive_sender=\"*\"/></policy>"
                          "</busconfig>\n");
  const std::string launcher = LayStampLauncher(scratch);
  WriteFile(scratch + "/press.conf",
            "scanbd_user=root\nlauncher=" + launcher + "\ndevice=dev-*|KV-200\naction=scan|0\n");
  ::chmod((scratch + "/press.conf").c_str(), 0644);
  const pid_t bus = test::StartProgram({"/usr/bin/dbus-daemon", "--config-file=" + bus_conf,
                                        "--nofork", "--nopidfile"},
                                       {}, "/dev/null", "/dev/null");
  Sleep(300);
  const std::string log = scratch + "/listen.log";
  // A private /tmp (the scratch folder laid back into it) and no logind state: it acts.
  const pid_t listener = test::StartProgram(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind \"$0\" /mnt && mount -t tmpfs tmpfs /tmp && "
       "mount -t tmpfs tmpfs /run/systemd && mkdir -p \"$0\" && mount --move /mnt \"$0\" && "
       "exec \"$1\" --settings \"$0/press.conf\" --scanbd-conf /nonexistent",
       scratch, PSL_LISTEN},
      {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, "", log);
  if (!test::WaitUntil([&] { return ReadFile(log).find("listening") != std::string::npos; },
                       5000)) {
    share.failed = "the listener did not start: " + ReadFile(log);
  } else {
    // While it only waits: no CPU.
    Sleep(500);
    const double before = CpuMs(listener);
    Sleep(5000);
    share.idle_cpu_ms = CpuMs(listener) - before;
    const std::string sent = scratch + "/sent.stamps";
    // A monitor on the same bus is handed each trigger when the listener is: its receipt stands
    // for the listener's own.
    const std::string monitor_log = scratch + "/monitor.log";
    const pid_t monitor = test::StartProgram(
        {"/usr/bin/dbus-monitor", "--address", address, "type='signal',member='trigger'"}, {},
        monitor_log, monitor_log);
    Sleep(500);
    // Each its own scanner, 30 ms apart: every one a press of its own, none queued behind another.
    RunProgram({PSL_TRIGGER_SENDER, "--own", "--device", "dev-{n}", "--count",
                std::to_string(signals), "--interval-us", "30000", "--stamps", sent, "--hold-ms",
                "200"},
               {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, 120000);
    test::WaitUntil([&] { return Stamps(launcher + ".stamps").size() >= static_cast<std::size_t>(signals); },
                    10000);
    Sleep(300);
    const std::vector<std::int64_t> from = Stamps(sent), to = Stamps(launcher + ".stamps");
    if (from.size() != to.size() || from.empty()) {
      share.failed = std::to_string(from.size()) + " sent, " + std::to_string(to.size()) +
                     " launchers started";
    }
    for (std::size_t i = 0; i < std::min(from.size(), to.size()); ++i) {
      share.ms.push_back(static_cast<double>(to[i] - from[i]) / 1e6);
    }
    const std::vector<double> seen = TriggerTimes(monitor_log);
    const std::vector<std::int64_t> to_real = Stamps(launcher + ".stamps", true);
    for (std::size_t i = 0; i < std::min(seen.size(), to_real.size()); ++i) {
      share.received_ms.push_back(static_cast<double>(to_real[i]) / 1e6 - seen[i] * 1000.0);
    }
    test::EndChild(monitor);
    share.rss_kib = StatusKiB(listener, "VmRSS");
  }
  test::EndChild(listener);
  test::EndChild(bus);
  return share;
}

struct Through {
  std::vector<double> ms;
  std::vector<double> to_signal_ms;  // release -> the trigger on the bus (scanbd's part)
  int over_one_poll = 0;  // triggers that came more than one timeout after the release
  int missed = 0;
  std::string failed;
};

// Release to the launcher's start through the real scanbd and the listener, at `timeout_ms`.
Through MeasureThrough(const std::string& root, const test::ThrowawayUser& user, int timeout_ms,
                       int presses) {
  Through through;
  test::MakeFolders(root);
  ::chmod(root.c_str(), 0755);
  const std::string bin = root + "/bin";
  test::MakeFolders(bin);
  ::chmod(bin.c_str(), 0755);
  const std::string launcher = LayStampLauncher(bin);
  RunProgram({"/bin/cp", PSL_LISTEN, bin + "/pushscan-listen"}, {}, 10000);
  std::string conf = ReadFile("/etc/scanbd/scanbd.conf");
  const std::size_t at = conf.find("timeout = 500");
  if (at == std::string::npos) {
    through.failed = "Debian's stock scanbd.conf (timeout = 500) is not there";
    return through;
  }
  conf.replace(at, 13, "timeout = " + std::to_string(timeout_ms));
  test::ListenWorld world(root);
  const std::string laid =
      world.Lay(PSL_SANE_PSLBTN, "device=pslbtn:libusb:*|KV-200\naction=scan|0\nlauncher=" +
                                     launcher + "\n",
                timeout_ms == 500 ? "" : conf);
  if (!laid.empty() || !world.Start()) {
    through.failed = laid.empty() ? "the world did not start: " + world.Diagnose() : laid;
    return through;
  }
  const std::string uid = std::to_string(user.uid());
  world.In("mkdir -m 0700 /run/user/" + uid + " && chown " + uid + " /run/user/" + uid);
  const std::string log = root + "/listen.log";
  world.StartAs(user.uid(), user.gid(), {bin + "/pushscan-listen"},
                {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=/run/user/" + uid}, log);
  if (!test::WaitUntil([&] { return ReadFile(log).find("scanbd is :") != std::string::npos; },
                       10000)) {
    through.failed = "the listener did not start: " + ReadFile(log);
    return through;
  }
  // A bus monitor in the world, as root, tells when scanbd's trigger was on the bus.
  const std::string monitor = root + "/monitor.log";
  world.StartAs(0, 0, {"/usr/bin/dbus-monitor", "--system", "type='signal',member='trigger'"},
                {"PATH=/usr/bin:/bin"}, monitor);
  Sleep(1000);
  for (int i = 0; i < presses; ++i) {
    const std::size_t before = Stamps(launcher + ".stamps").size();
    const std::size_t signals_before = TriggerTimes(monitor).size();
    // At a random point of scanbd's whole cycle, as a person's press meets it. scanbd polls
    // every timeout, but its bus thread holds the connection for a timeout every other timeout
    // (dbus_connection_read_write_dispatch with the timeout, then a sleep of it), and a trigger
    // found while it holds it waits for its end; after a fire both run in step from that fire.
    // A random point of one poll period only, behind the fixed waits here, would meet the bus
    // thread at a share of held turns that those waits decide; one of two periods meets both.
    Sleep(std::rand() % (2 * timeout_ms));
    const std::string file = world.ButtonFile("scan");
    WriteFile(file, "");
    Sleep(2L * timeout_ms + 50);
    const std::int64_t released = MonotonicNs();
    const double released_realtime = RealtimeSeconds();
    ::unlink(file.c_str());
    if (!test::WaitUntil([&] { return Stamps(launcher + ".stamps").size() > before; },
                         3L * timeout_ms + 2000)) {
      ++through.missed;
    } else {
      through.ms.push_back(static_cast<double>(Stamps(launcher + ".stamps")[before] - released) /
                           1e6);
      test::WaitUntil([&] { return TriggerTimes(monitor).size() > signals_before; }, 1000);
      const std::vector<double> seen = TriggerTimes(monitor);
      if (seen.size() > signals_before) {
        through.to_signal_ms.push_back((seen[signals_before] - released_realtime) * 1000.0);
        if (through.to_signal_ms.back() > timeout_ms) ++through.over_one_poll;
      }
    }
    // scanbd takes no press for 3 x timeout after a fire; the listener counts a repeat within
    // its held window as the same press.
    Sleep(listen::HeldWindowNs(timeout_ms) / 1000000 + 300);
  }
  return through;
}

}  // namespace
}  // namespace psl

int main(int argc, char** argv) {
  using namespace psl;
  int signals = 200, presses = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--signals") signals = std::atoi(argv[i + 1]);
    if (arg == "--presses") presses = std::atoi(argv[i + 1]);
  }
  if (::geteuid() != 0) {
    std::printf("(left out: the listener's worlds need root)\n");
    return 1;
  }
  std::srand(static_cast<unsigned>(::getpid()));
  test::ScopedTempDir scratch("psl-listen-bench");
  ::chmod(scratch.path().c_str(), 0755);
  bool held = true;

  const std::string share_dir = scratch.path() + "/share";
  test::MakeFolders(share_dir);
  ::chmod(share_dir.c_str(), 0755);
  const Share share = MeasureShare(share_dir, signals);
  test::MakeFolders(share_dir + "/floor");
  ::chmod((share_dir + "/floor").c_str(), 0755);
  const std::vector<double> floor = StartFloor(share_dir, signals);
  std::printf("| listener | presses | signal received -> launcher start: median | p90 | max | "
              "signal sent -> launcher start: median | resident after | CPU while waiting 5 s | "
              "floor: fork to the same launcher's start from a plain process, median (p90) |\n"
              "|---|---|---|---|---|---|---|---|---|\n");
  if (!share.failed.empty()) {
    std::fprintf(stderr, "listen_bench: %s\n", share.failed.c_str());
    held = false;
  }
  const double share_median = Percentile(share.received_ms, 0.5);
  std::printf(
      "| own share | %zu | %.2f ms %s | %.2f ms | %.2f ms | %.2f ms | %ld KiB %s | %.0f ms | "
      "%.2f ms (%.2f ms) |\n",
      share.received_ms.size(), share_median,
      share_median <= 3.0 ? "(<= 3: held)" : "(> 3: MISSED)", Percentile(share.received_ms, 0.9),
      Percentile(share.received_ms, 1.0), Percentile(share.ms, 0.5), share.rss_kib,
      share.rss_kib > 0 && share.rss_kib <= 4096 ? "(<= 4 MiB: held)" : "(MISSED)",
      share.idle_cpu_ms, Percentile(floor, 0.5), Percentile(floor, 0.9));
  held = held && !share.received_ms.empty() && share_median <= 3.0 && share.rss_kib > 0 &&
         share.rss_kib <= 4096;

  test::ThrowawayUser user(scratch.path(), "psllbn");
  if (!user.ok()) {
    std::fprintf(stderr, "listen_bench: no throw-away user\n");
    return 1;
  }
  std::printf("\n| timeout | presses | release -> launcher start through the listener: median | "
              "p90 | min | max | release -> trigger on the bus: median | of those, over one "
              "timeout | missed | target (timeout/2 + 15 ms) |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const int timeout : {500, 100, 50}) {
    const Through through = MeasureThrough(
        scratch.path() + "/t" + std::to_string(timeout), user, timeout, presses);
    if (!through.failed.empty()) {
      std::fprintf(stderr, "listen_bench: timeout %d: %s\n", timeout, through.failed.c_str());
      std::printf("| %d ms | - | - | - | - | - | - | - | - | not measured |\n", timeout);
      held = false;
      continue;
    }
    const double median = Percentile(through.ms, 0.5), target = timeout / 2.0 + 15;
    const bool ok = !through.ms.empty() && median <= target;
    held = held && ok;
    std::printf(
        "| %d ms | %zu | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %d of %zu | %d | "
        "%.0f ms: %s |\n",
        timeout, through.ms.size(), median, Percentile(through.ms, 0.9),
        Percentile(through.ms, 0.0), Percentile(through.ms, 1.0),
        Percentile(through.to_signal_ms, 0.5), through.over_one_poll,
        through.to_signal_ms.size(), through.missed, target, ok ? "held" : "MISSED");
    user.EndProcesses();
  }
  return held ? 0 : 1;
}
