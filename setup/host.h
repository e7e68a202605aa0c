// What the set-up asks of the machine beyond its files: the service manager, the SANE listing
// as a daemon sees it, and the programs it runs (the wrap, the service's folder). Tests give it
// a host of their own that answers without a service manager; files are reached under Root().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psl::setup {

// A scanner as SANE lists it (sane_get_devices).
struct SaneScanner {
  std::string name;  // e.g. genesys:libusb:001:004
  std::string vendor;
  std::string model;
  std::string type;
};

struct UnitState {
  bool enabled = false;
  bool active = false;
  // When it last became active, in microseconds since the epoch (0: not known or never).
  std::int64_t active_since_us = 0;
};

class SetupHost {
 public:
  virtual ~SetupHost() = default;
  // The folder every path the set-up names lies under: "" for the machine itself.
  virtual const std::string& Root() const = 0;
  virtual UnitState Unit(const std::string& unit) = 0;
  // systemctl VERB UNIT (enable, disable, start, stop, restart); "" when done, else why not.
  virtual std::string Systemctl(const std::string& verb, const std::string& unit) = 0;
  // The scanners SANE lists with SANE_CONFIG_DIR=`sane_config_dir` (the daemon's view); none,
  // with *why, when the listing failed.
  virtual std::optional<std::vector<SaneScanner>> ListScanners(const std::string& sane_config_dir,
                                                               std::string* why) = 0;
  // Runs argv (argv[0] a path) to its end; "" when it ended with status 0, else why not.
  virtual std::string Run(const std::vector<std::string>& argv) = 0;
};

// The machine's own host: systemctl (the program `systemctl`, e.g. a stand-in in tests), the
// listing in a child of our own through libsane, programs as children with a deadline.
class MachineHost : public SetupHost {
 public:
  explicit MachineHost(std::string systemctl = "/usr/bin/systemctl", std::string root = "")
      : systemctl_(std::move(systemctl)), root_(std::move(root)) {}
  const std::string& Root() const override { return root_; }
  UnitState Unit(const std::string& unit) override;
  std::string Systemctl(const std::string& verb, const std::string& unit) override;
  std::optional<std::vector<SaneScanner>> ListScanners(const std::string& sane_config_dir,
                                                       std::string* why) override;
  std::string Run(const std::vector<std::string>& argv) override;

 private:
  std::string systemctl_;
  std::string root_;
};

// The listing's hand-over between the child that asks libsane and its parent: four
// NUL-terminated fields per scanner.
std::string EncodeScanners(const std::vector<SaneScanner>& scanners);
std::vector<SaneScanner> DecodeScanners(const std::string& bytes);

}  // namespace psl::setup
