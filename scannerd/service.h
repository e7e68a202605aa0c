// The scanner service: every local scanner opened once through libsane, served to programs over
// SANE's network protocol on loopback, its buttons read between scans and sent on the system bus.
#pragma once

#include <string>

namespace psl::scannerd {

struct ServiceOptions {
  int port = 6566;
  int poll_ms = 100;
  std::string sane_config = "/etc/pushscan/sane.d";  // the service's own SANE folder
  std::string system_sane_config = "/etc/sane.d";    // what that folder is made from
  // How long a client may take over one request once its first byte has come.
  int request_deadline_ms = 5000;
};

// Runs until SIGTERM or SIGINT; returns the process's exit status. Logs to standard error.
int RunService(const ServiceOptions& options);

}  // namespace psl::scannerd
