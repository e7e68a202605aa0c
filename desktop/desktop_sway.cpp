// sway's route: its IPC socket takes the command "[pid=N] focus", which switches to the
// window's workspace and focuses it, and answers whether any window matched. The protocol is the
// i3 one: "i3-ipc", then a 32-bit length and type in host order, then JSON text.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/desktop_routes.h"

namespace psl {
namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;
constexpr std::uint32_t kGetTree = 4;
// A tree of a busy desktop is some hundred KiB; anything far larger is no answer of sway's.
constexpr std::uint32_t kMaxReply = 16u << 20;

bool ReadFully(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects to sway's socket and checks that its peer is of our user; -1 when not.
int ConnectToSway(const std::string& path, std::string* why) {
  struct sockaddr_un address {};
  if (path.size() >= sizeof address.sun_path) {
    *why = "the sway socket's path is too long";
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *why = "sway's socket " + path + " does not answer";
    ::close(fd);
    return -1;
  }
#ifdef SO_PEERCRED
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::geteuid()) {
    *why = "the peer of " + path + " is not of our user";
    ::close(fd);
    return -1;
  }
#endif
  return fd;
}

// One request and its reply; the blocking calls are bounded by the child they run in.
bool Exchange(int fd, std::uint32_t type, const std::string& payload, std::string* reply) {
  std::string message(kMagic, sizeof kMagic);
  const std::uint32_t header[2] = {static_cast<std::uint32_t>(payload.size()), type};
  message.append(reinterpret_cast<const char*>(header), sizeof header);
  message += payload;
  if (!WriteAll(fd, message)) return false;
  char magic[sizeof kMagic];
  std::uint32_t answer[2];
  if (!ReadFully(fd, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 ||
      !ReadFully(fd, reinterpret_cast<char*>(answer), sizeof answer) || answer[1] != type ||
      answer[0] > kMaxReply) {
    return false;
  }
  reply->assign(answer[0], '\0');
  return ReadFully(fd, &(*reply)[0], reply->size());
}

// The scalar values (numbers, true, false, null, or a string's raw text) of every member named
// `key` anywhere in a JSON text. Strings are skipped whole, so text inside a window title can
// never pass for a member.
std::vector<std::string> MemberValues(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  std::string last_string;
  bool last_was_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      std::string text;
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        text += json[i];
      }
      last_string = std::move(text);
      last_was_string = true;
      continue;
    }
    if (c == ':' && last_was_string && last_string == key) {
      std::size_t at = i + 1;
      while (at < json.size() && (json[at] == ' ' || json[at] == '\n' || json[at] == '\t')) ++at;
      if (at < json.size() && json[at] == '"') {
        std::string text;
        for (++at; at < json.size() && json[at] != '"'; ++at) {
          if (json[at] == '\\' && at + 1 < json.size()) ++at;
          text += json[at];
        }
        values.push_back(std::move(text));
        i = at;
        last_was_string = false;
        continue;
      }
      std::size_t end = at;
      while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ']' &&
             json[end] != ' ' && json[end] != '\n') {
        ++end;
      }
      values.push_back(json.substr(at, end - at));
      i = end - 1;
      last_was_string = false;
      continue;
    }
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') last_was_string = false;
  }
  return values;
}

// The pid of the focused node of sway's tree ("" when no view is focused): the member "pid" of
// the one object whose own member "focused" is true. Members of nested objects are told apart
// by depth; strings are skipped whole, as above.
std::string FocusedPid(const std::string& json) {
  struct Frame {
    bool focused = false;
    std::string pid;
  };
  std::vector<Frame> frames;
  std::string key;
  bool after_key = false;  // a member's name and its colon were read: its value comes next
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      std::string text;
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        text += json[i];
      }
      if (!after_key) {
        key = std::move(text);
      } else {
        after_key = false;
      }
      continue;
    }
    if (c == ':') {
      after_key = true;
      continue;
    }
    if (c == '{' || c == '[') {
      frames.emplace_back();
      after_key = false;
      continue;
    }
    if (c == '}' || c == ']') {
      if (frames.empty()) return {};
      const Frame done = frames.back();
      frames.pop_back();
      if (c == '}' && done.focused) return done.pid;
      after_key = false;
      continue;
    }
    if (after_key && c != ' ' && c != '\n' && c != '\t' && c != '\r' && !frames.empty()) {
      std::size_t end = i;
      while (end < json.size() && json[end] != ',' && json[end] != '}' && json[end] != ']' &&
             json[end] != ' ' && json[end] != '\n') {
        ++end;
      }
      const std::string value = json.substr(i, end - i);
      if (key == "focused") frames.back().focused = value == "true";
      if (key == "pid") frames.back().pid = value;
      after_key = false;
      i = end - 1;
    }
  }
  return {};
}

}  // namespace

RouteOutcome ActivateThroughSway(const std::string& socket, std::int32_t pid,
                                 std::int64_t deadline_ns) {
  const std::string id = std::to_string(pid);
  return RunRouteChild(
             [&](int out) {
               std::string why;
               const int fd = ConnectToSway(socket, &why);
               if (fd < 0) {
                 WriteAll(out, why);
                 return kRouteUnavailable;
               }
               std::string reply;
               // Only the decimal id goes into the command: criteria syntax cannot be smuggled
               // in.
               if (!Exchange(fd, kRunCommand, "[pid=" + id + "] focus", &reply)) {
                 WriteAll(out, "sway gave no answer to the focus command");
                 return kRouteUnavailable;
               }
               const std::vector<std::string> success = MemberValues(reply, "success");
               if (!success.empty() && success.front() == "true") {
                 // Done when sway's focused node is the process's: sway focuses before it
                 // answers, so one look tells.
                 std::string tree;
                 if (!Exchange(fd, kGetTree, "", &tree)) {
                   WriteAll(out, "sway took the focus command but gave no tree to look at");
                   return kRouteUnavailable;
                 }
                 const std::string focused = FocusedPid(tree);
                 if (focused != id) {
                   WriteAll(out, "sway took the focus command, but its focused node is " +
                                     (focused.empty() ? std::string("no window")
                                                      : "of " + focused) +
                                     ", not of " + id);
                   return kRouteUnavailable;
                 }
                 WriteAll(out, "sway focused the window of " + id);
                 return kRouteActed;
               }
               const std::vector<std::string> error = MemberValues(reply, "error");
               WriteAll(out, "sway: " +
                                 (error.empty() ? std::string("the focus failed") : error.front()) +
                                 " (pid " + id + ")");
               return kRouteNoWindow;
             },
             deadline_ns, "sway did not answer in time")
      .outcome;
}

PlannedRoute::Window SwaySeesWindow(const std::string& socket, std::int32_t pid,
                                    std::int64_t deadline_ns, std::string* why) {
  const std::string id = std::to_string(pid);
  RouteChildEnd end = RunRouteChild(
      [&](int out) {
        std::string reason;
        const int fd = ConnectToSway(socket, &reason);
        if (fd < 0) {
          WriteAll(out, reason);
          return kRouteUnavailable;
        }
        std::string tree;
        if (!Exchange(fd, kGetTree, "", &tree)) {
          WriteAll(out, "sway gave no tree");
          return kRouteUnavailable;
        }
        for (const std::string& value : MemberValues(tree, "pid")) {
          if (value == id) {
            WriteAll(out, "sway's tree holds a window of " + id);
            return kRouteActed;
          }
        }
        WriteAll(out, "no window of " + id + " in sway's tree");
        return kRouteNoWindow;
      },
      deadline_ns, "sway did not answer in time");
  *why = std::move(end.outcome.why);
  return end.window;
}

}  // namespace psl
