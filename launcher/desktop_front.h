// How the launcher brings a running scanning application to the front: the desktop's activation
// chain, told the program's name and icon from its bundle for the notification.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "instance/activation.h"
#include "platform/host.h"

namespace psl {

// The activation the launcher hands its launch sequence: the route chain, whose desktop helper
// lies beside the launcher's executable at `executable_path`. The bundle is read (through the
// host) only when the notification is to be shown.
class DesktopActivation : public ActivationInterface {
 public:
  DesktopActivation(Host& host, std::string executable_path)
      : host_(host), executable_path_(std::move(executable_path)) {}
  // True when something showed the process: a window came to the front, or the notification.
  bool BringToFront(std::int32_t pid, const ActivationNotice& notice) override;

 private:
  Host& host_;
  std::string executable_path_;
};

}  // namespace psl
