// pushscan-listen: the desktop user's end of a scanner button. Runs in the user's graphical
// session and turns each press scanbd announces on the system bus into an event file and a start
// of the launcher, in the session's own environment (see pushscan-listen(1)).
//
//   pushscan-listen [--settings FILE] [--scanbd-conf FILE]
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "listen/listener.h"
#include "platform/host.h"
#include "platform/io.h"
#include "platform/os.h"
#include "platform/posix_host.h"
#include "press/press.h"
#include "press/settings.h"

namespace {

constexpr const char kUsage[] =
    "usage: pushscan-listen [--settings FILE] [--scanbd-conf FILE]\n"
    "       pushscan-listen --help\n";

void Log(const std::string& line) {
  // One write a line, so that lines of a restarting listener never interleave in the journal.
  psl::WriteAll(STDERR_FILENO, "pushscan-listen: " + line + "\n");
}

// Held for the listener's life: a second listener of the same user finds it taken. The lock
// goes with the process, however it ends.
int TakeLock(std::string* path) {
  psl::PosixHostConfig config;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) config.runtime_dir = runtime;
  const std::optional<std::string> folder = psl::UserTemporaryFolder(config, /*create=*/true);
  if (!folder) {
    *path = "the user's runtime folder";
    return -2;
  }
  *path = *folder + "/pushscan-listen.lock";
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return errno == EWOULDBLOCK ? -1 : -2;
  }
  return fd;
}

// scanbd's settings are everyone's to read; a megabyte is far beyond any real one.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  const bool read = psl::ReadAll(fd, 1 << 20, &text);
  ::close(fd);
  if (!read) return std::nullopt;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Resident in every session all day: only the code it runs is to count.
  psl::os::MapTouchedCodePagesOnly();
  psl::OpenMissingStandardDescriptors();
  std::string settings, scanbd_conf = "/etc/scanbd/scanbd.conf";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if ((arg == "--settings" || arg == "--scanbd-conf") && i + 1 < argc) {
      (arg == "--settings" ? settings : scanbd_conf) = argv[++i];
      continue;
    }
      std::cerr << "pushscan-listen: unknown argument " << psl::press::LogText(arg) << "\n"
              << kUsage;
    return 2;
  }
  // A write to a journal that has gone must not end the listener.
  ::signal(SIGPIPE, SIG_IGN);

  std::string lock_path;
  const int lock = TakeLock(&lock_path);
  if (lock == -1) {
    Log("another listener of uid " + std::to_string(::getuid()) + " runs already (" +
        lock_path + " is locked); this one ends");
    return 0;
  }
  if (lock < 0) {
    Log("cannot lock " + lock_path + ": " + std::strerror(errno));
    return 1;
  }

  // A machine whose scanner is not listed yet: nothing to listen for, and nothing failed (the
  // unit is not to restart at every log-in of every user).
  if (settings.empty() && ::access(psl::press::SettingsPathToRead().c_str(), F_OK) != 0 &&
      errno == ENOENT) {
    Log(std::string("no settings file ") + psl::press::kSettingsPath +
        " (see press.conf(5)): no scanner to listen for");
    return 0;
  }
  const psl::press::SettingsRead read =
      settings.empty() ? psl::press::ReadSettings() : psl::press::ReadSettings(settings, ::geteuid());
  if (!read.settings) {
    Log(read.error.Describe());
    return 1;
  }
  const std::string& scanbd_user = read.settings->scanbd_user;
  const struct passwd* pw = ::getpwnam(scanbd_user.c_str());
  if (pw == nullptr) {
    Log("scanbd's user " + psl::press::LogText(scanbd_user) + " does not exist");
    return 1;
  }
  psl::listen::ListenerOptions options;
  options.scanbd_uid = pw->pw_uid;
  options.uid = ::getuid();
  options.owner = {static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid())};
  options.log = Log;
  const std::optional<std::string> conf_text = ReadSmallFile(scanbd_conf);
  const int timeout_ms = psl::listen::ScanbdTimeoutMs(conf_text.value_or(""));
  if (!conf_text) Log("cannot read " + scanbd_conf + "; taking scanbd's poll interval as 500 ms");
  options.hold_window_ns = psl::listen::HeldWindowNs(timeout_ms);

  // The loop takes these signals as events; SIGCHLD blocked is what its child sources need.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  sd_event* event = nullptr;
  if (sd_event_default(&event) < 0) {
    Log("cannot make an event loop");
    return 1;
  }
  sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr);
  sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr);
  int status = 0;
  {
    psl::PosixHost host(psl::DefaultHostConfig());
    psl::listen::Listener listener(event, *read.settings, host, options);
    listener.Start();
    status = sd_event_loop(event);
  }
  sd_event_unref(event);
  ::close(lock);
  return status < 0 ? 1 : 0;
}
