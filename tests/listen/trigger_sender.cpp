// A stand-in for scanbd on the system bus, for the listener's tests and benchmark: sends
// `trigger` signals as scanbd does (object, interface, one `as` of NAME=VALUE strings), from a
// connection that owns scanbd's name when asked to, broadcast or straight to one connection.
//
//   psl-trigger-sender [--own] [--to NAME] [--count N] [--interval-us U] [--device D]
//                      [--action A] [--hold-ms M] [--stamps FILE]
//
// In D, "{n}" becomes the number of the signal (0, 1, ...), so that each is a press of its own.
// With --own it waits until the name is its own (and fails when the bus refuses). --hold-ms keeps
// the connection (and the name) that long after the last signal. --stamps writes, per signal,
// the CLOCK_MONOTONIC nanoseconds right before it was sent, one a line.
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::int64_t Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string WithNumber(std::string text, long n) {
  const std::size_t at = text.find("{n}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(n));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool own = false;
  std::string to, device = "pslbtn:libusb:001:004", action = "scan", stamps;
  long count = 1, interval_us = 0, hold_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--own") {
      own = true;
    } else if (arg == "--to" && has_value) {
      to = argv[++i];
    } else if (arg == "--count" && has_value) {
      count = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--interval-us" && has_value) {
      interval_us = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--device" && has_value) {
      device = argv[++i];
    } else if (arg == "--action" && has_value) {
      action = argv[++i];
    } else if (arg == "--hold-ms" && has_value) {
      hold_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--stamps" && has_value) {
      stamps = argv[++i];
    } else {
      std::fprintf(stderr, "psl-trigger-sender: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    std::fprintf(stderr, "psl-trigger-sender: no system bus: %s\n", std::strerror(-r));
    return 1;
  }
  if (own) {
    r = sd_bus_request_name(bus, "de.kmux.scanbd.server", 0);
    if (r < 0) {
      std::fprintf(stderr, "psl-trigger-sender: cannot own the name: %s\n", std::strerror(-r));
      return 1;
    }
  }
  std::FILE* stamp_file = stamps.empty() ? nullptr : std::fopen(stamps.c_str(), "w");
  for (long n = 0; n < count; ++n) {
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_signal(bus, &m, "/de/kmux/scanbd/server", "de.kmux.scanbd.server",
                                  "trigger");
    if (r >= 0 && !to.empty()) r = sd_bus_message_set_destination(m, to.c_str());
    const std::string device_entry = "SCANBD_DEVICE=" + WithNumber(device, n);
    const std::string action_entry = "SCANBD_ACTION=" + WithNumber(action, n);
    // What scanbd puts before them: its function values and its own environment.
    const char* entries[] = {"SCANBD_FUNCTION=0", "SCANBD_FUNCTION_MODE=Color",
                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PWD=/", "USER=saned",
                             "HOME=/var/lib/saned", device_entry.c_str(), action_entry.c_str(),
                             nullptr};
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(entries));
    if (stamp_file != nullptr) std::fprintf(stamp_file, "%lld\n", static_cast<long long>(Now()));
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) {
      std::fprintf(stderr, "psl-trigger-sender: cannot send: %s\n", std::strerror(-r));
      return 1;
    }
    sd_bus_flush(bus);
    if (interval_us > 0) usleep(static_cast<useconds_t>(interval_us));
  }
  if (stamp_file != nullptr) std::fclose(stamp_file);
  sd_bus_flush(bus);
  if (hold_ms > 0) usleep(static_cast<useconds_t>(hold_ms) * 1000);
  sd_bus_flush_close_unref(bus);
  return 0;
}
