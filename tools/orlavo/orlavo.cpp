// A stand-in for the scanning application, for the demo and the tests. It prints the arguments
// it was given, one a line, reports its process id in the slot of its mode of the process-info
// file while it runs, and ends on SIGTERM or SIGINT, or after ORLAVO_TIMEOUT seconds.
//
// Knobs for tests, all from the environment:
//   ORLAVO_TIMEOUT=SECONDS   end by itself after that long (default: run until signalled)
//   ORLAVO_REPORT=FILE       write what it was given (arguments, folder, descriptors) to FILE
//   ORLAVO_REPORT_DELAY_MS=N report the process id only after N milliseconds
//   ORLAVO_SILENT=1          never report a process id (a start that does not come up)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "instance/process_info.h"
#include "instance/instance_slot.h"
#include "scanning_app/arguments.h"
#include "tools/orlavo/window.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' ? value : fallback;
}

// What a test needs to see of the start: arguments, working folder, standard input, signal
// dispositions and every open descriptor.
void WriteReport(const char* path, int argc, char** argv) {
  // Listed before the report itself is opened, which takes a descriptor of its own.
  std::vector<int> open_fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) open_fds.push_back(fd);
  }
  std::ofstream out(path, std::ios::trunc);
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << '\n';
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) out << "cwd " << cwd << '\n';
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  if (n > 0) out << "stdin " << std::string(target, static_cast<std::size_t>(n)) << '\n';
  if (const char* marker = std::getenv("ORLAVO_ENV_MARKER")) out << "env " << marker << '\n';
  out << "ppid " << ::getppid() << '\n';
  // Ignored and blocked signals as the kernel shows them (hexadecimal masks).
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const std::string mask = line.substr(line.find_last_of(" \t") + 1);
    if (line.rfind("SigIgn:", 0) == 0) out << "sigign " << mask << '\n';
    if (line.rfind("SigBlk:", 0) == 0) out << "sigblk " << mask << '\n';
  }
  for (const int fd : open_fds) out << "fd " << fd << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::cout << argv[i] << '\n';
  std::cout.flush();
  if (const char* report = std::getenv("ORLAVO_REPORT")) WriteReport(report, argc, argv);

  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  const psl::Mode mode = psl::ModeOfArguments({argv + 1, argv + argc});
  const bool silent = EnvNumber("ORLAVO_SILENT", 0) != 0;
  const long timeout_ms = EnvNumber("ORLAVO_TIMEOUT", -1) * 1000;
  const long report_delay_ms = EnvNumber("ORLAVO_REPORT_DELAY_MS", 0);
  const std::string info_path = silent ? std::string() : psl::ProcessInfoPathOfThisBundle();
  // A window for the desktop to bring to the front, when there is a display; never required.
  std::unique_ptr<orlavo::DemoWindow> window;
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    window = orlavo::DemoWindow::Open(mode == psl::Mode::kUI ? "Orlavo \u2014 UI mode"
                                                             : "Orlavo \u2014 push-scan");
  }

  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  };
  bool reported = false;
  while (!g_stop && (timeout_ms < 0 || elapsed_ms() < timeout_ms)) {
    if (!reported && !info_path.empty() && elapsed_ms() >= report_delay_ms) {
      psl::SetInstanceSlot(info_path, mode, static_cast<std::int32_t>(::getpid()), false);
      reported = true;
    }
    if (window) window->Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reported) psl::SetInstanceSlot(info_path, mode, 0, true);
  return 0;
}
