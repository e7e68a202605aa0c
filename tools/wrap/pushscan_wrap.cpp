// Makes a scanning-application bundle around any program, for the launcher to start:
//
//   pushscan-wrap --exec PROGRAM [--version X.Y.Z] [--database DIR] [--device NAME]...
//                 [--network-device NAME]... [--profile NAME] [--push-arg TEMPLATE]...
//                 [--ui-arg TEMPLATE]... [--pass-arguments] [--per-mode] [--replace] DEST
//
// DEST/Orlavo.app gets an Info.plist with that version (which names the instance folder), the
// program and its argument templates, a device database (the regular files of DIR and one file
// per --device), and as its executable the wrapper, which reports its process id the launcher's
// way and then replaces itself with PROGRAM. The bundle is laid out under a temporary name in
// DEST and renamed into place, so a half-made bundle is never seen; an existing
// DEST/Orlavo.app is left alone unless --replace is given (it is then swapped out only once the
// new one is complete, so its own database can be read with --database), and a failed run
// leaves nothing behind.
//
// The tool is meant to be run as root (the bundle goes beside the system's launcher), on a
// database folder that may belong to a user: it copies only regular files that it opens without
// following a link, as root only those of root or of the user who invoked it, and never gives a
// copy more permissions than its original. As root, DEST and every folder above it must belong
// to root or that user and be writable by nobody else (a sticky folder aside), and the bundle is
// built and, after a failure, removed through descriptors only: nothing is done by a path that
// another user could point elsewhere while the tool runs.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bounded_child.h"
#include "platform/io.h"
#include "platform/os.h"
#include "platform/posix_host.h"
#include "plist/plist.h"
#include "plist/xml_text.h"
#include "pushscan/device_database.h"
#include "pushscan/sane_device.h"
#include "scanning_app/wrap_keys.h"
#include "tools/wrap/arg_templates.h"

#ifndef O_PATH
#define O_PATH O_RDONLY  // only passed through on the way to the folder checked
#endif

namespace {

constexpr const char kUsage[] =
    "usage: pushscan-wrap --exec PROGRAM [--version X.Y.Z] [--database DIR] [--device NAME]...\n"
    "                     [--network-device NAME]... [--profile NAME] [--push-arg TEMPLATE]...\n"
    "                     [--ui-arg TEMPLATE]... [--pass-arguments] [--per-mode] [--replace]\n"
    "                     DEST\n"
    "       pushscan-wrap --list-profiles\n"
    "placeholders: {sane-device} {device} {driver} {scan-type} {adf-type} {event-type}"
    " {event-file}\n";

// Removes everything below the open folder `folder`, each entry relative to its folder's
// descriptor, never following a link: a folder swapped for a link meanwhile is only unlinked.
void RemoveContentsAt(int folder) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (::unlinkat(folder, name.c_str(), 0) == 0) continue;
    const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    RemoveContentsAt(sub);
    ::close(sub);
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

// The bundle being laid out, removed by any failure from the moment it exists: DEST's
// descriptor, the temporary name in it, and the descriptor of the folder made under that name.
struct Building {
  int dest = -1;
  std::string name;
  int folder = -1;
};
Building g_building;

void RemoveBuilding() {
  if (g_building.folder < 0) return;
  RemoveContentsAt(g_building.folder);
  // Only when the name still holds the folder made: a name swapped for something else is left.
  struct stat made {}, named {};
  if (::fstat(g_building.folder, &made) == 0 &&
      ::fstatat(g_building.dest, g_building.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      made.st_dev == named.st_dev && made.st_ino == named.st_ino) {
    ::unlinkat(g_building.dest, g_building.name.c_str(), AT_REMOVEDIR);
  }
  g_building.folder = -1;
}

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "pushscan-wrap: " << problem << "\n" << kUsage;
  std::exit(2);
}

[[noreturn]] void Fail(const std::string& problem) {
  RemoveBuilding();
  std::cerr << "pushscan-wrap: " << problem << "\n";
  std::exit(1);
}

std::string Error() { return std::strerror(errno); }

// One to three dot-separated decimal numbers; the launcher takes "major.minor" from it.
bool IsVersion(const std::string& text) {
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start || at - start > 9) return false;
    ++parts;
    if (at == text.size()) return parts <= 3;
    if (text[at] != '.') return false;
    ++at;
  }
}

// PROGRAM as the user named it: a path, or a name looked up in PATH. Always absolute.
std::string ResolveProgram(const std::string& name) {
  if (name.empty()) Usage("--exec needs a program");
  if (name.find('/') != std::string::npos) {
    if (name.front() == '/') return name;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) Fail("cannot tell the working folder: " + Error());
    return std::string(cwd) + "/" + name;
  }
  const char* path = std::getenv("PATH");
  if (std::optional<std::string> found =
          psl::FindInSearchPath(path != nullptr ? path : "/usr/bin:/bin", name)) {
    return *found;
  }
  Fail("no program " + name + " in PATH");
}

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Users whose files root may copy besides its own: the one who ran the tool, and the one who
// ran sudo to run it.
std::vector<uid_t> InvokingUsers() {
  std::vector<uid_t> users{::getuid()};
  if (const char* sudo = std::getenv("SUDO_UID")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(sudo, &end, 10);
    if (errno == 0 && *sudo != '\0' && *end == '\0') users.push_back(static_cast<uid_t>(uid));
  }
  return users;
}

bool RunAsRoot() { return ::geteuid() == 0; }

// Whether root may take what a user made: root's own, or an invoking user's.
bool TrustedOwner(uid_t uid) {
  const std::vector<uid_t> allowed = InvokingUsers();
  return uid == 0 || std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

// "user 1001 (mallory)", or the number alone for a user the system does not name.
std::string UserText(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return "user " + std::to_string(uid) +
         (pw != nullptr && pw->pw_name != nullptr ? " (" + std::string(pw->pw_name) + ")" : "");
}

// Why root must not act in or on an item, as its descriptor shows it; empty when it may: the
// item belongs to root or an invoking user, and, when writable_by_owner_only, nobody else may
// change it (a sticky folder aside, where nobody may move another's entry).
std::string Distrust(const struct stat& st, bool writable_by_owner_only) {
  if (!TrustedOwner(st.st_uid)) {
    return "it belongs to " + UserText(st.st_uid) + ", neither root nor the user who ran this tool";
  }
  if (writable_by_owner_only && (st.st_mode & 022) != 0 &&
      !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
    return "its group or others may change it";
  }
  return {};
}

// Opens the folder at an absolute path, one component at a time, relative to the folder before
// and without following a link; a link anywhere ends the tool. With check_all (as root), every
// folder on the way must pass Distrust, so that nobody else can change what the path leads to.
int OpenFolderNoLinks(const std::string& path, const std::string& what, bool check_all) {
  int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) Fail("cannot open /: " + Error());
  std::string reached = "/";
  std::istringstream parts(path);
  const auto check = [&](const std::string& shown) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) Fail("cannot look at " + shown + ": " + Error());
    if (!check_all) return;
    const std::string why = Distrust(st, true);
    if (!why.empty()) Fail("refusing " + what + " " + path + ": " + shown + ": " + why);
  };
  check(reached);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty() || part == ".") continue;
    const int next = ::openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    reached += (reached.back() == '/' ? "" : "/") + part;
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat st {};
      if (::fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        Fail("refusing " + what + " " + path + ": " + reached + " is a symbolic link");
      }
      Fail(what + " " + path + " is not a folder");
    }
    if (next < 0) Fail("cannot open " + what + " " + path + ": " + reached + ": " + Error());
    ::close(folder);
    folder = next;
    check(reached);
  }
  // Reopened for reading and writing entries; O_PATH only passes through.
  const int opened = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) Fail("cannot open " + what + " " + path + ": " + Error());
  ::close(folder);
  return opened;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) Fail("cannot tell the working folder: " + Error());
  return std::string(cwd) + "/" + path;
}

// The wrapper executable, open: the installed one beside this tool's installation; in a build
// with the tests, and only for the tool of the build tree itself, the one of that build tree.
// As root it must belong to root and be writable by root only, since every user of the bundle
// runs it.
int OpenWrapper(std::string* shown) {
  std::vector<std::string> candidates;
  const std::optional<std::string> self = psl::os::ExecutablePath();
  if (self) candidates.push_back(ParentFolder(*self) + "/../lib/pushscan/pushscan-wrapper");
#ifdef PSL_WRAPPER_BUILD_PATH
  if (self && *self == PSL_WRAP_BUILD_PATH) candidates.push_back(PSL_WRAPPER_BUILD_PATH);
#endif
  for (const std::string& candidate : candidates) {
    const int in = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0 && errno == ENOENT) continue;
    if (in < 0) Fail("cannot read the wrapper " + candidate + ": " + Error());
    struct stat st {};
    if (::fstat(in, &st) != 0) Fail("cannot read the wrapper " + candidate + ": " + Error());
    if (!S_ISREG(st.st_mode)) Fail("the wrapper " + candidate + " is not a regular file");
    if (RunAsRoot() && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
      Fail("refusing the wrapper " + candidate + ": as root it must belong to root and be"
           " writable by root only");
    }
    *shown = candidate;
    return in;
  }
  Fail("cannot find the wrapper executable (looked for " +
       (candidates.empty() ? std::string("it beside this tool") : candidates.front()) + ")");
}

// A folder made in an open folder and opened without following a link. Modes are set outright,
// whatever the umask: a bundle made by root for every user of the desktop must be readable by
// them.
int MakeFolderAt(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0) Fail("cannot make " + shown + ": " + Error());
  const int made = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made < 0 || ::fchmod(made, 0755) != 0) Fail("cannot make " + shown + ": " + Error());
  return made;
}

// Copies the bytes of an open file into a new file `name` of the open folder `dir` (shown as
// `to`), of the given mode.
void CopyOpenFile(int in, const std::string& from, int dir, const std::string& name,
                  const std::string& to, mode_t mode) {
  const int out =
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) Fail("cannot write " + to + ": " + Error());
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot read " + from + ": " + Error());
    if (n == 0) break;
    if (!psl::WriteAll(out, std::string_view(buffer, static_cast<std::size_t>(n)))) Fail("cannot write " + to + ": " + Error());
  }
  if (::fchmod(out, mode) != 0 || ::close(out) != 0) Fail("cannot write " + to + ": " + Error());
}

void WriteText(int dir, const std::string& name, const std::string& path, const std::string& text) {
  const int out =
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) Fail("cannot write " + path + ": " + Error());
  if (!psl::WriteAll(out, text) || ::fchmod(out, 0644) != 0 || ::close(out) != 0) {
    Fail("cannot write " + path + ": " + Error());
  }
}

// The regular files at the top of DIR, each opened relative to the folder without following a
// link and without blocking (a FIFO must not stall the tool), then checked on the descriptor,
// so that what is checked is what is read. Links, folders and other kinds are left out with a
// note. A link anywhere in DIR's path is refused, so that the folder read is the one named. Run
// as root, the folder and every file in it must belong to root or the invoking user: root must
// not copy into a bundle, readable by everyone, a file that another user pointed at or made. A
// copy gets its original's permissions, and never more than rw-r--r--.
int OpenDatabase(const std::string& from) {
  const int folder = OpenFolderNoLinks(Absolute(from), "--database", false);
  if (RunAsRoot()) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) Fail("cannot read the database folder " + from + ": " + Error());
    const std::string why = Distrust(st, false);
    if (!why.empty()) Fail("refusing the database folder " + from + ": " + why);
  }
  return folder;
}

// Copies the files of the database folder opened by OpenDatabase.
void CopyDatabase(int folder, const std::string& from, int to_dir, const std::string& to) {
  const bool root = RunAsRoot();
  DIR* dir = ::fdopendir(::dup(folder));
  if (dir == nullptr) Fail("cannot read the database folder " + from + ": " + Error());
  const std::vector<uid_t> allowed = InvokingUsers();
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string source = from + "/" + name;
    const int in = ::openat(folder, name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0 && errno == ELOOP) {
      std::cerr << "pushscan-wrap: left out " << source << " (a symbolic link)\n";
      continue;
    }
    if (in < 0) Fail("cannot read " + source + ": " + Error());
    struct stat st {};
    if (::fstat(in, &st) != 0) Fail("cannot read " + source + ": " + Error());
    if (!S_ISREG(st.st_mode)) {
      ::close(in);
      std::cerr << "pushscan-wrap: left out " << source << " (not a regular file)\n";
      continue;
    }
    if (root && st.st_uid != 0 &&
        std::find(allowed.begin(), allowed.end(), st.st_uid) == allowed.end()) {
      ::close(in);
      Fail("refusing " + source + ": it belongs to user " + std::to_string(st.st_uid) +
           ", neither root nor the user who ran this tool");
    }
    const mode_t mode = st.st_mode & 0644;
    if ((mode & 0004) == 0) {
      std::cerr << "pushscan-wrap: note: " << source
                << " is not readable by others, and neither is its copy\n";
    }
    CopyOpenFile(in, source, to_dir, name, to + "/" + name, mode);
    ::close(in);
  }
  ::closedir(dir);
  ::close(folder);
}

// A device named on the command line, written as the launcher's device database reads one.
struct NamedDevice {
  std::string name;
  bool network = false;
};

// The device file and its name, as the device database's writer makes them.
std::string DeviceFileName(const NamedDevice& device) {
  return psl::DeviceFileName(device.name, device.network);
}

std::string DeviceFile(const NamedDevice& device) {
  return psl::DeviceFileText(device.name, device.network);
}

void WriteDevices(const std::vector<NamedDevice>& devices, int to_dir, const std::string& to) {
  for (const NamedDevice& device : devices) {
    const std::string name = DeviceFileName(device);
    const std::string path = to + "/" + name;
    if (::faccessat(to_dir, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      Fail("the device " + device.name + " would replace " + path +
           " (from the database folder, or another --device of the same file name)");
    }
    WriteText(to_dir, name, path, DeviceFile(device));
  }
}

std::string StringArray(const std::vector<std::string>& items) {
  std::string out = "<array>";
  for (const std::string& item : items) out += "<string>" + psl::plist::XMLEscape(item) + "</string>";
  return out + "</array>";
}

// Where the settings of one bundle come from.
struct Settings {
  std::string program, version;
  bool pass_arguments = false;
  bool per_mode = false;
  std::string profile;
  std::vector<std::string> push, ui;
};

std::string InfoPlist(const Settings& settings) {
  const std::string& program = settings.program;
  const std::size_t slash = program.find_last_of('/');
  const std::string name = program.substr(slash + 1);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Orlavo</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>org.example.pushscan.wrapped</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>" + psl::plist::XMLEscape(name) + "</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + settings.version + "</string>\n"
         "\t<key>" + pswrap::kExecutableKey + "</key>\n\t<string>" + psl::plist::XMLEscape(program) +
         "</string>\n"
         "\t<key>" + pswrap::kPassArgumentsKey + "</key>\n\t" +
         (settings.pass_arguments ? "<true/>" : "<false/>") + "\n"
         "\t<key>" + pswrap::kPerModeSlotsKey + "</key>\n\t" +
         (settings.per_mode ? "<true/>" : "<false/>") + "\n" +
         (settings.profile.empty() ? std::string()
                                   : "\t<key>" + std::string(pswrap::kProfileKey) +
                                         "</key>\n\t<string>" + settings.profile + "</string>\n") +
         "\t<key>" + pswrap::kPushArgumentsKey + "</key>\n\t" + StringArray(settings.push) + "\n"
         "\t<key>" + pswrap::kUIArgumentsKey + "</key>\n\t" + StringArray(settings.ui) + "\n"
         "</dict>\n</plist>\n";
}

void ListProfiles() {
  for (const pswrap::Profile& profile : pswrap::Profiles()) {
    std::cout << profile.name << "\n  push-scan:";
    for (const std::string& t : profile.push) std::cout << " " << t;
    std::cout << "\n  UI mode:";
    if (profile.ui.empty()) std::cout << " (nothing)";
    for (const std::string& t : profile.ui) std::cout << " " << t;
    std::cout << "\n  from " << profile.documented << "\n";
  }
}

// Whether the open database folder holds a file at all.
bool HasDeviceFile(int folder) {
  DIR* dir = ::fdopendir(::dup(folder));
  if (dir == nullptr) return false;
  bool found = false;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') found = true;
  }
  ::closedir(dir);
  return found;
}

// The path with its links replaced by what they name, as realpath gives it. With check_links
// (as root), every link met on the way (DEST itself, one above it, one that a link names) must
// belong to root or an invoking user: another user's link would choose where root builds, e.g.
// in a folder of root's that nobody else may enter, which the checks of the path it leads to
// cannot tell from one root chose. Each link is looked at and read relative to a descriptor of
// the folder that holds it, and looked at again after the read, so that the link checked is the
// one followed. None, with errno, when a component is missing or cannot be reached; a last
// component that is no folder is given as it is.
std::optional<std::string> ResolveDestination(const std::string& path, const std::string& dest,
                                              bool check_links) {
  std::vector<std::string> pending;  // the components still to walk, the next one last
  const auto push = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, '/');) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(Absolute(path));
  // The folders reached so far, from /, each held open and named.
  std::vector<std::string> names;
  std::vector<psl::FileRef> folders;
  folders.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folders.back().valid()) return std::nullopt;
  const auto reached = [&names](const std::string& last) {
    std::string text;
    for (const std::string& name : names) text += "/" + name;
    return last.empty() ? (text.empty() ? std::string("/") : text) : text + "/" + last;
  };
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == "..") {
      if (!names.empty()) {
        names.pop_back();
        folders.pop_back();
      }
      continue;
    }
    const int at = folders.back().get();
    struct stat before {};
    if (::fstatat(at, part.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(before.st_mode)) {
      const std::string link = reached(part);
      if (++links > 40) {
        errno = ELOOP;
        return std::nullopt;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(at, part.c_str(), target, sizeof target);
      struct stat after {};
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target ||
          ::fstatat(at, part.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
          after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
          after.st_uid != before.st_uid) {
        Fail("cannot read the symbolic link " + link + " on the way to DEST " + dest +
             " (it changed while it was read, or is unreadable)");
      }
      if (check_links && !TrustedOwner(after.st_uid)) {
        Fail("refusing DEST " + dest + ": " + link + " is a symbolic link of " +
             UserText(after.st_uid) + ", neither root nor the user who ran this tool, who would "
             "choose where the bundle is made; give the folder it leads to, if that is meant");
      }
      const std::string to(target, static_cast<std::size_t>(n));
      if (to.front() == '/') {
        names.clear();
        folders.resize(1);
      }
      push(to);
      continue;
    }
    psl::FileRef next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ENOTDIR && pending.empty()) return reached(part);
      return std::nullopt;
    }
    names.push_back(part);
    folders.push_back(std::move(next));
  }
  return reached("");
}

// DEST, open, made when missing (its parent must exist); the tool ends with the reason
// otherwise. Links in its path are resolved first (as root only those of root or an invoking
// user, see ResolveDestination); the path they lead to is then opened folder by folder without
// following one, and as root checked on the way (see OpenFolderNoLinks).
int OpenDestination(const std::string& dest) {
  std::string trimmed = dest;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const bool root = RunAsRoot();
  if (const std::optional<std::string> resolved = ResolveDestination(trimmed, dest, root)) {
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      Fail("DEST " + dest + " exists and is not a folder");
    }
    return OpenFolderNoLinks(*resolved, "DEST", root);
  }
  if (errno != ENOENT) Fail("cannot look at DEST " + dest + ": " + Error());
  const std::string parent_path = ParentFolder(Absolute(trimmed));
  const std::optional<std::string> parent = ResolveDestination(parent_path, dest, root);
  struct stat st {};
  if (!parent || ::stat(parent->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("DEST " + dest + " is missing, and so is its parent folder " + parent_path +
         " (only DEST itself is made)");
  }
  const int parent_fd = OpenFolderNoLinks(*parent, "DEST", root);
  const std::string name = trimmed.substr(trimmed.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") Fail("cannot make DEST " + dest);
  if (::mkdirat(parent_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
    Fail("cannot make DEST " + dest + ": " + Error());
  }
  ::close(parent_fd);
  return OpenFolderNoLinks(*parent + (*parent == "/" ? "" : "/") + name, "DEST", root);
}

// A fresh, private folder of a temporary name in DEST, recorded for removal at once.
void MakeBuildingFolder(int dest, const std::string& shown) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".Orlavo.app.";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    if (::mkdirat(dest, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      Fail("cannot write in " + shown + ": " + Error());
    }
    const int folder = ::openat(dest, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) Fail("cannot write in " + shown + ": " + Error());
    g_building = {dest, name, folder};
    return;
  }
  Fail("cannot write in " + shown + ": no free temporary name");
}

// Gives the finished bundle its name: where nothing holds the name, or, with `replacing`, in
// one exchange with the old bundle, which is then removed through descriptors. The folder
// renamed must still be the one built (DEST's owner could have swapped it meanwhile).
void MoveIntoPlace(const std::string& bundle, bool replacing) {
  struct stat made {}, named {};
  if (::fstat(g_building.folder, &made) != 0 ||
      ::fstatat(g_building.dest, g_building.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      made.st_dev != named.st_dev || made.st_ino != named.st_ino) {
    Fail("the bundle's temporary folder was moved or replaced while it was built");
  }
  if (::fchmod(g_building.folder, 0755) != 0) Fail("cannot make " + bundle + ": " + Error());
#ifdef RENAME_EXCHANGE
  if (replacing) {
    if (::renameat2(g_building.dest, g_building.name.c_str(), g_building.dest, "Orlavo.app",
                    RENAME_EXCHANGE) != 0) {
      Fail("cannot put the new bundle in the place of " + bundle + ": " + Error());
    }
    // The new bundle is in place; what now has the temporary name is the old one.
    ::close(g_building.folder);
    g_building.folder = -1;
    const int old = ::openat(g_building.dest, g_building.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (old >= 0) {
      RemoveContentsAt(old);
      ::close(old);
      ::unlinkat(g_building.dest, g_building.name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(g_building.dest, g_building.name.c_str(), 0);
    }
    return;
  }
#else
  if (replacing) Fail("--replace needs a system that exchanges two names at once");
#endif
#ifdef RENAME_NOREPLACE
  const int renamed = ::renameat2(g_building.dest, g_building.name.c_str(), g_building.dest,
                                  "Orlavo.app", RENAME_NOREPLACE);
#else
  const int renamed = ::renameat(g_building.dest, g_building.name.c_str(), g_building.dest,
                                 "Orlavo.app");
#endif
  if (renamed != 0) {
    if (errno == EEXIST) Fail(bundle + " exists already; remove it first");
    Fail("cannot make " + bundle + ": " + Error());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> exec;
  Settings settings;
  settings.version = "1.0";
  std::optional<std::string> database;
  std::vector<NamedDevice> devices;
  std::vector<std::string> extra_push, extra_ui;
  std::optional<std::string> dest;
  bool replace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    auto template_value = [&]() -> std::string {
      const std::string text = value();
      std::string why;
      if (!pswrap::CheckTemplate(text, &why)) Usage(arg + " " + text + ": " + why);
      return text;
    };
    if (arg == "--exec") {
      exec = value();
    } else if (arg == "--version") {
      settings.version = value();
    } else if (arg == "--database") {
      database = value();
    } else if (arg == "--device" || arg == "--network-device") {
      const std::string name = value();
      // The name is compared with the DeviceName of each press: printable text, as SANE's.
      if (!psl::IsSANEDeviceText(name)) {
        Usage(arg + " needs a name of 1 to 255 bytes of printable UTF-8");
      }
      devices.push_back({name, arg == "--network-device"});
    } else if (arg == "--profile") {
      const std::string name = value();
      const pswrap::Profile* profile = pswrap::FindProfile(name);
      if (profile == nullptr) Usage("no profile " + name + " (--list-profiles lists them)");
      if (!settings.profile.empty()) Usage("only one --profile may be given");
      settings.profile = name;
      settings.push = profile->push;
      settings.ui = profile->ui;
    } else if (arg == "--push-arg") {
      extra_push.push_back(template_value());
    } else if (arg == "--ui-arg") {
      extra_ui.push_back(template_value());
    } else if (arg == "--pass-arguments") {
      settings.pass_arguments = true;
    } else if (arg == "--per-mode") {
      settings.per_mode = true;
    } else if (arg == "--replace") {
      replace = true;
    } else if (arg == "--list-profiles") {
      ListProfiles();
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (!arg.empty() && arg.front() == '-') {
      Usage("unknown option " + arg);
    } else if (dest) {
      Usage("only one DEST may be given");
    } else {
      dest = arg;
    }
  }
  // A profile's templates come first, then those given one by one, in their order.
  settings.push.insert(settings.push.end(), extra_push.begin(), extra_push.end());
  settings.ui.insert(settings.ui.end(), extra_ui.begin(), extra_ui.end());
  if (!exec) Usage("--exec is required");
  if (!dest || dest->empty()) Usage("DEST is required");
  if (!IsVersion(settings.version)) {
    Usage("--version must look like 1.0 or 2.2.5, not " + settings.version);
  }
  if (settings.pass_arguments && (!settings.push.empty() || !settings.ui.empty())) {
    Usage("--pass-arguments passes the launcher's arguments as they are; it takes no"
          " --profile, --push-arg or --ui-arg");
  }

  settings.program = ResolveProgram(*exec);
  const std::string& program = settings.program;
  for (const char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      Fail("the program path holds a control character");
    }
  }
  if (!psl::plist::DecodeUTF8Text(program)) Fail("the program path is not UTF-8");
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(program.c_str(), X_OK) != 0) {
    Fail("not an executable file: " + program);
  }
  const int database_from = database ? OpenDatabase(*database) : -1;
  const int dest_fd = OpenDestination(*dest);
  const std::string bundle = *dest + "/Orlavo.app";
  const bool existed = ::fstatat(dest_fd, "Orlavo.app", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !replace) {
    Fail(bundle + " exists already; remove it first, or give --replace");
  }
  if (existed && !S_ISDIR(st.st_mode)) Fail(bundle + " exists and is not a folder");
  std::string wrapper;
  const int wrapper_fd = OpenWrapper(&wrapper);

  MakeBuildingFolder(dest_fd, *dest);
  const std::string building = *dest + "/" + g_building.name;
  const std::string contents = building + "/Contents";
  const int contents_fd = MakeFolderAt(g_building.folder, "Contents", contents);
  const int macos_fd = MakeFolderAt(contents_fd, "MacOS", contents + "/MacOS");
  ::close(MakeFolderAt(contents_fd, "Resources", contents + "/Resources"));
  const int plugins_fd = MakeFolderAt(contents_fd, "PlugIns", contents + "/PlugIns");
  const std::string database_to = contents + "/PlugIns/Database";
  const int database_fd = MakeFolderAt(plugins_fd, "Database", database_to);
  if (database) CopyDatabase(database_from, *database, database_fd, database_to);
  WriteDevices(devices, database_fd, database_to);
  CopyOpenFile(wrapper_fd, wrapper, macos_fd, "Orlavo", contents + "/MacOS/Orlavo", 0755);
  ::close(wrapper_fd);
  WriteText(contents_fd, "Info.plist", contents + "/Info.plist", InfoPlist(settings));

  // Read back as the wrapper will read it, from the folder built (through its descriptor where
  // the system names one by a path: DEST's owner may have moved it).
  psl::PosixHost host(psl::DefaultHostConfig());
  std::string why;
  const std::string held = "/proc/self/fd/" + std::to_string(g_building.folder);
  const std::optional<pswrap::WrapSettings> read = pswrap::ReadWrapSettings(
      host, {::access(held.c_str(), F_OK) == 0 ? held : building}, &why);
  if (!read || read->program != program || read->push_templates != settings.push ||
      read->ui_templates != settings.ui || read->per_mode != settings.per_mode) {
    Fail("the Info.plist written does not read back as written" + (why.empty() ? "" : ": " + why));
  }

  // Every press is then refused, and the program opens in UI mode: worth a word, not a failure.
  const bool empty_database = !HasDeviceFile(database_fd);
  // The old bundle is swapped out only now, so that its own database could be read above.
  MoveIntoPlace(bundle, existed);
  g_building.folder = -1;
  if (empty_database) {
    std::cerr << "pushscan-wrap: warning: the bundle's device database is empty, so the launcher "
                 "refuses every press and opens the program in UI mode; give --device NAME (the "
                 "DeviceName a press carries, e.g. --device KV-200) or --database DIR\n";
  }
  std::cout << bundle << "\n";
  return 0;
}
