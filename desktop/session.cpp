// The session's facts, read once from the environment, and the look at who serves the Wayland
// display. Nothing here waits on anything: the Wayland socket is connected without blocking.
#include "desktop/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/host.h"
#include "platform/os.h"

namespace psl {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The effective ids of whoever listens on the socket at `path`, when it accepts us at once.
struct Peer {
  std::int32_t pid = 0;
  uid_t uid = 0;
};
std::optional<Peer> PeerOfSocket(const std::string& path) {
#ifdef SO_PEERCRED
  struct sockaddr_un address {};
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a listener whose queue is full answers EAGAIN instead of holding us.
  const FileRef socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
  return Peer{cred.pid, cred.uid};
#else
  // No peer credentials by pid on this system: no compositor can be named.
  (void)path;
  return std::nullopt;
#endif
}

}  // namespace

SessionFacts SessionFactsFromEnvironment() {
  SessionFacts facts;
  facts.runtime_dir = Env("XDG_RUNTIME_DIR");
  if (!StartsWith(facts.runtime_dir, "/")) facts.runtime_dir.clear();
  facts.display = Env("DISPLAY");
  facts.wayland_display = Env("WAYLAND_DISPLAY");
  facts.sway_socket = Env("SWAYSOCK");
  if (facts.sway_socket.empty()) facts.sway_socket = Env("I3SOCK");
  facts.session_bus = Env("DBUS_SESSION_BUS_ADDRESS");
  // The bus that systemd's user manager starts sits in the runtime folder; sd-bus looks there
  // too, but only a socket of ours is taken.
  if (facts.session_bus.empty() && !facts.runtime_dir.empty() &&
      IsOwnSocket(facts.runtime_dir + "/bus")) {
    facts.session_bus = "unix:path=" + facts.runtime_dir + "/bus";
  }
  return facts;
}

bool IsOwnSocket(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

std::string WaylandSocketPath(const SessionFacts& facts) {
  if (facts.wayland_display.empty()) return {};
  if (facts.wayland_display.front() == '/') return facts.wayland_display;
  if (facts.runtime_dir.empty()) return {};
  return facts.runtime_dir + "/" + facts.wayland_display;
}

CompositorPeer IdentifyCompositor(const SessionFacts& facts) {
  CompositorPeer result;
  const std::string socket = WaylandSocketPath(facts);
  if (socket.empty()) {
    result.why = facts.wayland_display.empty() ? "WAYLAND_DISPLAY is not set"
                                               : "no runtime folder for WAYLAND_DISPLAY";
    return result;
  }
  if (!IsOwnSocket(socket)) {
    result.why = socket + " is no socket of ours";
    return result;
  }
  const std::optional<Peer> peer = PeerOfSocket(socket);
  if (!peer) {
    result.why = "nobody answers on " + socket;
    return result;
  }
  if (peer->uid != ::geteuid()) {
    result.why = "the peer of " + socket + " belongs to another user";
    return result;
  }
  result.pid = peer->pid;
  result.name = os::ProcessName(peer->pid).value_or(std::string());
  if (StartsWith(result.name, "sway")) {
    result.compositor = Compositor::kSway;
  } else if (StartsWith(result.name, "kwin")) {
    result.compositor = Compositor::kKWin;
  } else if (result.name == "gnome-shell") {
    result.compositor = Compositor::kGnomeShell;
  } else {
    result.compositor = Compositor::kOther;
  }
  result.why = "the peer of " + socket + " is " +
               (result.name.empty() ? std::string("an unnamed process") : result.name) +
               " (pid " + std::to_string(peer->pid) + ")";
  return result;
}

std::string SwaySocketPath(const SessionFacts& facts, std::int32_t compositor_pid,
                           std::string* why) {
  why->clear();
  if (!facts.sway_socket.empty()) {
    if (IsOwnSocket(facts.sway_socket)) {
      *why = "SWAYSOCK names " + facts.sway_socket;
      return facts.sway_socket;
    }
    *why = "SWAYSOCK names " + facts.sway_socket + ", no socket of ours; ";
  }
  if (facts.runtime_dir.empty() || compositor_pid <= 0) {
    *why += "no sway socket: no runtime folder or no compositor";
    return {};
  }
  // The name sway gives its socket when it was not told one.
  const std::string named = facts.runtime_dir + "/sway-ipc." + std::to_string(::geteuid()) + "." +
                            std::to_string(compositor_pid) + ".sock";
  if (IsOwnSocket(named)) {
    *why += "sway's own socket " + named;
    return named;
  }
  *why += "no sway socket at " + named;
  return {};
}

}  // namespace psl
