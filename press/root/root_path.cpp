// The root path's looks at the system: whose paths root may trust, and the session search for
// the settings' user.
#include "press/root/root_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/os.h"
#include "press/press.h"
#include "session/session_text.h"

namespace psl::press {
namespace {

// The walk up in TrustRefusal cuts "/usr" down to an empty string, which stands for the root
// folder; lstat fails on an empty path, so it is turned back into "/".
std::string Shown(const std::string& path) { return path.empty() ? "/" : path; }

// Root's alone: root's, and writable by no one else (a sticky folder aside where `sticky_ok`).
bool RootsAlone(const struct stat& st, bool sticky_ok) {
  // The owner can change the mode bits at will, so under another uid tight bits prove nothing.
  if (st.st_uid != 0) return false;
  // 022 is the write bit of group and of others: 0755 passes, 0775 and 0757 do not.
  if ((st.st_mode & 022) == 0) return true;
  // Lets a folder such as /tmp (mode 1777) stand above a path, but never be the path itself, for
  // which TrustRefusal passes false.
  return sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::string TrustRefusal(const std::string& path, bool folder) {
  if (!IsAbsolutePathValue(path)) return path + " is not an absolute path";
  const std::optional<std::string> resolved = os::ResolvedPath(path);
  std::string plain = path;
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  if (!resolved) return path + " does not exist";
  // Compared as text, which is why trailing slashes are dropped first: "/opt/tools/" is held
  // against the resolved "/opt/tools".
  if (*resolved != plain) return path + " holds a link or a . or .. part";
  struct stat st {};
  if (::lstat(plain.c_str(), &st) != 0) return path + " does not exist";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return path + (folder ? " is no folder" : " is no regular file");
  }
  if (!RootsAlone(st, false)) return path + " must belong to root and be writable by root only";
  // For "/usr/bin/x" this looks at "/usr/bin", "/usr" and then "/", where the empty string ends
  // the loop; a plain "/" has nothing above it and takes no step.
  for (std::string above = plain; above.size() > 1;) {
    above.erase(above.find_last_of('/'));
    struct stat up {};
    // A folder that cannot be looked at is refused like one that others may write to.
    if (::lstat(Shown(above).c_str(), &up) != 0 || !RootsAlone(up, true)) {
      return Shown(above) + ", above " + path + ", must belong to root and be writable by root only";
    }
  }
  return "";
}

std::optional<SettingsError> CheckRootPaths(const Settings& settings, const std::string& file) {
  // LineOf gives 0 for a key the file does not set, so a built-in launcher path that fails is
  // reported against the whole file.
  const auto error = [&](const std::string& key, const std::string& why) {
    return SettingsError{file, settings.LineOf(key), key + ": " + why};
  };
  if (!settings.tools_path.empty()) {
    if (std::string why = TrustRefusal(settings.tools_path, true); !why.empty()) {
      return error("tools_path", why);
    }
  }
  const std::pair<const char*, const std::string*> programs[] = {
      {"launcher", &settings.launcher},
      {"session_tool", &settings.session_tool},
      {"pushscan_event", &settings.pushscan_event},
      {"explain", &settings.explain},
  };
  for (const auto& [key, path] : programs) {
    if (std::string(key) != "launcher" && settings.LineOf(key) == 0) continue;
    if (std::string why = TrustRefusal(*path, false); !why.empty()) return error(key, why);
  }
  return std::nullopt;
}

std::optional<SessionRequest> SessionRequestFor(const Settings& settings, std::string* why) {
  // The entry lies in storage that a later lookup may overwrite, so its fields are copied out at
  // once. A failed lookup gives null just as an unknown name does.
  const struct passwd* pw = ::getpwnam(settings.user.c_str());
  if (pw == nullptr) {
    *why = "no user " + settings.user;
    return std::nullopt;
  }
  SessionRequest request;
  request.user = settings.user;
  request.uid = pw->pw_uid;
  request.home = pw->pw_dir != nullptr ? pw->pw_dir : "";
  request.shell = pw->pw_shell != nullptr ? pw->pw_shell : "";
  if (!IsPrintableSessionValue(request.home) || request.home.front() != '/') {
    *why = settings.user + ": the home folder in the user database is no plain absolute path";
    return std::nullopt;
  }
  // Unlike a bad home folder, a bad shell does not end the request; it is replaced.
  if (!IsPrintableSessionValue(request.shell) || request.shell.front() != '/') {
    request.shell = "/bin/sh";
  }
  request.display = settings.display;
  request.xauthority = settings.xauthority;
  request.runtime_dir = settings.runtime_dir;
  request.more_variables = settings.pass_variables;
  // With tools_path "/opt/t" the search runs "/opt/t:/usr/sbin:/usr/bin:/sbin:/bin". TakeLine
  // refuses a colon in tools_path, so a parsed setting adds exactly one folder.
  request.search_path = settings.tools_path.empty() ? kRootSearchPath
                                                    : settings.tools_path + ":" + kRootSearchPath;
  return request;
}

}  // namespace psl::press
