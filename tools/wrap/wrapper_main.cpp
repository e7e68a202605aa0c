// The executable of a bundle made by pushscan-wrap (its Contents/MacOS/Orlavo). It reports its
// process id in the process-info file, as a scanning application that knows the launcher would,
// and then replaces itself with the wrapped program, giving it the argument vector that the
// bundle's templates make of the launcher's request. exec keeps the process id, so the program's
// windows carry the id the launcher reads (_NET_WM_PID) and the launcher brings them to the
// front on the next press. Once the program has ended, the launcher's liveness check makes the
// left-over id harmless.
//
// By default the id goes into both slots: a real program serves both modes, so a UI-mode press
// while it runs must bring it to the front rather than start a second copy. A bundle made with
// --per-mode reports in the slot of its mode only.
//
// Beside the id it records the SANE device the program is given, since none of the programs
// takes another device while it runs: a press on another scanner must be told apart.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "instance/instance_slot.h"
#include "platform/posix_host.h"
#include "tools/wrap/arg_templates.h"

namespace {

// What the bundle's Info.plist names; none (with a reason) when it names nothing we may run.
std::optional<pswrap::WrapSettings> ReadSettings(psl::Host& host, std::string* why) {
  const std::optional<psl::Url> url = host.CFBundleCopyBundleURL(host.CFBundleGetMainBundle());
  if (!url) {
    *why = "cannot find the bundle of this executable";
    return std::nullopt;
  }
  std::optional<pswrap::WrapSettings> settings = pswrap::ReadWrapSettings(host, *url, why);
  if (!settings) return std::nullopt;
  struct stat st {};
  if (::stat(settings->program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(settings->program.c_str(), X_OK) != 0) {
    *why = "not an executable file: " + settings->program;
    return std::nullopt;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  psl::PosixHost host(psl::DefaultHostConfig());
  std::string why;
  const std::optional<pswrap::WrapSettings> settings = ReadSettings(host, &why);
  if (!settings) {
    std::cerr << "pushscan wrapper: " << why << "\n";
    return 127;
  }
  const pswrap::WrappedStart start =
      pswrap::StartFor(host, *settings, std::vector<std::string>(argv + 1, argv + argc));

  // Reported before the exec, so the launcher's wait ends as soon as the program starts.
  const std::string info_path = psl::ProcessInfoPathOfThisBundle();
  const auto report = [&](std::int32_t pid, bool only_if_ours) {
    if (info_path.empty()) return;
    if (settings->per_mode) {
      psl::SetInstanceSlot(info_path, start.mode, pid, only_if_ours);
    } else {
      psl::SetBothInstanceSlots(info_path, pid, only_if_ours);
    }
  };
  // The device first: once the id is reported, a press may already be compared with it.
  if (!info_path.empty()) {
    psl::RecordStartedDevice(info_path, static_cast<std::int32_t>(::getpid()), start.sane_device);
  }
  report(static_cast<std::int32_t>(::getpid()), false);

  std::vector<char*> args;
  for (const std::string& arg : start.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(start.program.c_str(), args.data());

  const int error = errno;
  report(0, true);
  std::cerr << "pushscan wrapper: cannot run " << start.program << ": " << std::strerror(error)
            << "\n";
  return 127;
}
