// Writing push-scan event files, beside their reader: the text GetPushScanInfo decodes and the
// placement into the shared event folder under the names the look-back tries.
//
// The folder is shared with every user (the sticky /tmp): another user may have created any of
// the names first, on purpose or not. The file is therefore written under a fresh name that
// nobody can have made in advance (mkstemp, created exclusively), handed to its owner while
// only the writer holds it, and then renamed onto a name that is free or already the owner's.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/io.h"
#include "plist/plist.h"
#include "plist/xml_text.h"
#include "pushscan/push_scan_event.h"

namespace psl {
namespace {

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

// Owns one descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes it and says whether the close succeeded: close reports errors of its own (a full
  // disk on some file systems).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Removes the owner's own event files of earlier presses. Each entry is looked at through the
// open folder without following a link; in a sticky folder no other user can put another file
// in the place of one of the owner's between the look and the removal.
void RemoveOwnStaleEvents(const std::string& folder, unsigned owner) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;  // the write that follows says what is wrong with the folder
  const int fd = ::dirfd(dir);
  const std::time_t now = std::time(nullptr);
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsEventWriterName(name)) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != owner) continue;
    if (st.st_mtime > now - kStaleEventSeconds) continue;
    ::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(dir);
}

// Who holds a name: "a file of user NAME (UID)", or what it is when it is no regular file.
std::string Holder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "something that is gone again";
  const struct passwd* pw = ::getpwuid(st.st_uid);
  const std::string user = "user " + std::string(pw != nullptr ? pw->pw_name : "?") + " (" +
                           std::to_string(st.st_uid) + ")";
  return (S_ISREG(st.st_mode) ? "a file of " : "something other than a file, of ") + user;
}

// Renames `from` to `to` unless `to` exists.
bool RenameIfFree(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#else
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
#endif
}

// Moves the written file to the first name it may take, newest first.
void Place(const std::string& temporary, const std::vector<std::string>& names, unsigned owner,
           EventFileWrite* write) {
  std::string held_all;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    errno = 0;
    struct stat st {};
    const bool taken = ::lstat(name.c_str(), &st) == 0;
    // A file of the owner's own at the current second is an earlier press of that second, which
    // this one replaces; at an earlier second it is a press that may still be handled. Root's
    // rename would replace anyone's file, so whose it is is looked at first, and a name that is
    // free when looked at is only taken while it still is.
    if (i == 0 && taken && S_ISREG(st.st_mode) && st.st_uid == owner) {
      if (std::rename(temporary.c_str(), name.c_str()) == 0) {
        write->path = name;
        return;
      }
    } else if (!taken) {
      if (RenameIfFree(temporary, name)) {
        write->path = name;
        return;
      }
    }
    if (errno != EEXIST && errno != EPERM && errno != EACCES && errno != 0) {
      write->error = std::strerror(errno);
      return;
    }
    if (::lstat(name.c_str(), &st) != 0) {
      // The name is free and still refused: the folder is what refuses.
      write->error = std::strerror(errno == ENOENT ? EACCES : errno);
      return;
    }
    const std::string held = name + " holds " + Holder(name);
    write->skipped.push_back(held);
    held_all += (held_all.empty() ? "" : "; ") + held;
  }
  write->error = "no free name the launcher still looks at: " + held_all;
}

}  // namespace

bool IsEventWriterName(const std::string& name) {
  DateTimeRec stamp;
  if (EventFileStamp(name, &stamp)) return true;
  const std::size_t prefix = std::strlen(kEventTempPrefix);
  return name.size() == prefix + 6 && name.compare(0, prefix, kEventTempPrefix) == 0;
}

std::string CheckEventData(const PushScanEventData& event) {
  // The launcher reads the event as UTF-8 text: one stray byte and it reads nothing.
  if (event.device_name.empty()) return "no DeviceName";
  if (!plist::IsValidUTF8(event.device_name)) return "the DeviceName is no valid UTF-8";
  if (!event.sane_device.empty() && !IsSANEDeviceText(event.sane_device)) {
    return "the SANE device must be 1 to 255 bytes of printable UTF-8";
  }
  if (event.scan_type < 0 || event.scan_type > 4) return "the scan type must be 0 to 4";
  if (event.adf_type < 0 || event.adf_type > 15) return "the ADF type must be 0 to 15";
  if (event.event_type < 0 || event.event_type > 254) return "the event type must be 0 to 254";
  return "";
}

std::string EventFileText(const PushScanEventData& event) {
  unsigned char block[kEventBlockBytes] = {};
  block[0] = static_cast<unsigned char>((event.adf_type << 4) | (event.scan_type + 1));
  block[1] = static_cast<unsigned char>(event.event_type + 1);

  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  xml += std::string("\t<key>FileID</key>\n\t<string>") + kPushScanFileID + "</string>\n";
  xml += "\t<key>DeviceName</key>\n\t<string>" + plist::XMLEscape(event.device_name) + "</string>\n";
  if (event.network) xml += "\t<key>Connection</key>\n\t<string>Network</string>\n";
  if (!event.sane_device.empty()) {
    xml += std::string("\t<key>") + kSANEDeviceKey + "</key>\n\t<string>" +
           plist::XMLEscape(event.sane_device) + "</string>\n";
  }
  xml += "\t<key>EventData</key>\n\t<data>" + Base64(block, sizeof block) + "</data>\n";
  xml += "</dict>\n</plist>\n";
  return xml;
}

EventFileWrite WriteEventFile(Host& host, const PushScanEventData& event,
                              const EventFileOwner& owner) {
  EventFileWrite write;
  if (std::string why = CheckEventData(event); !why.empty()) {
    write.error = why;
    return write;
  }
  const std::string folder = host.EventFolder();
  // The current second's name and the earlier ones that a launcher started within the next
  // second still looks at.
  std::vector<std::string> names = PushScanEventCandidates(host);
  names.resize(kLookBackSeconds - 1);

  RemoveOwnStaleEvents(folder, owner.uid);
  std::string temporary = folder + "/" + kEventTempPrefix + "XXXXXX";
  Descriptor file(::mkstemp(&temporary[0]));
  if (file.get() < 0) {
    write.error = "cannot write in " + folder + ": " + std::strerror(errno);
    return write;
  }
  const char* failure = nullptr;
  if (!WriteAll(file.get(), EventFileText(event))) {
    failure = errno != 0 ? std::strerror(errno) : "nothing more could be written";
  }
  // Handed over on the descriptor, before the file has a name anyone else looks at.
  if (failure == nullptr && ::geteuid() != owner.uid &&
      ::fchown(file.get(), owner.uid, owner.gid) != 0) {
    failure = std::strerror(errno);
  }
  if (failure == nullptr && ::fchmod(file.get(), 0644) != 0) failure = std::strerror(errno);
  if (!file.Close() && failure == nullptr) failure = std::strerror(errno);
  if (failure == nullptr) {
    Place(temporary, names, owner.uid, &write);
  } else {
    write.error = failure;
  }
  if (!write.path) {
    write.error = "cannot write " + names.front() + ": " + write.error;
    ::unlink(temporary.c_str());
  }
  return write;
}

}  // namespace psl
