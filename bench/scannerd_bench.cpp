// The scanner service against the baselines it must meet, side by side in one run, on the tests'
// own SANE backend in private namespaces (tests/scannerd/scannerd_world.h):
//
//   - a large scan through the service against Debian's saned on the same backend and port,
//     interleaved run by run (scanimage's wall time, image bytes per second; median of N);
//   - press to signal: from the button file's creation to the Pressed signal's arrival at a bus
//     client, while no program holds the scanner and while one holds it between scans;
//   - the service's CPU while it only polls, against Debian's scanbd polling the same backend at
//     the same interval (tests/scanbd_world.h);
//   - the service's resident memory against a bare program that loads and opens the same
//     backends.
//
// Prints the figures with their targets; exits 0 when every target held, 1 when one did not or
// could not be measured. Needs root (namespaces, scanbd).
//
//   scannerd_bench [--runs N] [--presses N] [--idle-seconds S] [--megabytes M] [--poll-ms N]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/scanbd_world.h"
#include "tests/scannerd/scannerd_world.h"
#include "tests/test_support.h"

namespace psl {
namespace {

void Sleep(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Max(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

// Nanoseconds on a CPU, summed over the process's threads (scanbd polls on a thread of its
// own): the scheduler's own count, finer than the clock ticks of /proc/PID/stat.
int64_t CpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return -1;
  int64_t total = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    total += std::atoll(test::ReadFile(tasks + "/" + entry->d_name + "/schedstat").c_str());
  }
  closedir(dir);
  return total;
}

// CPU milliseconds per second of wall time over `seconds`.
double CpuOver(pid_t pid, int seconds) {
  const int64_t before = CpuNs(pid);
  const auto started = std::chrono::steady_clock::now();
  Sleep(seconds * 1000L);
  const int64_t after = CpuNs(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (before < 0 || after < 0) return -1;
  return static_cast<double>(after - before) / 1e6 / wall;
}

long RssKib(pid_t pid) {
  std::istringstream in(test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Options {
  int runs = 5, presses = 20, idle_seconds = 20, megabytes = 64, poll_ms = 100;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (arg == "--runs") o->runs = value;
    else if (arg == "--presses") o->presses = value;
    else if (arg == "--idle-seconds") o->idle_seconds = value;
    else if (arg == "--megabytes") o->megabytes = value;
    else if (arg == "--poll-ms") o->poll_ms = value;
    else return false;
  }
  return (argc % 2) == 1 && o->runs > 0 && o->presses > 0 && o->idle_seconds > 0 &&
         o->megabytes > 0 && o->poll_ms >= 10;
}

int failures = 0;

// One figure against its target; nothing for a figure that could not be measured.
void Row(const char* what, std::optional<double> figure, const char* unit, double target,
         bool at_most) {
  const bool measured = figure.has_value();
  const double value = figure.value_or(0);
  const bool held = measured && (at_most ? value <= target : value >= target);
  if (!held) ++failures;
  printf("  %-58s %10.2f %-6s target %s %8.2f  %s\n", what, value, unit, at_most ? "<=" : ">=",
         target, !measured ? "NOT MEASURED" : held ? "held" : "MISSED");
}

// scanbd polling the tests' backend at `timeout_ms`, in its own world: its CPU per second.
double ScanbdCpu(int timeout_ms, int seconds) {
  test::ScopedTempDir dir("psl-scannerd-bench-scanbd");
  test::ScanbdWorld world(dir.path());
  const std::string laid = world.Lay(PSL_SANE_PSLBTN);
  if (!laid.empty() || !world.Start(timeout_ms)) {
    fprintf(stderr, "scanbd's world did not start: %s\n", laid.c_str());
    return -1;
  }
  const pid_t scanbd = world.ScanbdPid();
  Sleep(1000);
  const double cpu = scanbd > 0 ? CpuOver(scanbd, seconds) : -1;
  world.End();
  return cpu;
}

// One scanimage of the whole image to /dev/null through whoever serves port 6566: seconds.
double ScanSeconds(const test::ScannerdWorld& world) {
  const auto started = std::chrono::steady_clock::now();
  const test::RunResult run = test::RunProgram(
      {"/usr/bin/scanimage", "-d", std::string("net:localhost:") + test::ScannerdWorld::kDevice,
       "--format=pnm"},
      world.ClientEnv(true), 120000, "/dev/null", world.root() + "/scan.err");
  if (run.status != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

int Run(const Options& o) {
  printf("-- scanbd at timeout = %d ms, %d s with no press\n", o.poll_ms, o.idle_seconds);
  fflush(stdout);
  const double scanbd_cpu = ScanbdCpu(o.poll_ms, o.idle_seconds);

  test::ScannerdWorld world;
  const std::string laid = world.Lay();
  if (!laid.empty()) {
    fprintf(stderr, "scannerd_bench: %s\n", laid.c_str());
    return 2;
  }
  const long width = 8192, lines = static_cast<long>(o.megabytes) * 128;
  const double bytes = static_cast<double>(width) * static_cast<double>(lines);
  world.SetImage(width, lines);
  const std::string library = std::string(PSL_SANE_PSLBTN).substr(0, std::string(PSL_SANE_PSLBTN).rfind('/'));

  // Throughput, interleaved: the service, then saned, run after run.
  std::vector<double> ours, saned;
  printf("-- a %d MiB scan (%ld x %ld grey), %d runs each, interleaved\n", o.megabytes, width, lines, o.runs);
  fflush(stdout);
  for (int run = 0; run < o.runs; ++run) {
    if (!world.StartService(o.poll_ms)) {
      fprintf(stderr, "the service did not start: %s\n", world.ServiceLog().c_str());
      return 2;
    }
    const double s = ScanSeconds(world);
    if (s > 0) ours.push_back(bytes / s / 1e6);
    world.StopService();
    const pid_t daemon = test::StartProgram(
        {"/usr/sbin/saned", "-l", "-e", "-b", "127.0.0.1", "-p", "6566", "-d", "0"},
        {"SANE_CONFIG_DIR=" + world.root() + "/svc", "LD_LIBRARY_PATH=" + library},
        world.root() + "/saned.log", world.root() + "/saned.log");
    test::WaitUntil([] { return test::RawClient().connected(); }, 5000);
    const double t = ScanSeconds(world);
    if (t > 0) saned.push_back(bytes / t / 1e6);
    test::EndChild(daemon);
    Sleep(200);  // saned's connection children end with their clients
  }
  world.SetImage(32, 24);

  // Press to signal, and the polling service's CPU and memory.
  if (!world.StartService(o.poll_ms)) return 2;
  std::vector<double> idle_ms, held_ms;
  unsigned seed = 12345;
  for (int mode = 0; mode < 2; ++mode) {
    std::unique_ptr<test::RawClient> holder;
    int32_t handle = -1;
    if (mode == 1) {
      holder = std::make_unique<test::RawClient>();
      if (holder->Init() != 0 || holder->Open(test::ScannerdWorld::kDevice, &handle) != 0) return 2;
    }
    for (int i = 0; i < o.presses; ++i) {
      seed = seed * 1103515245u + 12345u;
      Sleep(2 * o.poll_ms + static_cast<long>((seed >> 16) % static_cast<unsigned>(o.poll_ms)));
      const int64_t pressed = test::MonotonicNs();
      world.Hold("scan");
      const auto press = world.NextPress(2000);
      world.Let("scan");
      if (press) (mode ? held_ms : idle_ms).push_back(static_cast<double>(press->received_ns - pressed) / 1e6);
    }
  }
  Sleep(500);
  const double ours_cpu = CpuOver(world.service(), o.idle_seconds);
  const long ours_rss = RssKib(world.service());
  world.StopService();

  const std::string ready = world.root() + "/bare.out";
  const pid_t bare = test::StartProgram({PSL_SANE_OPEN_MIN},
                                        {"SANE_CONFIG_DIR=" + world.root() + "/svc",
                                         "LD_LIBRARY_PATH=" + library},
                                        ready, world.root() + "/bare.err");
  test::WaitUntil([&] { return test::ReadFile(ready).find("ready 1") != std::string::npos; }, 5000);
  const long bare_rss = RssKib(bare);
  test::EndChild(bare);

  printf("\n  %-58s %10s %-6s\n", "figure", "value", "unit");
  printf("  %-58s %10.1f MB/s   (runs: %zu)\n", "throughput through the service, median", Median(ours), ours.size());
  printf("  %-58s %10.1f MB/s   (runs: %zu)\n", "throughput through Debian's saned, median", Median(saned), saned.size());
  const auto when = [](bool measured, double value) {
    return measured ? std::optional<double>(value) : std::nullopt;
  };
  Row("throughput, service / saned (medians)",
      when(!saned.empty() && !ours.empty(), Median(ours) / Median(saned)), "x", 1.0, false);
  const double latency_target = o.poll_ms / 2.0 + 10;
  printf("  %-58s %10.1f ms     (max %.1f, presses %zu)\n", "press to signal, no program, median", Median(idle_ms), Max(idle_ms), idle_ms.size());
  printf("  %-58s %10.1f ms     (max %.1f, presses %zu)\n", "press to signal, a program holds it, median", Median(held_ms), Max(held_ms), held_ms.size());
  // A press that never arrived leaves the figure unmeasured, not better.
  Row("press to signal, no program, median",
      when(static_cast<int>(idle_ms.size()) == o.presses, Median(idle_ms)), "ms", latency_target, true);
  Row("press to signal, a program holds it, median",
      when(static_cast<int>(held_ms.size()) == o.presses, Median(held_ms)), "ms", latency_target, true);
  printf("  %-58s %10.3f ms/s\n", "scanbd's CPU while polling", scanbd_cpu);
  printf("  %-58s %10.3f ms/s\n", "the service's CPU while polling", ours_cpu);
  Row("CPU while polling, service / scanbd", when(scanbd_cpu > 0 && ours_cpu >= 0, ours_cpu / scanbd_cpu), "x", 1.0, true);
  printf("  %-58s %10ld KiB\n", "resident memory of the service", ours_rss);
  printf("  %-58s %10ld KiB\n", "resident memory of a bare program with the same backends", bare_rss);
  Row("resident memory, service - bare program", when(ours_rss > 0 && bare_rss > 0, (ours_rss - bare_rss) / 1024.0), "MiB", 8, true);
  return failures ? 1 : 0;
}

}  // namespace
}  // namespace psl

int main(int argc, char** argv) {
  psl::Options options;
  if (!psl::Parse(argc, argv, &options)) {
    fprintf(stderr, "usage: scannerd_bench [--runs N] [--presses N] [--idle-seconds S] [--megabytes M] [--poll-ms N]\n");
    return 2;
  }
  if (geteuid() != 0) {
    fprintf(stderr, "scannerd_bench: needs root (namespaces, scanbd)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return psl::Run(options);
}
