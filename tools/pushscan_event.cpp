// Stands in for the scanner's event component: writes a push-scan event file for the current
// second into the event folder, so that a script can press the scan button.
//
//   pushscan-event --device NAME [--network] [--sane-device DEV] [--scan-type 0-4]
//                  [--adf-type 0-15] [--event-type 0-254] [--folder DIR]
//
// The file appears whole: it is written under a temporary name in the same folder and then
// renamed into place, so the launcher never reads half of it. With --sane-device the file also
// carries the SANE device of the press under SANEDevice, a key the launcher does not know and
// so passes over, for the wrapped scanning program to open.
//
// Another user may hold the name of the current second (in the sticky /tmp the rename onto her
// file is refused): the tool then takes the next free name of an earlier second that a launcher
// started now or in the next second still looks at, and says whose file held each name it
// skipped. When none is free, it fails with that.
//
// The launcher never removes an event file, so before writing, the tool removes the user's own
// event files of earlier presses from the folder: regular files of its two name patterns, owned
// by the user, last changed over a minute ago. Nothing else in the shared folder is touched.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/posix_host.h"
#include "plist/plist.h"
#include "plist/xml_text.h"
#include "pushscan/push_scan_event.h"
#include "pushscan/sane_device.h"

namespace {

constexpr const char kUsage[] =
    "usage: pushscan-event --device NAME [--network] [--sane-device DEV] [--scan-type 0-4]\n"
    "                      [--adf-type 0-15] [--event-type 0-254] [--folder DIR]\n"
    "       pushscan-event --help\n"
    "An option's value may also follow it after \"=\" (--device=KV-200).\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "pushscan-event: " << problem << "\n" << kUsage;
  std::exit(2);
}

int Number(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *text == '\0' || *end != '\0' || value < low || value > high) {
    Usage(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
          std::to_string(high));
  }
  return static_cast<int>(value);
}

std::string Base64(const unsigned char* bytes, std::size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned n = (bytes[i] << 16) | (i + 1 < size ? bytes[i + 1] << 8 : 0) |
                       (i + 2 < size ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Writes all of text. Gives none, or the reason it stopped.
const char* WriteText(int fd, const std::string& text) {
  if (psl::WriteAll(fd, text)) return nullptr;
  return errno != 0 ? std::strerror(errno) : "nothing more could be written";
}

// How old an earlier event file must be before it is removed: far beyond the five seconds in
// which the launcher looks at one, so that no press that is still being handled loses its file.
constexpr std::time_t kStaleAfterSeconds = 60;

bool AllDigits(const std::string& text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// The names this tool writes: KOLT.YYYYMMDDhhmmss.plist, and .KOLT-XXXXXX while it writes one.
bool IsOurName(const std::string& name) {
  const std::string prefix = "KOLT.", suffix = ".plist";
  if (name.size() == prefix.size() + 14 + suffix.size() && name.rfind(prefix, 0) == 0 &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return AllDigits(name.substr(prefix.size(), 14));
  }
  return name.size() == 12 && name.rfind(".KOLT-", 0) == 0;
}

// Removes the user's own event files of earlier presses. Each entry is looked at through the
// open folder without following a link; in a sticky folder such as /tmp no other user can put
// another file in the place of one of ours between the look and the removal.
void RemoveOwnStaleEvents(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;  // the write that follows says what is wrong with the folder
  const int fd = ::dirfd(dir);
  const uid_t me = ::geteuid();
  const std::time_t now = std::time(nullptr);
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsOurName(name)) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (st.st_mtime > now - kStaleAfterSeconds) continue;
    ::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(dir);
}

// Who holds a name: "user NAME (UID)", or what it is when it is no regular file.
std::string Holder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "something that is gone again";
  const struct passwd* pw = ::getpwuid(st.st_uid);
  const std::string user = "user " + std::string(pw != nullptr ? pw->pw_name : "?") + " (" +
                           std::to_string(st.st_uid) + ")";
  return (S_ISREG(st.st_mode) ? "a file of " : "something other than a file, of ") + user;
}

// Moves the written file to the first name it may take, newest first: the current second's
// (replacing an earlier file of the user's of the same second, as a second press in one second
// always did), else an earlier one that is free. Gives the name, or none with `why` saying
// whose files held the names.
std::optional<std::string> Place(const std::string& temporary,
                                 const std::vector<std::string>& names, std::string* why) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    errno = 0;
    struct stat st {};
    const bool taken = ::lstat(name.c_str(), &st) == 0;
    // A file of the user's own at an earlier second is a press that may still be handled.
    if (i == 0 && (!taken || (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()))) {
      if (std::rename(temporary.c_str(), name.c_str()) == 0) return name;
    } else if (!taken) {
#ifdef RENAME_NOREPLACE
      if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
        return name;
      }
#else
      if (::link(temporary.c_str(), name.c_str()) == 0) {
        ::unlink(temporary.c_str());
        return name;
      }
#endif
    }
    if (errno != EEXIST && errno != EPERM && errno != EACCES && errno != 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    if (::lstat(name.c_str(), &st) != 0) {
      // The name is free and still refused: the folder is what refuses.
      *why = std::strerror(errno == ENOENT ? EACCES : errno);
      return std::nullopt;
    }
    const std::string held = name + " holds " + Holder(name);
    std::cerr << "pushscan-event: skipped " << held << "\n";
    *why += (why->empty() ? "" : "; ") + held;
  }
  *why = "no free name the launcher still looks at: " + *why;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  std::string sane_device;
  bool network = false;
  int scan_type = 0;
  int adf_type = 0;
  int event_type = 0;
  std::string folder = psl::gTempPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--option=value" is "--option value".
    std::optional<std::string> inline_value;
    if (const std::size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      inline_value = arg.substr(equals + 1);
      arg.erase(equals);
    }
    auto value = [&]() -> const char* {
      if (inline_value) return inline_value->c_str();
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (inline_value && arg == "--network") Usage(arg + " takes no value");
    if (arg == "--device") {
      device = value();
    } else if (arg == "--network") {
      network = true;
    } else if (arg == "--sane-device") {
      sane_device = value();
      if (!psl::IsSANEDeviceText(sane_device)) {
        Usage("--sane-device must be 1 to 255 bytes of printable UTF-8 (no control characters)");
      }
    } else if (arg == "--scan-type") {
      scan_type = Number(value(), 0, 4, "--scan-type");
    } else if (arg == "--adf-type") {
      adf_type = Number(value(), 0, 15, "--adf-type");
    } else if (arg == "--event-type") {
      event_type = Number(value(), 0, 254, "--event-type");
    } else if (arg == "--folder") {
      folder = value();
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (device.empty()) Usage("--device is required");
  // The launcher reads the event as UTF-8 text: one stray byte and it reads nothing.
  if (!psl::plist::IsValidUTF8(device)) Usage("--device must be valid UTF-8");

  // The event block: the low nibble of byte 0 is the scan type plus one, its high nibble the ADF
  // type; byte 1 is the event type plus one; the other fourteen bytes are unused.
  unsigned char block[16] = {};
  block[0] = static_cast<unsigned char>((adf_type << 4) | (scan_type + 1));
  block[1] = static_cast<unsigned char>(event_type + 1);

  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  xml += std::string("\t<key>FileID</key>\n\t<string>") + psl::kPushScanFileID + "</string>\n";
  xml += "\t<key>DeviceName</key>\n\t<string>" + psl::plist::XMLEscape(device) + "</string>\n";
  if (network) xml += "\t<key>Connection</key>\n\t<string>Network</string>\n";
  if (!sane_device.empty()) {
    xml += std::string("\t<key>") + psl::kSANEDeviceKey + "</key>\n\t<string>" +
           psl::plist::XMLEscape(sane_device) + "</string>\n";
  }
  xml += "\t<key>EventData</key>\n\t<data>" + Base64(block, sizeof block) + "</data>\n";
  xml += "</dict>\n</plist>\n";

  psl::PosixHostConfig config;
  config.event_folder = folder;
  psl::PosixHost host(config);
  // The current second's name and the earlier ones that a launcher started within the next
  // second still looks at.
  std::vector<std::string> names = psl::PushScanEventCandidates(host);
  names.resize(psl::kLookBackSeconds - 1);
  const std::string& path = names.front();

  RemoveOwnStaleEvents(folder);
  std::string temporary = folder + "/.KOLT-XXXXXX";
  psl::FileRef file(::mkstemp(&temporary[0]));
  if (!file.valid()) {
    std::cerr << "pushscan-event: cannot write in " << folder << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  const char* failure = WriteText(file.get(), xml);
  if (failure == nullptr && ::fchmod(file.get(), 0644) != 0) failure = std::strerror(errno);
  // close reports errors of its own (a full disk on some file systems), so it is checked too.
  if (::close(file.release()) != 0 && failure == nullptr) failure = std::strerror(errno);
  std::optional<std::string> placed;
  std::string why;
  if (failure == nullptr) {
    placed = Place(temporary, names, &why);
    if (!placed) failure = why.c_str();
  }
  if (failure != nullptr) {
    std::cerr << "pushscan-event: cannot write " << path << ": " << failure << "\n";
    ::unlink(temporary.c_str());
    return 1;
  }
  std::cout << *placed << "\n";
  return 0;
}
