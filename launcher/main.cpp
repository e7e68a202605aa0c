// The launcher's entry: it reads neither its command line nor its environment (the host's
// configuration takes only what the system itself offers) and always exits with 0.
#include "launcher/desktop_front.h"
#include "launcher/launch_sequence.h"
#include "platform/posix_host.h"

int main(int /*argc*/, char** /*argv*/) {
  try {
    psl::OpenMissingStandardDescriptors();
    psl::PosixHostConfig config = psl::DefaultHostConfig();
    const std::string executable = config.executable_path;
    psl::PosixHost host(std::move(config));
    // The route chain beside the host: the host only finds and checks processes.
    psl::DesktopActivation activation(host, executable);
    return psl::RunLaunchSequence(host, activation);
  } catch (...) {
    // Even running out of memory ends the run like every other failure: quietly, with 0.
    return 0;
  }
}
