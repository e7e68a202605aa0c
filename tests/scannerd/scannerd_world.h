// A machine for the scanner service's tests: the tests' own SANE backend as its scanner, a
// private system bus, and the test process itself moved into a private network namespace (its
// own loopback, so port 6566 is the test's) and a private mount namespace (so sd-login's seat
// files can say who is in front). The service and the clients are real processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scannerd/wire.h"
#include "tests/test_support.h"

struct sd_bus;

namespace psl::test {

// Enters private network and mount namespaces once per process and brings loopback up; ""
// when done, else what failed.
std::string EnterPrivateNamespaces();

// A press as the bus carried it, and when the test received it (CLOCK_MONOTONIC, ns).
struct BusPress {
  std::string sender, device, button, value;
  int64_t received_ns = 0;
};

int64_t MonotonicNs();

class ScannerdWorld {
 public:
  static constexpr const char kDevice[] = "pslbtn:libusb:001:004";
  static constexpr const char kKey[] = "libusb-001-004";
  static constexpr int kPort = 6566;

  ScannerdWorld();
  ~ScannerdWorld();
  ScannerdWorld(const ScannerdWorld&) = delete;
  ScannerdWorld& operator=(const ScannerdWorld&) = delete;

  // Lays the folders and starts the bus; "" when ready. With `package_policy` the bus is
  // policed as Debian's system bus is, with the package's policy file for the service.
  std::string Lay(bool package_policy = false);
  // The backend's image: `width` x `lines` grey pixels (for the processes started after).
  void SetImage(long width, long lines) const;
  // Starts the service, as uid:gid when not 0; true once it serves.
  bool StartService(int poll_ms = 100, uid_t uid = 0, gid_t gid = 0);
  // The test's own connection to the bus.
  sd_bus* bus() const { return watch_; }
  void StopService();
  pid_t service() const { return service_; }
  bool ServiceAlive() const;
  std::string ServiceLog() const { return ReadFile(root_ + "/service.log"); }
  std::string Record() const { return ReadFile(root_ + "/state/" + kKey + "/record"); }

  // The scanner's button files.
  void Hold(const std::string& button) const;
  void Let(const std::string& button) const;
  void Unplug(bool gone) const;

  // Sends what udev sends for a USB device `action` ("add", "remove") to the network
  // namespace's listeners (sd-device monitors); true when sent.
  bool SendUdevEvent(const std::string& action) const;

  // The next Pressed signal within timeout_ms.
  std::optional<BusPress> NextPress(long timeout_ms);

  // scanimage with the given SANE folder (svc: the backend itself, cli: through the service),
  // as uid/gid when not 0; output and errors in files of the world.
  RunResult Scanimage(const std::vector<std::string>& args, bool through_service,
                      const std::string& out, uid_t uid = 0) const;
  std::vector<std::string> ClientEnv(bool through_service) const;

  const std::string& root() const { return root_; }
  // Says who is in front on seat0 (sd-login's seat file); 0 for nobody.
  std::string SetFront(uid_t uid) const;

 private:
  ScopedTempDir dir_;
  std::string root_;
  pid_t bus_daemon_ = -1, service_ = -1;
  sd_bus* watch_ = nullptr;
};

// A client of the protocol that the test drives request by request, every wait bounded.
class RawClient {
 public:
  explicit RawClient(int port = ScannerdWorld::kPort);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::vector<uint8_t>& bytes);
  bool Send(const scannerd::Request& request) { return Send(scannerd::EncodeRequest(request)); }
  // The next reply word / string; nothing once the service closed or 3 s passed.
  std::optional<uint32_t> Word(long timeout_ms = 3000);
  std::optional<std::string> String(long timeout_ms = 3000);
  std::optional<std::string> Bytes(size_t count, long timeout_ms = 3000);
  // True when the service ends the connection within timeout_ms (whatever it sent before).
  bool ClosedWithin(long timeout_ms);

  // Whole exchanges; each gives the status word (or -1 when the answer did not come).
  int32_t Init();
  int32_t Open(const std::string& device, int32_t* handle);
  int32_t Close(int32_t handle);
  int32_t GetInt(int32_t handle, int32_t option, int32_t* value);
  int32_t SetInt(int32_t handle, int32_t option, int32_t value);
  int32_t Start(int32_t handle, uint32_t* port);
  int32_t DeviceCount();

 private:
  bool Read(uint8_t* out, size_t size, long timeout_ms);
  int fd_ = -1;
};

}  // namespace psl::test
