// pushscan-scannerd: the scanner service. main only reads the options and runs the service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scannerd/sane_config.h"
#include "scannerd/service.h"

namespace {

void Usage(FILE* to) {
  fprintf(to,
          "usage: pushscan-scannerd [--foreground] [--sane-config DIR] [--port N] [--poll-ms N]\n"
          "       pushscan-scannerd --make-sane-config [--sane-config DIR]\n"
          "Serves the local scanners over SANE's network protocol on loopback and sends their\n"
          "button presses on the system bus (org.pushscan.Scanners).\n");
}

bool Number(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (!*text || *end || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  psl::scannerd::ServiceOptions options;
  bool make_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--foreground") {
      // The service never forks: systemd runs it as it is. The option is there for the
      // administrator's habit and the tests' clarity.
    } else if (arg == "--make-sane-config") {
      // Run by root before the service starts as its own user, which may not write /etc.
      make_only = true;
    } else if (arg == "--sane-config" && next) {
      options.sane_config = next;
      ++i;
    } else if (arg == "--port" && next && Number(next, 1, 65535, &options.port)) {
      ++i;
    } else if (arg == "--poll-ms" && next && Number(next, 10, 60000, &options.poll_ms)) {
      ++i;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "pushscan-scannerd: unknown or incomplete option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (make_only) {
    const std::string made =
        psl::scannerd::EnsureSaneConfig(options.sane_config, options.system_sane_config);
    if (!made.empty()) fprintf(stderr, "pushscan-scannerd: %s\n", made.c_str());
    return made.empty() ? 0 : 1;
  }
  return psl::scannerd::RunService(options);
}
