// The machine's host for the set-up: each question is a child with a deadline, so that a hung
// service manager or backend cannot hold the set-up.
#include <sane/sane.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/bounded_child.h"
#include "setup/host.h"

namespace psl::setup {
namespace {

constexpr std::int64_t kSecond = 1000000000;

BoundedChildRun Ask(const std::vector<std::string>& argv, std::int64_t seconds) {
  ChildSetup setup;
  setup.output = ChildSetup::Output::kStandardOutput;
  setup.input_from_null = true;
  setup.errors_to_null = true;
  setup.dies_with_parent = true;
  setup.max_output = 64 * 1024;
  return RunProgram(argv, std::nullopt, setup, SteadyNanoseconds() + seconds * kSecond);
}

std::string Ended(const BoundedChildRun& run, const std::string& what) {
  switch (run.end) {
    case BoundedChildRun::End::kExited:
      return run.status == 0 ? "" : what + " ended with status " + std::to_string(run.status);
    case BoundedChildRun::End::kDeadline:
      return what + " did not end in time";
    case BoundedChildRun::End::kSignaled:
      return what + " was killed";
    case BoundedChildRun::End::kNotStarted:
      break;
  }
  return what + " could not be started";
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string EncodeScanners(const std::vector<SaneScanner>& scanners) {
  std::string out;
  for (const SaneScanner& s : scanners) {
    for (const std::string* field : {&s.name, &s.vendor, &s.model, &s.type}) {
      out += *field;
      out += '\0';
    }
  }
  return out;
}

std::vector<SaneScanner> DecodeScanners(const std::string& bytes) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) break;
    fields.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  std::vector<SaneScanner> scanners;
  for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
    scanners.push_back({fields[i], fields[i + 1], fields[i + 2], fields[i + 3]});
  }
  return scanners;
}

UnitState MachineHost::Unit(const std::string& unit) {
  UnitState state;
  // Exit statuses, not the words: is-enabled is 0 for enabled (also static or an alias), and
  // is-active 0 for active.
  state.enabled = Ask({systemctl_, "is-enabled", "--quiet", unit}, 20).status == 0;
  state.active = Ask({systemctl_, "is-active", "--quiet", unit}, 20).status == 0;
  if (state.active) {
    const BoundedChildRun since =
        Ask({systemctl_, "show", "--property=ActiveEnterTimestamp", "--value", "--timestamp=unix",
             unit},
            20);
    const std::string value = Trimmed(since.output);
    if (since.status == 0 && value.size() > 1 && value[0] == '@') {
      state.active_since_us = std::strtoll(value.c_str() + 1, nullptr, 10) * 1000000;
    }
  }
  return state;
}

std::string MachineHost::Systemctl(const std::string& verb, const std::string& unit) {
  return Ended(Ask({systemctl_, verb, "--quiet", unit}, 120), "systemctl " + verb + " " + unit);
}

std::optional<std::vector<SaneScanner>> MachineHost::ListScanners(
    const std::string& sane_config_dir, std::string* why) {
  // libsane reads SANE_CONFIG_DIR once, at sane_init, and keeps backends loaded: a child of its
  // own per listing, so that each daemon's view is asked afresh and nothing stays loaded here.
  ChildSetup setup;
  setup.output = ChildSetup::Output::kDescriptor3;
  setup.input_from_null = true;
  setup.errors_to_null = true;
  setup.dies_with_parent = true;
  setup.max_output = 256 * 1024;
  const BoundedChildRun run = RunChild(
      setup,
      [&](int out) {
        ::setenv("SANE_CONFIG_DIR", sane_config_dir.c_str(), 1);
        SANE_Int version = 0;
        if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return 3;
        const SANE_Device** list = nullptr;
        // Not local-only: the net backend lists what it reaches (the desktop's view).
        if (sane_get_devices(&list, SANE_FALSE) != SANE_STATUS_GOOD) return 4;
        std::vector<SaneScanner> scanners;
        for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
          const SANE_Device* d = list[i];
          scanners.push_back({d->name ? d->name : "", d->vendor ? d->vendor : "",
                              d->model ? d->model : "", d->type ? d->type : ""});
        }
        const std::string bytes = EncodeScanners(scanners);
        std::size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
          if (n <= 0) return 5;
          done += static_cast<std::size_t>(n);
        }
        // No sane_exit: some backends take seconds to shut down, and the process ends here.
        return 0;
      },
      SteadyNanoseconds() + 60 * kSecond);
  const std::string ended = Ended(run, "the SANE listing");
  if (!ended.empty()) {
    *why = ended;
    return std::nullopt;
  }
  return DecodeScanners(run.output);
}

std::string MachineHost::Run(const std::vector<std::string>& argv) {
  return Ended(Ask(argv, 120), argv.empty() ? "" : argv[0]);
}

}  // namespace psl::setup
