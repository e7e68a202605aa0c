// Finding, from outside it, the graphical session a user is in, and the environment a program of
// that user needs to appear there. A scanner-button daemon runs its action script as root, with
// none of the desktop's variables; pushscan-session answers that script with what is found here,
// so that the script only has to switch to the user.
//
// Where the values come from: logind's list of sessions (loginctl), the environment of the user's
// service manager (systemctl --user --machine=USER@ show-environment), and the environments of the
// user's own processes under /proc. Those values are the session's claims, not facts: they are
// checked as text only (allowed name, printable, bounded) and handed on as the environment of the
// user's own program, which reaches its display, bus and files with the user's own rights. Root
// never opens, follows or runs a path taken from them. The only looks at the file system are at
// paths built here: the X socket of a display number parsed from DISPLAY, and the user's runtime
// folder and its bus socket under the host's rule.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "session/session_text.h"

namespace psl {

// Whether a local display's socket may be trusted with the user's authority cookie.
enum class XSocketTrust {
  kTrusted,           // the socket and its folder belong to root or the user
  kNoFolder,          // no socket folder (or a link in its place)
  kFolderNotTrusted,  // the folder belongs to someone else, or others may replace what is in it
  kNoSocket,          // no socket of that number: no server runs there
  kSocketNotTrusted,  // the socket belongs to another user, or is no socket
  kServerNotTrusted,  // the server that answers at the display's address (its abstract name
                      // first, as the X library connects, then the socket) is another user's
  kNoAbstractName,    // Linux: the server listens on the socket but holds no abstract name,
                      // which anyone may then bind and be connected to by the X library
};
// Looks at SOCKET_FOLDER/XNUMBER without following a link: the folder is opened without
// following one and the socket looked up in that opened folder. Nothing connects to it, and the
// path is built here from the number alone, so a session's value never names what is looked at.
// On Linux an X client tries the abstract socket of the same name first; a server that made the
// file socket holds that name as long as it runs, but one that ended and left its file behind
// frees it, and nothing here can see who took it since.
XSocketTrust CheckXDisplaySocket(const std::string& socket_folder, int number, uid_t uid);
const char* DescribeXSocketTrust(XSocketTrust trust);

// Runs `argv[0]` (an absolute path) with only `env` as its environment, nothing on its standard
// input, no descriptor of ours but its output, and in a process group of its own; gives its
// standard output when it ends with status 0 within timeout_ms and writes at most max_bytes.
// Otherwise the group is killed and reaped and none is given: a peer that stalls costs at most
// the bound.
std::optional<std::string> RunForOutput(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, int timeout_ms,
                                        std::size_t max_bytes);

// What is asked: whose session, and what the settings fix.
struct SessionRequest {
  std::string user;  // login name, as the system's user database gives it
  uid_t uid = 0;
  std::string home;
  std::string shell;
  // Each "auto" (find it), "none" (leave it out) or the value itself, checked by the caller.
  std::string display = "auto";
  std::string xauthority = "auto";
  std::string runtime_dir = "auto";
  // Variables passed on besides the usual ones (each IsExtraSessionVariableName).
  std::vector<std::string> more_variables;
  // Folders searched for loginctl and systemctl, in PATH form.
  std::string search_path = "/usr/sbin:/usr/bin:/sbin:/bin";
  // Where the system keeps these; tests point them elsewhere.
  std::string proc_root = "/proc";
  std::string x11_socket_folder = "/tmp/.X11-unix";
  std::string user_runtime_root = "/run/user";
  // Bound of each question to loginctl or systemctl.
  int command_timeout_ms = 5000;
};

// What was found.
struct SessionAnswer {
  bool found = false;
  // Where the session was found ("logind session 3 (wayland)", "process 1234", ...) or, when
  // none was, one line of what was looked at and why each place gave nothing.
  std::string description;
  // The whole environment of the user's program, NAME=VALUE: the user's own HOME, USER, LOGNAME,
  // SHELL and PATH, then the session's allowed variables.
  std::vector<std::string> environment;
  // The user's service manager answered: a program started inside it belongs to the user's
  // own services, not to the daemon that reacted to the button.
  bool service_manager = false;
  // What was left out on the way, one short line each (never the value itself).
  std::vector<std::string> notes;
};

// Finds the session of request.user and the environment for its programs. A session counts only
// when it has a usable display (an X display whose socket and folder belong to root or the user,
// or a Wayland socket name in the user's runtime folder), unless the settings name the display
// or say "none". When nothing counts, found is false and nothing may be started.
SessionAnswer FindUserSession(const SessionRequest& request);

}  // namespace psl
