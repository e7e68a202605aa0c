// How the launch sequence brings a running instance to the front: an activation interface handed
// to it beside the host, as a build is handed the runner of its commands beside its file system.
// The host finds and checks processes; the activation (the desktop's route chain in the launcher,
// a recorder in tests) shows one, and alone knows what the press was about.
#pragma once

#include <cstdint>
#include <string>

namespace psl {

// What the launch sequence tells the activation of a press: the scanner pressed and, where the
// instance is open on another SANE device than the pressed one, both devices ("" otherwise).
struct ActivationNotice {
  std::string scanner_name;
  std::string open_device;
  std::string pressed_device;
};

class ActivationInterface {
 public:
  virtual ~ActivationInterface() = default;
  // Brings process `pid` to the front; true when something showed it (a window came up, or a
  // notification that it runs).
  virtual bool BringToFront(std::int32_t pid, const ActivationNotice& notice) = 0;
};

}  // namespace psl
