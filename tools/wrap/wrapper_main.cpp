// The executable of a bundle made by pushscan-wrap (its Contents/MacOS/Orlavo). It reports its
// process id in the slot of its mode, exactly as a scanning application that knows the launcher
// would, and then replaces itself with the wrapped program. exec keeps the process id, so the
// program's windows carry the id the launcher reads (_NET_WM_PID) and the launcher brings them
// to the front on the next press. Once the program has ended, the launcher's liveness check
// makes the left-over id harmless.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/plist.h"
#include "platform/posix_host.h"
#include "instance/instance_slot.h"
#include "tools/wrap/wrap_keys.h"

namespace {

struct Target {
  std::string program;
  bool pass_arguments = false;
};

// What the bundle's Info.plist names; none (with a reason) when it names nothing we may run.
std::optional<Target> ReadTarget(std::string* why) {
  psl::PosixHost host(psl::DefaultHostConfig());
  const std::optional<psl::Url> url = host.CFBundleCopyBundleURL(host.CFBundleGetMainBundle());
  psl::BundleRef bundle = url ? host.CFBundleCreate(*url) : nullptr;
  if (!bundle) {
    *why = "cannot find the bundle of this executable";
    return std::nullopt;
  }
  const psl::plist::Value* program =
      host.CFBundleGetValueForInfoDictionaryKey(*bundle, pswrap::kExecutableKey);
  if (program == nullptr || program->AsString() == nullptr || program->AsString()->empty()) {
    *why = std::string("Info.plist names no program under ") + pswrap::kExecutableKey;
    return std::nullopt;
  }
  Target target;
  target.program = *program->AsString();
  struct stat st {};
  if (target.program.front() != '/') {
    *why = "the program path is not absolute: " + target.program;
    return std::nullopt;
  }
  if (::stat(target.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(target.program.c_str(), X_OK) != 0) {
    *why = "not an executable file: " + target.program;
    return std::nullopt;
  }
  const psl::plist::Value* pass =
      host.CFBundleGetValueForInfoDictionaryKey(*bundle, pswrap::kPassArgumentsKey);
  target.pass_arguments = pass != nullptr && psl::plist::BoolValue(*pass);
  return target;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const std::optional<Target> target = ReadTarget(&why);
  if (!target) {
    std::cerr << "pushscan wrapper: " << why << "\n";
    return 127;
  }
  // Reported before the exec, so the launcher's wait ends as soon as the program starts.
  const psl::Mode mode = psl::ModeOfArguments(argc, argv);
  const std::string info_path = psl::ProcessInfoPathOfThisBundle();
  if (!info_path.empty()) {
    psl::SetInstanceSlot(info_path, mode, static_cast<std::int32_t>(::getpid()), false);
  }

  std::vector<char*> args{const_cast<char*>(target->program.c_str())};
  if (target->pass_arguments) {
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::execv(target->program.c_str(), args.data());

  const int error = errno;
  if (!info_path.empty()) psl::SetInstanceSlot(info_path, mode, 0, true);
  std::cerr << "pushscan wrapper: cannot run " << target->program << ": " << std::strerror(error)
            << "\n";
  return 127;
}
