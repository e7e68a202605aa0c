// The launcher's entry: it reads neither its command line nor its environment (the host's
// configuration takes only what the system itself offers) and always exits with 0.
#include "launcher/launch_sequence.h"
#include "platform/posix_host.h"

int main(int /*argc*/, char** /*argv*/) {
  try {
    psl::OpenMissingStandardDescriptors();
    psl::PosixHost host(psl::DefaultHostConfig());
    return psl::RunLaunchSequence(host);
  } catch (...) {
    // Even running out of memory ends the run like every other failure: quietly, with 0.
    return 0;
  }
}
