// The service's event loop (sd-event): the listening sockets, one state machine per client, the
// button poll, udev's events and the bus. Everything runs on the loop's thread except a scan's
// image transfer, which a worker thread of that scan does (sane_start and sane_read block), so that
// other programs and every button go on meanwhile.
#include "scannerd/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sane/sane.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "scannerd/access.h"
#include "scannerd/buttons.h"
#include "scannerd/sane_config.h"
#include "scannerd/wire.h"

namespace psl::scannerd {
namespace {

constexpr const char kBusName[] = "org.pushscan.Scanners";
constexpr const char kBusPath[] = "/org/pushscan/Scanners";
constexpr const char kBusInterface[] = "org.pushscan.Scanners";

// Bounds on a scan's data connection: the client connects soon after START's answer, and a
// client that stops reading the image for this long has gone.
constexpr int kDataAcceptMs = 10000;
constexpr int kDataStallMs = 60000;
// One sane_read is one record; the net backend takes records of any length.
constexpr size_t kRecordBytes = 256 * 1024;
// A client that sends requests and never reads the answers.
constexpr size_t kMaxPendingReply = 8u << 20;
constexpr uint64_t kReopenRetryUsec = 1000000;
constexpr uint64_t kErrorRelistUsec = 3000000;
constexpr size_t kMaxConnectionsPerUser = 32;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "pushscan-scannerd: %s\n", line);
  fflush(stderr);
}

// A descriptor owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

uint64_t NowUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Writes all of `data` to the non-blocking `fd`, waiting for room up to `stall_ms` at a time;
// false when the peer went, stalled, or `stop_fd` became readable.
bool SendAll(int fd, int stop_fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd waits[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    const int ready = poll(waits, 2, kDataStallMs);
    if (ready <= 0 || (waits[1].revents & POLLIN)) return false;
    if (waits[0].revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

}  // namespace

// The rest of the service lives in one class: its parts share the loop and its tables.
class Service {
 public:
  explicit Service(const ServiceOptions& options) : options_(options) {}
  ~Service();
  int Run();

 private:
  struct Sensor {
    SANE_Int index;
    std::string name;
    SANE_Value_Type type;
    SANE_Int size;
  };

  // A scan in progress: the worker's side. The loop owns it; the worker only reads the handle,
  // the descriptors and `cancelled`.
  struct Scan {
    uint64_t id = 0;
    uid_t uid = 0;  // the program's: only its own connection may take the image
    SANE_Handle handle = nullptr;
    std::mutex* lock = nullptr;
    Fd listener, stop;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};  // the worker has done all it does but post its end
    std::thread worker;
    // The frame's parameters as the backend gave them right after sane_start, for the program's
    // GET_PARAMETERS while the image goes out (the worker holds the handle in sane_read).
    std::mutex parameters_lock;
    bool have_parameters = false;
    SANE_Parameters parameters{};
  };

  struct Scanner {
    std::string name, vendor, model, type;
    SANE_Handle handle = nullptr;
    bool present = true;
    uint64_t owner = 0;      // the client that has it open, 0 for none
    bool dirty = false;      // that client changed an option
    bool stale = false;      // the handle is from before the scanner went away
    bool release_after_scan = false;
    std::vector<Sensor> sensors;
    PressDetector presses;
    // The settable options' values as the first open after sane_init gave them, by name: some
    // backends keep options across a close and an open, so the defaults are put back by hand.
    std::map<std::string, std::vector<uint8_t>> defaults;
    std::unique_ptr<Scan> scan;
    std::mutex lock;         // one SANE call at a time on `handle`
    uint64_t retry_at = 0;   // when to try to open it again
    uint16_t scan_port = 0;  // the data port START answers
  };

  struct Client {
    Service* service = nullptr;
    uint64_t id = 0;
    Fd fd;
    sd_event_source* io = nullptr;
    sd_event_source* deadline = nullptr;
    sockaddr_storage local{};
    std::optional<uid_t> uid;
    bool inited = false;
    bool waiting = false;           // an answer to START is on its way
    bool close_after_flush = false;
    std::vector<uint8_t> in, out;
    size_t requests = 0;
    uint64_t since = 0;
    std::set<size_t> opened;        // indices into scanners_
  };

  struct WorkerEvent {
    size_t scanner;
    uint64_t scan;
    bool started;                   // START's status, else the end of the scan
    SANE_Status status;
  };

  // Set-up.
  bool Listen(int family, const char* address);
  void ConnectBus(bool quiet = false);
  void WatchDevices();
  void Relist();
  bool OpenHandle(Scanner& scanner);
  void CloseHandle(Scanner& scanner);
  void FindSensors(Scanner& scanner);
  void RememberDefaults(Scanner& scanner);
  void RestoreDefaults(Scanner& scanner);
  // Buttons.
  void PollAll();
  void PollScanner(Scanner& scanner);
  void Emit(const Scanner& scanner, const Sensor& sensor, const std::string& value);
  // Clients.
  void Accept(int listen_fd);
  void OnClient(Client& client, uint32_t events);
  void Process(Client& client);
  void Handle(Client& client, const Request& request);
  void Reply(Client& client, const Writer& writer);
  void Flush(Client& client);
  void End(uint64_t id, const std::string& why);
  Scanner* Owned(Client& client, int32_t handle);
  void Release(Scanner& scanner);
  void FinishRelease(Scanner& scanner);
  void Cancel(Scanner& scanner);
  void ArmDeadline(Client& client);
  // Requests.
  void DoOpen(Client& client, const Request& request);
  void DoOptionDescriptors(Client& client, const Request& request);
  void DoControlOption(Client& client, const Request& request);
  void DoStart(Client& client, const Request& request);
  // Scans.
  static void Transfer(Service* service, Scan* scan, size_t index);
  void Post(const WorkerEvent& event);
  void OnWorkerEvents();

  static int OnListen(sd_event_source*, int fd, uint32_t, void* self);
  static int OnClientIo(sd_event_source*, int, uint32_t events, void* data);
  static int OnDeadline(sd_event_source*, uint64_t, void* data);
  static int OnPoll(sd_event_source*, int fd, uint32_t, void* self);
  static int OnWorker(sd_event_source*, int, uint32_t, void* self);
  static int OnHangup(sd_event_source*, const signalfd_siginfo*, void* self);
  static int OnDevice(sd_device_monitor*, sd_device*, void* self);
  static int OnRelistTimer(sd_event_source*, uint64_t, void* self);

  ServiceOptions options_;
  sd_event* event_ = nullptr;
  sd_bus* bus_ = nullptr;
  sd_device_monitor* monitor_ = nullptr;
  sd_event_source* relist_timer_ = nullptr;
  std::vector<Fd> listeners_;
  std::vector<std::unique_ptr<Scanner>> scanners_;
  std::map<uint64_t, std::unique_ptr<Client>> clients_;
  uint64_t next_client_ = 1, next_scan_ = 1;
  bool relist_pending_ = false;
  uint64_t last_error_relist_ = 0;
  Fd worker_fd_, poll_timer_;
  std::mutex events_lock_;
  std::deque<WorkerEvent> events_;
};

Service::~Service() {
  for (auto& scanner : scanners_) {
    if (scanner->scan) {
      Cancel(*scanner);
      if (scanner->scan->worker.joinable()) scanner->scan->worker.join();
      scanner->scan.reset();
    }
    CloseHandle(*scanner);
  }
  for (auto& [id, client] : clients_) {
    sd_event_source_disable_unref(client->io);
    sd_event_source_disable_unref(client->deadline);
  }
  clients_.clear();
  sd_event_source_disable_unref(relist_timer_);
  sd_device_monitor_unref(monitor_);
  sd_bus_flush_close_unref(bus_);
  sd_event_unref(event_);
  sane_exit();
}

int Service::Run() {
  const std::string made = EnsureSaneConfig(options_.sane_config, options_.system_sane_config);
  if (!made.empty()) {
    Log("cannot make the SANE folder %s: %s", options_.sane_config.c_str(), made.c_str());
    return 1;
  }
  // Only the service's own folder: without a trailing ':' SANE adds no folder of its own.
  setenv("SANE_CONFIG_DIR", options_.sane_config.c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  if (sd_event_new(&event_) < 0) return 1;
  sd_event_add_signal(event_, nullptr, SIGTERM, nullptr, nullptr);
  sd_event_add_signal(event_, nullptr, SIGINT, nullptr, nullptr);
  sd_event_add_signal(event_, nullptr, SIGHUP, OnHangup, this);

  SANE_Int version = 0;
  const SANE_Status init = sane_init(&version, nullptr);
  if (init != SANE_STATUS_GOOD) {
    Log("sane_init: %s", sane_strstatus(init));
    return 1;
  }
  const bool v4 = Listen(AF_INET, "127.0.0.1");
  const bool v6 = Listen(AF_INET6, "::1");
  if (!v4 && !v6) return 1;

  worker_fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  sd_event_add_io(event_, nullptr, worker_fd_.get(), EPOLLIN, OnWorker, this);
  Relist();
  ConnectBus();
  WatchDevices();
  // A periodic timer of the kernel's: each tick costs one wake-up and one read, and the cadence
  // cannot drift (sd-event's own timers are set again after every tick).
  poll_timer_ = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  const long interval_ns = static_cast<long>(options_.poll_ms) * 1000000L;
  itimerspec period{};
  period.it_interval.tv_sec = interval_ns / 1000000000L;
  period.it_interval.tv_nsec = interval_ns % 1000000000L;
  period.it_value = period.it_interval;
  if (poll_timer_.get() < 0 || timerfd_settime(poll_timer_.get(), 0, &period, nullptr) != 0 ||
      sd_event_add_io(event_, nullptr, poll_timer_.get(), EPOLLIN, OnPoll, this) < 0) {
    Log("cannot set the button timer: %s", strerror(errno));
    return 1;
  }
  Log("serving %zu scanner(s) on port %d, buttons read every %d ms", scanners_.size(),
      options_.port, options_.poll_ms);
  const int loop = sd_event_loop(event_);
  Log("stopping");
  return loop < 0 ? 1 : 0;
}

bool Service::Listen(int family, const char* address) {
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  } else {
    // Loopback of its own: never the IPv4 addresses through a mapped socket.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  }
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      listen(fd.get(), 16) != 0) {
    Log("cannot listen on %s port %d: %s", address, options_.port, strerror(errno));
    return false;
  }
  sd_event_add_io(event_, nullptr, fd.get(), EPOLLIN, OnListen, this);
  listeners_.push_back(std::move(fd));
  return true;
}

void Service::ConnectBus(bool quiet) {
  if (sd_bus_open_system(&bus_) < 0) {
    if (!quiet) Log("no system bus: presses are not sent until there is one");
    bus_ = nullptr;
    return;
  }
  const int owned = sd_bus_request_name(bus_, kBusName, 0);
  if (owned < 0) Log("cannot own %s on the system bus: %s", kBusName, strerror(-owned));
  sd_bus_attach_event(bus_, event_, 0);
}

void Service::WatchDevices() {
  if (sd_device_monitor_new(&monitor_) < 0) {
    Log("no udev monitor: scanners plugged in later are learnt on SIGHUP only");
    return;
  }
  sd_device_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device");
  sd_device_monitor_attach_event(monitor_, event_);
  if (sd_device_monitor_start(monitor_, OnDevice, this) < 0) {
    Log("cannot start the udev monitor");
  }
}

int Service::OnDevice(sd_device_monitor*, sd_device*, void* self) {
  auto* service = static_cast<Service*>(self);
  // udev has applied its rules when it sends the event; a backend may still need a moment for
  // the device to answer, so the list is taken a little later, once for a burst of events.
  if (!service->relist_timer_) {
    sd_event_add_time_relative(service->event_, &service->relist_timer_, CLOCK_MONOTONIC, 1000000,
                               10000, OnRelistTimer, service);
  }
  return 0;
}

int Service::OnRelistTimer(sd_event_source* source, uint64_t, void* self) {
  auto* service = static_cast<Service*>(self);
  sd_event_source_unref(source);
  service->relist_timer_ = nullptr;
  service->Relist();
  return 0;
}

int Service::OnHangup(sd_event_source*, const signalfd_siginfo*, void* self) {
  static_cast<Service*>(self)->Relist();
  return 0;
}

void Service::Relist() {
  // Backends are not asked to list devices while one of theirs transfers an image.
  for (auto& scanner : scanners_) {
    if (scanner->scan) {
      relist_pending_ = true;
      return;
    }
  }
  relist_pending_ = false;
  const SANE_Device** list = nullptr;
  if (sane_get_devices(&list, SANE_TRUE) != SANE_STATUS_GOOD || !list) return;
  std::set<std::string> listed;
  for (size_t i = 0; list[i]; ++i) {
    const SANE_Device* device = list[i];
    if (!device->name) continue;
    listed.insert(device->name);
    auto it = std::find_if(scanners_.begin(), scanners_.end(),
                           [&](const auto& s) { return s->name == device->name; });
    Scanner* scanner = nullptr;
    if (it == scanners_.end()) {
      scanners_.push_back(std::make_unique<Scanner>());
      scanner = scanners_.back().get();
      scanner->name = device->name;
    } else {
      scanner = it->get();
    }
    scanner->vendor = device->vendor ? device->vendor : "";
    scanner->model = device->model ? device->model : "";
    scanner->type = device->type ? device->type : "";
    if (!scanner->present || !scanner->handle) {
      scanner->present = true;
      if (!scanner->owner && OpenHandle(*scanner)) {
        Log("scanner %s: watching %zu button(s)", scanner->name.c_str(), scanner->sensors.size());
      }
    }
  }
  for (auto& scanner : scanners_) {
    if (listed.count(scanner->name) || !scanner->present) continue;
    Log("scanner %s: gone", scanner->name.c_str());
    scanner->present = false;
    scanner->presses.Clear();
    // The program that has it keeps its handle (and gets the backend's I/O errors) until it
    // lets go; the handle is never used again after that.
    scanner->stale = true;
    if (!scanner->owner) CloseHandle(*scanner);
  }
}

bool Service::OpenHandle(Scanner& scanner) {
  CloseHandle(scanner);
  SANE_Handle handle = nullptr;
  const SANE_Status status = sane_open(scanner.name.c_str(), &handle);
  if (status != SANE_STATUS_GOOD) {
    Log("scanner %s: cannot open: %s", scanner.name.c_str(), sane_strstatus(status));
    scanner.retry_at = NowUsec() + kReopenRetryUsec;
    return false;
  }
  scanner.handle = handle;
  scanner.stale = false;
  if (scanner.defaults.empty()) {
    RememberDefaults(scanner);
  } else if (scanner.dirty) {
    RestoreDefaults(scanner);
  }
  scanner.dirty = false;
  FindSensors(scanner);
  PollScanner(scanner);
  return true;
}

namespace {

bool Restorable(const SANE_Option_Descriptor* d) {
  return d && d->name && d->name[0] && d->size > 0 && d->type != SANE_TYPE_BUTTON &&
         d->type != SANE_TYPE_GROUP && SANE_OPTION_IS_ACTIVE(d->cap) &&
         SANE_OPTION_IS_SETTABLE(d->cap);
}

}  // namespace

void Service::RememberDefaults(Scanner& scanner) {
  std::lock_guard<std::mutex> hold(scanner.lock);
  for (SANE_Int i = 1; i < 4096; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(scanner.handle, i);
    if (!d) break;
    if (!Restorable(d)) continue;
    std::vector<uint8_t> value(static_cast<size_t>(d->size), 0);
    if (sane_control_option(scanner.handle, i, SANE_ACTION_GET_VALUE, value.data(), nullptr) ==
        SANE_STATUS_GOOD) {
      scanner.defaults[d->name] = std::move(value);
    }
  }
}

void Service::RestoreDefaults(Scanner& scanner) {
  std::lock_guard<std::mutex> hold(scanner.lock);
  SANE_Int count = 1;
  while (count < 4096 && sane_get_option_descriptor(scanner.handle, count)) ++count;
  // Setting one option can make others inactive or change their range (a mode, then its depth).
  // Backends list an option before those it governs, so the first pass goes backwards (a depth
  // or a three-pass switch is set back while the program's mode still lets it be set), the
  // next forwards, and so on until nothing changes.
  for (int pass = 0; pass < 4; ++pass) {
    bool changed = false;
    for (SANE_Int k = 1; k < count; ++k) {
      const SANE_Int i = pass % 2 == 0 ? count - k : k;
      const SANE_Option_Descriptor* d = sane_get_option_descriptor(scanner.handle, i);
      if (!Restorable(d)) continue;
      auto it = scanner.defaults.find(d->name);
      if (it == scanner.defaults.end() || it->second.size() != static_cast<size_t>(d->size)) continue;
      std::vector<uint8_t> now(static_cast<size_t>(d->size), 0);
      if (sane_control_option(scanner.handle, i, SANE_ACTION_GET_VALUE, now.data(), nullptr) !=
              SANE_STATUS_GOOD ||
          now == it->second) {
        continue;
      }
      std::vector<uint8_t> value = it->second;
      if (sane_control_option(scanner.handle, i, SANE_ACTION_SET_VALUE, value.data(), nullptr) ==
          SANE_STATUS_GOOD) {
        changed = true;
      }
    }
    if (!changed) break;
  }
}

void Service::CloseHandle(Scanner& scanner) {
  if (!scanner.handle) return;
  std::lock_guard<std::mutex> hold(scanner.lock);
  sane_close(scanner.handle);
  scanner.handle = nullptr;
  scanner.sensors.clear();
}

void Service::FindSensors(Scanner& scanner) {
  scanner.sensors.clear();
  std::lock_guard<std::mutex> hold(scanner.lock);
  // Bounded by what a backend could sensibly have; option 0 is the count itself.
  for (SANE_Int i = 1; i < 4096; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(scanner.handle, i);
    if (!d) break;
    if (d->name && IsSensor(d->type, d->cap)) {
      scanner.sensors.push_back({i, d->name, d->type, d->size});
    }
  }
}

int Service::OnPoll(sd_event_source*, int fd, uint32_t, void* self) {
  uint64_t ticks = 0;
  if (read(fd, &ticks, sizeof ticks) < 0) {
    // Nothing due after all (EAGAIN): the next tick comes anyway.
    return 0;
  }
  static_cast<Service*>(self)->PollAll();
  return 0;
}

void Service::PollAll() {
  const uint64_t now = NowUsec();
  if (relist_pending_) Relist();  // once no scan is running
  for (auto& scanner : scanners_) {
    if (!scanner->present || scanner->scan) continue;
    if (!scanner->handle) {
      if (!scanner->owner && now >= scanner->retry_at) OpenHandle(*scanner);
      continue;
    }
    PollScanner(*scanner);
  }
}

void Service::PollScanner(Scanner& scanner) {
  if (!scanner.handle || scanner.scan) return;
  bool failed = false;
  for (const auto& sensor : scanner.sensors) {
    std::vector<uint8_t> value(static_cast<size_t>(std::max<SANE_Int>(sensor.size, 4)) + 1, 0);
    SANE_Status status;
    {
      std::lock_guard<std::mutex> hold(scanner.lock);
      status = sane_control_option(scanner.handle, sensor.index, SANE_ACTION_GET_VALUE,
                                   value.data(), nullptr);
    }
    if (status != SANE_STATUS_GOOD) {
      failed = failed || status == SANE_STATUS_IO_ERROR;
      continue;
    }
    const std::string text = SensorText(sensor.type, value.data(), sensor.size);
    if (scanner.presses.Observe(sensor.name, text)) Emit(scanner, sensor, text);
  }
  // A scanner that stops answering may have been unplugged: let the backends say, but not more
  // than every few seconds for one that stays broken (listing can be slow with many backends).
  const uint64_t now = NowUsec();
  if (failed && !relist_timer_ && now >= last_error_relist_ + kErrorRelistUsec) {
    last_error_relist_ = now;
    sd_event_add_time_relative(event_, &relist_timer_, CLOCK_MONOTONIC, 100000, 10000,
                               OnRelistTimer, this);
  }
}

void Service::Emit(const Scanner& scanner, const Sensor& sensor, const std::string& value) {
  // The bus may have restarted since: connect again, and own the name again.
  if (!bus_ || sd_bus_is_open(bus_) <= 0) {
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    ConnectBus(true);
  }
  int sent = -ENOTCONN;
  if (bus_) {
    sent = sd_bus_emit_signal(bus_, kBusPath, kBusInterface, "Pressed", "sss",
                              scanner.name.c_str(), sensor.name.c_str(), value.c_str());
    if (sent >= 0) sd_bus_flush(bus_);
  }
  Log("press: %s %s=%s%s", scanner.name.c_str(), sensor.name.c_str(), value.c_str(),
      sent >= 0 ? "" : " (not sent: no system bus)");
}

int Service::OnListen(sd_event_source*, int fd, uint32_t, void* self) {
  static_cast<Service*>(self)->Accept(fd);
  return 0;
}

void Service::Accept(int listen_fd) {
  for (;;) {
    Fd fd(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0) return;
    auto client = std::make_unique<Client>();
    client->service = this;
    client->id = next_client_++;
    client->since = NowUsec();
    socklen_t length = sizeof client->local;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&client->local), &length);
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client->uid = LoopbackPeerUid(fd.get());
    // Every connection holds a descriptor until it ends; one user cannot take them all.
    const size_t mine = static_cast<size_t>(std::count_if(
        clients_.begin(), clients_.end(), [&](const auto& c) { return c.second->uid == client->uid; }));
    if (mine >= kMaxConnectionsPerUser) {
      const std::string uid = client->uid ? std::to_string(*client->uid) : "unknown";
      Log("connection from uid %s refused: %zu open already", uid.c_str(), mine);
      continue;
    }
    client->fd = std::move(fd);
    if (sd_event_add_io(event_, &client->io, client->fd.get(), EPOLLIN, OnClientIo,
                        client.get()) < 0) {
      continue;
    }
    ArmDeadline(*client);
    clients_.emplace(client->id, std::move(client));
  }
}

int Service::OnClientIo(sd_event_source*, int, uint32_t events, void* data) {
  auto* client = static_cast<Client*>(data);
  client->service->OnClient(*client, events);
  return 0;
}

void Service::OnClient(Client& client, uint32_t events) {
  const uint64_t id = client.id;
  if (events & EPOLLOUT) {
    Flush(client);
    if (!clients_.count(id)) return;
  }
  bool closed = false;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = recv(client.fd.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        client.in.insert(client.in.end(), buffer, buffer + got);
        // A client of the net backend waits for each answer; one that keeps sending without
        // reading holds at most two requests here.
        if (client.in.size() > 2 * kMaxRequestBytes) {
          End(id, "sent more than two requests' worth without reading the answers");
          return;
        }
        continue;
      }
      if (got == 0) {
        closed = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      End(id, std::string("connection lost: ") + strerror(errno));
      return;
    }
  }
  // What came before the end is judged first: a malformed request says so in the log.
  Process(client);
  if (closed && clients_.count(id)) {
    End(id, client.inited ? "connection closed" : "connection closed before INIT");
  }
}

void Service::ArmDeadline(Client& client) {
  // A request's time starts at its first byte; between requests there is none. Only the first,
  // INIT, is due from the connection on: a program sends it at once, and a connection that
  // never does would otherwise hold a descriptor for ever.
  if (client.in.empty() && client.inited) {
    if (client.deadline) sd_event_source_set_enabled(client.deadline, SD_EVENT_OFF);
    return;
  }
  int enabled = SD_EVENT_OFF;
  if (client.deadline) sd_event_source_get_enabled(client.deadline, &enabled);
  if (enabled != SD_EVENT_OFF) return;
  if (client.in.empty() && client.deadline) return;  // INIT's time already ran out or is running
  const uint64_t at = NowUsec() + static_cast<uint64_t>(options_.request_deadline_ms) * 1000;
  if (!client.deadline) {
    sd_event_add_time(event_, &client.deadline, CLOCK_MONOTONIC, at, 10000, OnDeadline, &client);
  } else {
    sd_event_source_set_time(client.deadline, at);
    sd_event_source_set_enabled(client.deadline, SD_EVENT_ONESHOT);
  }
}

int Service::OnDeadline(sd_event_source*, uint64_t, void* data) {
  auto* client = static_cast<Client*>(data);
  Service* service = client->service;
  Request request;
  const DecodeResult result = DecodeRequest(client->in.data(), client->in.size(), &request);
  // A whole request that waits its turn (an answer still going out) is not late.
  if (!client->inited && client->in.empty()) {
    service->End(client->id, "no INIT within " +
                                 std::to_string(service->options_.request_deadline_ms) + " ms");
  } else if (result.status == DecodeStatus::kNeedMore) {
    service->End(client->id, "a request not finished within " +
                                 std::to_string(service->options_.request_deadline_ms) + " ms");
  } else if (client->deadline) {
    service->ArmDeadline(*client);
  }
  return 0;
}

void Service::Process(Client& client) {
  const uint64_t id = client.id;
  while (!client.waiting && client.out.empty() && !client.close_after_flush) {
    Request request;
    const DecodeResult result = DecodeRequest(client.in.data(), client.in.size(), &request);
    if (result.status == DecodeStatus::kMalformed) {
      End(id, "malformed request: " + result.why);
      return;
    }
    if (result.status == DecodeStatus::kNeedMore) break;
    client.in.erase(client.in.begin(), client.in.begin() + static_cast<long>(result.consumed));
    if (client.deadline) sd_event_source_set_enabled(client.deadline, SD_EVENT_OFF);
    ++client.requests;
    Handle(client, request);
    if (!clients_.count(id)) return;
  }
  ArmDeadline(client);
}

void Service::Reply(Client& client, const Writer& writer) {
  client.out.insert(client.out.end(), writer.bytes().begin(), writer.bytes().end());
  if (client.out.size() > kMaxPendingReply) {
    End(client.id, "does not read the answers");
    return;
  }
  Flush(client);
}

void Service::Flush(Client& client) {
  while (!client.out.empty()) {
    const ssize_t sent = send(client.fd.get(), client.out.data(), client.out.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      client.out.erase(client.out.begin(), client.out.begin() + sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) break;
    End(client.id, "connection lost while answering");
    return;
  }
  if (client.out.empty() && client.close_after_flush) {
    End(client.id, "refused: neither root nor the user in front");
    return;
  }
  sd_event_source_set_io_events(client.io, client.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
}

void Service::End(uint64_t id, const std::string& why) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  std::unique_ptr<Client> client = std::move(it->second);
  clients_.erase(it);
  sd_event_source_disable_unref(client->io);
  sd_event_source_disable_unref(client->deadline);
  for (size_t index : client->opened) Release(*scanners_[index]);
  const double seconds = static_cast<double>(NowUsec() - client->since) / 1e6;
  const std::string uid = client->uid ? std::to_string(*client->uid) : "unknown";
  Log("client %llu (uid %s): %zu request(s) in %.1f s, %s", static_cast<unsigned long long>(id),
      uid.c_str(), client->requests, seconds, why.c_str());
}

Service::Scanner* Service::Owned(Client& client, int32_t handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= scanners_.size()) return nullptr;
  if (!client.opened.count(static_cast<size_t>(handle))) return nullptr;
  return scanners_[static_cast<size_t>(handle)].get();
}

void Service::Cancel(Scanner& scanner) {
  // A worker that has sent the whole image is joined now, so that the program's CLOSE right
  // after its CANCEL frees the scanner at once (its end event is then stale and ignored).
  if (scanner.scan && scanner.scan->finished) {
    scanner.scan->worker.join();
    scanner.scan.reset();
  }
  if (scanner.scan) {
    scanner.scan->cancelled = true;
    const uint64_t one = 1;
    if (write(scanner.scan->stop.get(), &one, sizeof one) < 0) {
      // The worker also sees `cancelled` at its next record.
    }
    // SANE lets sane_cancel interrupt a sane_read in progress, so no lock here.
    if (scanner.handle) sane_cancel(scanner.handle);
    return;
  }
  if (scanner.handle) {
    std::lock_guard<std::mutex> hold(scanner.lock);
    sane_cancel(scanner.handle);
  }
}

void Service::Release(Scanner& scanner) {
  Cancel(scanner);
  if (scanner.scan) {
    scanner.release_after_scan = true;
    return;
  }
  FinishRelease(scanner);
}

void Service::FinishRelease(Scanner& scanner) {
  scanner.release_after_scan = false;
  scanner.owner = 0;
  if (!scanner.present) {
    CloseHandle(scanner);
    return;
  }
  if (scanner.handle) {
    std::lock_guard<std::mutex> hold(scanner.lock);
    sane_cancel(scanner.handle);
  }
  // The next program gets the scanner as a fresh open gives it.
  if (scanner.dirty || scanner.stale || !scanner.handle) OpenHandle(scanner);
}

void Service::Handle(Client& client, const Request& request) {
  Writer w;
  if (!client.inited && request.procedure != Procedure::kInit) {
    End(client.id, "a request before INIT");
    return;
  }
  switch (request.procedure) {
    case Procedure::kInit: {
      if (client.inited) {
        End(client.id, "a second INIT");
        return;
      }
      client.inited = true;
      const bool allowed = client.uid && MayScan(*client.uid, FrontUids());
      w.Int(allowed ? SANE_STATUS_GOOD : SANE_STATUS_ACCESS_DENIED);
      w.Word(kInitReplyVersion);
      // The answer goes out first, so the program can say why; the end's line says who.
      client.close_after_flush = !allowed;
      break;
    }
    case Procedure::kGetDevices: {
      size_t count = 0;
      for (const auto& s : scanners_) count += s->present ? 1 : 0;
      w.Int(SANE_STATUS_GOOD);
      w.Word(static_cast<uint32_t>(count + 1));
      for (const auto& s : scanners_) {
        if (!s->present) continue;
        w.Pointer(true);
        w.String(s->name);
        w.String(s->vendor);
        w.String(s->model);
        w.String(s->type);
      }
      w.Pointer(false);
      break;
    }
    case Procedure::kOpen:
      DoOpen(client, request);
      return;
    case Procedure::kClose: {
      if (Scanner* scanner = Owned(client, request.handle)) {
        client.opened.erase(static_cast<size_t>(request.handle));
        Release(*scanner);
      }
      w.Word(0);
      break;
    }
    case Procedure::kGetOptionDescriptors:
      DoOptionDescriptors(client, request);
      return;
    case Procedure::kControlOption:
      DoControlOption(client, request);
      return;
    case Procedure::kGetParameters: {
      Scanner* scanner = Owned(client, request.handle);
      SANE_Parameters p{};
      SANE_Status status = SANE_STATUS_INVAL;
      if (scanner && (!scanner->present || !scanner->handle)) {
        status = SANE_STATUS_IO_ERROR;
      } else if (scanner) {
        if (scanner->scan) {
          std::lock_guard<std::mutex> parameters(scanner->scan->parameters_lock);
          if (scanner->scan->have_parameters) {
            p = scanner->scan->parameters;
            status = SANE_STATUS_GOOD;
          }
        }
        if (status != SANE_STATUS_GOOD) {
          std::lock_guard<std::mutex> hold(scanner->lock);
          status = sane_get_parameters(scanner->handle, &p);
        }
      }
      w.Int(status);
      w.Int(p.format);
      w.Int(p.last_frame);
      w.Int(p.bytes_per_line);
      w.Int(p.pixels_per_line);
      w.Int(p.lines);
      w.Int(p.depth);
      break;
    }
    case Procedure::kStart:
      DoStart(client, request);
      return;
    case Procedure::kCancel: {
      if (Scanner* scanner = Owned(client, request.handle)) Cancel(*scanner);
      w.Word(0);
      break;
    }
    case Procedure::kAuthorize:
      // The service never asks for a password: whom it serves is decided by the peer's uid.
      w.Word(0);
      break;
    case Procedure::kExit:
      End(client.id, "EXIT");
      return;
  }
  Reply(client, w);
}

void Service::DoOpen(Client& client, const Request& request) {
  Writer w;
  SANE_Status status = SANE_STATUS_GOOD;
  size_t index = scanners_.size();
  for (size_t i = 0; i < scanners_.size(); ++i) {
    if (scanners_[i]->present && (request.device.empty() || scanners_[i]->name == request.device)) {
      index = i;
      break;
    }
  }
  if (!client.uid || !MayScan(*client.uid, FrontUids())) {
    status = SANE_STATUS_ACCESS_DENIED;
  } else if (index == scanners_.size()) {
    status = SANE_STATUS_INVAL;
  } else {
    Scanner& scanner = *scanners_[index];
    if (scanner.owner) {
      status = SANE_STATUS_DEVICE_BUSY;
    } else {
      if (scanner.dirty || scanner.stale || !scanner.handle) OpenHandle(scanner);
      if (!scanner.handle) {
        status = SANE_STATUS_DEVICE_BUSY;
      } else {
        scanner.owner = client.id;
        client.opened.insert(index);
      }
    }
  }
  w.Int(status);
  w.Int(status == SANE_STATUS_GOOD ? static_cast<int32_t>(index) : 0);
  w.String(nullptr);
  Reply(client, w);
}

void Service::DoOptionDescriptors(Client& client, const Request& request) {
  Writer w;
  Scanner* scanner = Owned(client, request.handle);
  if (!scanner || !scanner->handle) {
    w.Word(0);
    Reply(client, w);
    return;
  }
  std::lock_guard<std::mutex> hold(scanner->lock);
  SANE_Int count = 0;
  if (sane_control_option(scanner->handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) !=
          SANE_STATUS_GOOD ||
      count < 1 || count > 4096) {
    count = 1;
    while (count < 4096 && sane_get_option_descriptor(scanner->handle, count)) ++count;
  }
  w.Word(static_cast<uint32_t>(count));
  for (SANE_Int i = 0; i < count; ++i) {
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(scanner->handle, i);
    w.Pointer(d != nullptr);
    if (!d) continue;
    w.String(d->name);
    w.String(d->title);
    w.String(d->desc);
    w.Int(d->type);
    w.Int(d->unit);
    w.Int(d->size);
    w.Int(d->cap);
    const bool has_constraint =
        (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) ||
        (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) ||
        (d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list);
    // A constraint whose list is missing goes out as none, which every client reads.
    w.Int(has_constraint ? d->constraint_type : SANE_CONSTRAINT_NONE);
    if (!has_constraint) continue;
    switch (d->constraint_type) {
      case SANE_CONSTRAINT_RANGE:
        w.Pointer(true);
        w.Int(d->constraint.range->min);
        w.Int(d->constraint.range->max);
        w.Int(d->constraint.range->quant);
        break;
      case SANE_CONSTRAINT_WORD_LIST: {
        const SANE_Word n = std::max<SANE_Word>(0, d->constraint.word_list[0]);
        w.Word(static_cast<uint32_t>(n + 1));
        for (SANE_Word k = 0; k <= n; ++k) w.Int(k == 0 ? n : d->constraint.word_list[k]);
        break;
      }
      case SANE_CONSTRAINT_STRING_LIST: {
        size_t n = 0;
        while (d->constraint.string_list[n]) ++n;
        w.Word(static_cast<uint32_t>(n + 1));
        for (size_t k = 0; k < n; ++k) w.String(d->constraint.string_list[k]);
        w.String(nullptr);
        break;
      }
      default:
        break;
    }
  }
  Reply(client, w);
}

void Service::DoControlOption(Client& client, const Request& request) {
  Writer w;
  Scanner* scanner = Owned(client, request.handle);
  SANE_Status status = SANE_STATUS_INVAL;
  SANE_Int info = 0;
  std::vector<uint8_t> value = request.value;
  const bool with_value = request.action != SANE_ACTION_SET_AUTO;
  if (scanner && (!scanner->present || !scanner->handle)) {
    status = SANE_STATUS_IO_ERROR;
  } else if (scanner && request.action >= SANE_ACTION_GET_VALUE &&
             request.action <= SANE_ACTION_SET_AUTO) {
    std::lock_guard<std::mutex> hold(scanner->lock);
    const SANE_Option_Descriptor* d = sane_get_option_descriptor(scanner->handle, request.option);
    if (request.action != SANE_ACTION_GET_VALUE && Restorable(d) &&
        !scanner->defaults.count(d->name)) {
      // An option that was inactive at the first open: its value before a program first sets
      // it is the one to put back.
      std::vector<uint8_t> before(static_cast<size_t>(d->size), 0);
      if (sane_control_option(scanner->handle, request.option, SANE_ACTION_GET_VALUE,
                              before.data(), nullptr) == SANE_STATUS_GOOD) {
        scanner->defaults[d->name] = std::move(before);
      }
    }
    if (d && (!with_value || static_cast<int32_t>(d->type) == static_cast<int32_t>(request.value_type))) {
      // The backend reads and writes the descriptor's size whatever the client sent (xsane
      // sends a string's own length); one more byte keeps a string terminated.
      value.resize(std::max<size_t>(value.size(), static_cast<size_t>(std::max<SANE_Int>(d->size, 0))) + 1, 0);
      status = sane_control_option(scanner->handle, request.option,
                                   static_cast<SANE_Action>(request.action),
                                   with_value ? value.data() : nullptr, &info);
      if (status == SANE_STATUS_GOOD && request.action != SANE_ACTION_GET_VALUE) {
        scanner->dirty = true;
      }
    }
  }
  if (status == SANE_STATUS_GOOD && (info & SANE_INFO_RELOAD_OPTIONS)) FindSensors(*scanner);
  w.Int(status);
  w.Int(info);
  const ValueType type = with_value ? request.value_type : ValueType::kBool;
  const int32_t size = with_value ? request.value_size : 0;
  if (value.size() < static_cast<size_t>(size)) value.resize(static_cast<size_t>(size), 0);
  if (type == ValueType::kString && size > 0) value[static_cast<size_t>(size) - 1] = 0;
  w.Int(static_cast<int32_t>(type));
  w.Int(size);
  w.Value(type, value.data(), size);
  w.String(nullptr);
  Reply(client, w);
}

void Service::DoStart(Client& client, const Request& request) {
  Writer w;
  Scanner* scanner = Owned(client, request.handle);
  SANE_Status status = SANE_STATUS_GOOD;
  if (!scanner) {
    status = SANE_STATUS_INVAL;
  } else if (!scanner->present || !scanner->handle) {
    status = SANE_STATUS_IO_ERROR;
  } else if (scanner->scan) {
    status = SANE_STATUS_DEVICE_BUSY;
  }
  auto scan = std::make_unique<Scan>();
  uint16_t port = 0;
  if (status == SANE_STATUS_GOOD) {
    // The data connection comes to the address the client reached us at.
    sockaddr_storage addr = client.local;
    socklen_t length = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (addr.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = 0;
    } else {
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = 0;
    }
    scan->listener = Fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // A backlog beyond one: a stranger's connection must not keep the program's out.

    scan->stop = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (scan->listener.get() < 0 || scan->stop.get() < 0 ||
        bind(scan->listener.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(scan->listener.get(), 8) != 0 ||
        getsockname(scan->listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      status = SANE_STATUS_IO_ERROR;
    } else {
      port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
  }
  if (status != SANE_STATUS_GOOD) {
    w.Int(status);
    w.Word(0);
    w.Word(kByteOrderLittleEndian);
    w.String(nullptr);
    Reply(client, w);
    return;
  }
  // From here the worker answers: START's reply waits for sane_start, which may warm a lamp.
  scan->id = next_scan_++;
  scan->uid = *client.uid;
  scan->handle = scanner->handle;
  scan->lock = &scanner->lock;
  scanner->release_after_scan = false;
  const size_t index = static_cast<size_t>(request.handle);
  Scan* raw = scan.get();
  scanner->scan = std::move(scan);
  scanner->scan_port = port;
  client.waiting = true;
  raw->worker = std::thread(Transfer, this, raw, index);
}

void Service::Transfer(Service* service, Scan* scan, size_t index) {
  SANE_Status status;
  {
    std::lock_guard<std::mutex> hold(*scan->lock);
    status = scan->cancelled ? SANE_STATUS_CANCELLED : sane_start(scan->handle);
    SANE_Parameters p{};
    if (status == SANE_STATUS_GOOD && sane_get_parameters(scan->handle, &p) == SANE_STATUS_GOOD) {
      std::lock_guard<std::mutex> parameters(scan->parameters_lock);
      scan->parameters = p;
      scan->have_parameters = true;
    }
  }
  service->Post({index, scan->id, true, status});
  if (status != SANE_STATUS_GOOD) {
    scan->finished = true;
    service->Post({index, scan->id, false, status});
    return;
  }
  // The data port is open to every local user for a moment: a connection from another uid than
  // the program's is closed, and the wait goes on until the program's own comes.
  Fd data;
  const uint64_t until = NowUsec() + static_cast<uint64_t>(kDataAcceptMs) * 1000;
  while (data.get() < 0 && !scan->cancelled) {
    const uint64_t now = NowUsec();
    if (now >= until) break;
    pollfd waits[2] = {{scan->listener.get(), POLLIN, 0}, {scan->stop.get(), POLLIN, 0}};
    if (poll(waits, 2, static_cast<int>((until - now) / 1000) + 1) <= 0 || (waits[1].revents & POLLIN)) break;
    Fd peer(accept4(scan->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (peer.get() < 0) continue;
    const std::optional<uid_t> uid = LoopbackPeerUid(peer.get());
    if (uid && *uid == scan->uid) {
      data = std::move(peer);
    } else {
      Log("scan data connection from uid %s refused: not the program's",
          uid ? std::to_string(*uid).c_str() : "unknown");
    }
  }
  scan->listener.Reset();
  if (data.get() < 0) {
    scan->finished = true;
    service->Post({index, scan->id, false, SANE_STATUS_CANCELLED});
    return;
  }
  // Each record: a big-endian length, then the bytes one sane_read gave.
  std::vector<uint8_t> record(4 + kRecordBytes);
  for (;;) {
    SANE_Int got = 0;
    {
      std::lock_guard<std::mutex> hold(*scan->lock);
      status = sane_read(scan->handle, record.data() + 4, static_cast<SANE_Int>(kRecordBytes), &got);
    }
    if (scan->cancelled) {
      status = SANE_STATUS_CANCELLED;
      break;
    }
    if (status != SANE_STATUS_GOOD) break;
    if (got <= 0) continue;
    const uint32_t length = static_cast<uint32_t>(got);
    record[0] = static_cast<uint8_t>(length >> 24);
    record[1] = static_cast<uint8_t>(length >> 16);
    record[2] = static_cast<uint8_t>(length >> 8);
    record[3] = static_cast<uint8_t>(length);
    if (!SendAll(data.get(), scan->stop.get(), record.data(), 4 + length)) {
      status = SANE_STATUS_CANCELLED;
      scan->cancelled = true;
      break;
    }
  }
  if (!scan->cancelled) {
    // The end: the marker in place of a length, then the status as one byte.
    const uint8_t end[5] = {0xFF, 0xFF, 0xFF, 0xFF, static_cast<uint8_t>(status)};
    SendAll(data.get(), scan->stop.get(), end, sizeof end);
  }
  data.Reset();
  scan->finished = true;
  service->Post({index, scan->id, false, status});
}

void Service::Post(const WorkerEvent& event) {
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    events_.push_back(event);
  }
  const uint64_t one = 1;
  if (write(worker_fd_.get(), &one, sizeof one) < 0) {
    // A full eventfd has a wake-up pending already.
  }
}

int Service::OnWorker(sd_event_source*, int, uint32_t, void* self) {
  static_cast<Service*>(self)->OnWorkerEvents();
  return 0;
}

void Service::OnWorkerEvents() {
  uint64_t count = 0;
  if (read(worker_fd_.get(), &count, sizeof count) < 0) {
    // Nothing to take: the events below are the truth.
  }
  std::deque<WorkerEvent> events;
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    events.swap(events_);
  }
  for (const WorkerEvent& event : events) {
    Scanner& scanner = *scanners_[event.scanner];
    if (!scanner.scan || scanner.scan->id != event.scan) continue;
    auto owner = clients_.find(scanner.owner);
    if (event.started) {
      if (owner == clients_.end()) continue;
      Client& client = *owner->second;
      Writer w;
      w.Int(event.status);
      w.Word(event.status == SANE_STATUS_GOOD ? scanner.scan_port : 0);
      w.Word(kByteOrderLittleEndian);
      w.String(nullptr);
      client.waiting = false;
      const uint64_t id = client.id;
      Reply(client, w);
      if (clients_.count(id)) Process(client);
      continue;
    }
    scanner.scan->worker.join();
    scanner.scan.reset();
    if (owner != clients_.end() && owner->second->waiting) {
      // The scan ended before its START was answered (it cannot, but never leave a client
      // waiting for an answer that will not come).
      owner->second->waiting = false;
    }
    if (scanner.release_after_scan) FinishRelease(scanner);
    if (relist_pending_) Relist();
  }
}

int RunService(const ServiceOptions& options) {
  Service service(options);
  return service.Run();
}

}  // namespace psl::scannerd
