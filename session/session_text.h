// The text the session search reads, as pure functions of their input: a process's environment
// block, what the user's service manager and logind answer, X display names, and /proc's status
// and stat files. Nothing here touches the system; the search that gathers the text is in
// session_discovery.h.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace psl {

// Variables by name; sorted, so that what is handed on comes in a stable order.
using SessionEnvironment = std::map<std::string, std::string>;

// Longest value handed on. Display names, locales, desktop names and the paths of a session's
// runtime folder, authority file and bus all fit well within it.
constexpr std::size_t kMaxSessionValueBytes = 255;

// The variables a session may pass on: DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, XDG_CURRENT_DESKTOP, XDG_SESSION_TYPE, SWAYSOCK, LANG, LANGUAGE and
// LC_* (LC_ followed by capital letters and underscores), GTK_IM_MODULE, QT_IM_MODULE,
// XMODIFIERS and SANE_CONFIG_DIR.
bool IsSessionVariable(std::string_view name);
// A name a setting may add to those: a plain variable name, not one the user database or the
// loader decides (HOME, USER, LOGNAME, SHELL, PATH, LD_*).
bool IsExtraSessionVariableName(std::string_view name);
// 1 to kMaxSessionValueBytes bytes of UTF-8 without a control character (C0, DEL or C1): one
// that would split or forge a log line or hide itself on a terminal is never handed on.
bool IsPrintableSessionValue(std::string_view value);
// A login name as Debian's adduser allows it by default: a lower-case letter or "_", then up to
// 31 lower-case letters, digits, "_", "." or "-".
bool IsLoginName(std::string_view name);
// A printable value (IsPrintableSessionValue) that is an absolute path without a ".." part.
bool IsAbsolutePathValue(std::string_view value);
// Only the allowed variables with printable values; `dropped` (when given) gets the names of the
// allowed ones left out for their value.
// `more_names` are allowed too (names the settings add).
SessionEnvironment FilterSessionEnvironment(const SessionEnvironment& raw,
                                            std::vector<std::string>* dropped = nullptr,
                                            const std::vector<std::string>& more_names = {});

// A process's environment block as /proc/PID/environ gives it: NAME=VALUE entries, each ended by
// a NUL byte. A last entry cut short by a bounded read is left out, as are entries without "=".
SessionEnvironment ParseEnvironmentBlock(std::string_view block);
// What `systemctl show-environment` prints: NAME=VALUE a line, a value with blanks or special
// characters written $'...' with backslash escapes. An entry that cannot be decoded is left out.
// None when the text is no service manager's answer: a manager always has variables and prints
// nothing else, so an answer without a NAME=VALUE line, or with a line of anything else (in a
// chroot systemctl says "Running in chroot, ignoring command" and ends with status 0), means
// that no manager answered.
std::optional<SessionEnvironment> ParseManagerEnvironment(std::string_view text);

// An X display name, HOST:NUMBER[.SCREEN]; the host is empty for a local display.
struct XDisplayName {
  std::string host;
  int number = 0;
  int screen = 0;
};
std::optional<XDisplayName> ParseXDisplayName(std::string_view display);

// One of logind's sessions as `loginctl show-session` describes it.
struct LoginSession {
  std::string id;
  long uid = -1;
  std::string type;           // x11, wayland, mir, tty, unspecified
  std::string session_class;  // user, greeter, lock-screen, background
  std::string state;          // online, active, closing
  std::string display;        // the X display of an x11 session, as logind was told it
  long leader = 0;            // the process that opened the session; 0 when unknown
  bool active = false;
  bool remote = true;
};
// `loginctl list-sessions --no-legend`: each session's id and user id; lines that do not start
// with a plain session id and a number are skipped.
std::vector<std::pair<std::string, long>> ParseSessionList(std::string_view text);
// `loginctl show-session ID --property=...`: NAME=VALUE lines.
LoginSession ParseSessionProperties(std::string id, std::string_view text);
// An active session of a user at this machine (not a greeter's, not a remote one) with a display
// server: type x11 or wayland.
bool IsActiveLocalGraphicalSession(const LoginSession& session);

// A whole number of at most `max_digits` decimal digits, nothing else.
std::optional<long> ParseSmallNumber(std::string_view text, std::size_t max_digits);
// The real user id in a /proc/PID/status file.
std::optional<long> RealUidOfStatus(std::string_view status);
// The start time (clock ticks after boot) in a /proc/PID/stat file.
std::optional<unsigned long long> StartTimeOfStat(std::string_view stat);
// The session id (the process id of its session leader) in a /proc/PID/stat file.
std::optional<long> SessionIdOfStat(std::string_view stat);

}  // namespace psl
