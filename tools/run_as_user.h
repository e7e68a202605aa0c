// The one way the scanbd action script, running as root, starts anything as the desktop user:
// the new process keeps nothing of root's session or of the daemon that started the script.
#pragma once

#include <string>
#include <vector>

namespace psl {

struct RunAsUser {
  std::string user;                      // login name; its uid, gid and groups are taken
  std::string output;                    // "" keeps descriptors 1 and 2 (never a terminal),
                                         // else a file opened as the user, or /dev/null
  std::vector<std::string> environment;  // the whole environment, NAME=VALUE
  std::vector<std::string> argv;         // argv[0] is an absolute path
  // When not empty: an output file that is refused is said in one line on standard error,
  // starting with this, before standard error is replaced.
  std::string note_prefix;
};

// Every signal to its default and none blocked, as a freshly booted process has them: a daemon
// may leave them blocked or ignored, and both survive exec.
void ResetSignalState();

// Becomes `user` for good: the user's groups, gid and uid (from root, or staying the user), checked
// to hold and to be irreversible, and a new session keyring of the user's own. False with `error`
// otherwise; the process must then end.
bool SwitchToUser(const std::string& user, std::string* error);

// Runs `run`: a session of its own (kept when the process leads one already) without a controlling terminal, a new session keyring, standard
// input from /dev/null, no terminal on descriptors 0 to 2, descriptors 3 and up closed, the
// user's groups, gid and uid, the user's home folder as working folder (else /), then exec.
// Returns only on failure, with `error` set; when it had to fork to lead a session of its own it
// waits for the child and returns its exit status through `status` (>= 0).
bool ExecAsUser(const RunAsUser& run, std::string* error, int* status);

}  // namespace psl
