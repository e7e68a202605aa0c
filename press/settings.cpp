// Reading the press settings: line by line, the first error ends the read with its line.
#include "press/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/io.h"
#include "plist/printable_text.h"
#include "session/session_text.h"

namespace psl::press {
namespace {

// Bounds what IsPrintable accepts: patterns, device names and an unknown key echoed in an error.
// Paths and login names go through the session checks instead.
constexpr std::size_t kMaxValueBytes = 255;

// "\r" is in the set so that a file with CRLF line ends reads the same; "\n" is not needed, since
// ParseSettings has already split on it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Gives at least one field, so f[0] exists even for an empty value. Empty fields are kept: "a||b"
// gives three, "a|" gives two.
std::vector<std::string> SplitFields(std::string_view value) {
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t bar = value.find('|');
    fields.emplace_back(Trim(value.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    value.remove_prefix(bar + 1);
  }
  return fields;
}

// A number of 1 to 3 digits from low to high (leading zeros allowed).
std::optional<int> Number(const std::string& text, int low, int high) {
  // The digit limit also keeps the sum at 999 or less, so it cannot overflow. "007" gives 7, while
  // "0015", "+5" and an empty text give none.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool IsPrintable(std::string_view text) { return plist::IsPrintableText(text, kMaxValueBytes); }

bool IsDisplaySetting(std::string_view value) {
  return value == "auto" || value == "none" || ParseXDisplayName(value).has_value();
}

// The two words are stored as they stand; nothing is looked up while the settings are parsed.
bool IsPathOrWord(std::string_view value) {
  return value == "auto" || value == "none" || IsAbsolutePathValue(value);
}

// Parses one NAME=VALUE into `s`; gives the error's message, "" when the line is taken.
std::string TakeLine(std::string_view key, std::string_view value, int line, bool file_of_root,
                     Settings* s) {
  // Each branch checks its value before it writes to `s` and returns early when it refuses, so a
  // refused line changes no field and is not entered in `lines` at the end.
  const std::string name(key);
  if (key == "user") {
    if (!IsLoginName(value)) return "user: not a login name";
    s->user = value;
  } else if (key == "scanbd_user") {
    if (!IsLoginName(value)) return "scanbd_user: not a login name";
    s->scanbd_user = value;
  } else if (key == "display") {
    if (!IsDisplaySetting(value)) return "display: auto, none or a display such as :0";
    s->display = value;
  } else if (key == "xauthority" || key == "runtime_dir") {
    if (!IsPathOrWord(value)) return name + ": auto, none or an absolute path";
    (key == "xauthority" ? s->xauthority : s->runtime_dir) = value;
  } else if (key == "program_device") {
    if (value == "manager") {
      s->program_device = ProgramDevice::kManager;
    } else if (value == "direct") {
      s->program_device = ProgramDevice::kDirect;
    } else {
      return "program_device: manager or direct";
    }
  } else if (key == "pass_variables") {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < value.size()) {
      while (at < value.size() && IsSpace(value[at])) ++at;
      std::size_t end = at;
      while (end < value.size() && !IsSpace(value[end])) ++end;
      if (end > at) names.emplace_back(value.substr(at, end - at));
      at = end;
    }
    // All names are checked before the first is stored, so one bad name refuses the whole line.
    for (const std::string& n : names) {
      if (!IsExtraSessionVariableName(n)) {
        return "pass_variables: variable names (not PATH, HOME, USER, LOGNAME, SHELL, LD_...)";
      }
    }
    // Repeated pass_variables lines add up, as device and action lines do; for the other keys the
    // last line wins.
    s->pass_variables.insert(s->pass_variables.end(), names.begin(), names.end());
  } else if (key == "launcher_log") {
    if (value != "none" && !IsAbsolutePathValue(value)) {
      return "launcher_log: none or an absolute path";
    }
    s->launcher_log = value;
  } else if (key == "launcher" || key == "pushscan_event" || key == "session_tool" ||
             key == "explain") {
    if (!IsAbsolutePathValue(value)) return name + ": not an absolute path";
    // The four program paths share one check, and the reference picks the field to write. A key
    // added to the condition above needs its own arm here, or it would land in explain.
    std::string& field = key == "launcher"         ? s->launcher
                         : key == "pushscan_event" ? s->pushscan_event
                         : key == "session_tool"   ? s->session_tool
                                                   : s->explain;
    field = value;
  } else if (key == "tools_path") {
    // Folders searched first for what the root path runs as root: only a file root alone may
    // change may name them. Whether the folder itself is root's alone is a look at the file
    // system, CheckRootPaths's.
    if (!file_of_root) return "tools_path: only in a settings file that belongs to root";
    // SessionRequestFor puts this value in front of a colon-separated search path, where a colon
    // would turn one setting into two folders.
    if (!IsAbsolutePathValue(value) || value.find(':') != std::string_view::npos) {
      return "tools_path: not an absolute path";
    }
    s->tools_path = value;
  } else if (key == "device") {
    const std::vector<std::string> f = SplitFields(value);
    // The size tests come first because f[1] and f[2] may not exist. An empty third field, as in
    // "PATTERN|NAME|", is taken as no network.
    if (f.size() < 2 || f.size() > 3 || !IsPrintable(f[0]) || !IsPrintable(f[1]) ||
        (f.size() == 3 && !f[2].empty() && f[2] != "network")) {
      return "device: PATTERN|DEVICENAME[|network]";
    }
    s->devices.push_back({f[0], f[1], f.size() == 3 && f[2] == "network", line});
  } else if (key == "action") {
    const std::vector<std::string> f = SplitFields(value);
    // A missing or empty optional field counts as 0: "scan|2||5" gives scan type 2, ADF type 0 and
    // event type 5. The scan type has no such default.
    const auto field = [&](std::size_t i) { return i < f.size() && !f[i].empty() ? f[i] : "0"; };
    const std::optional<int> scan = f.size() >= 2 ? Number(f[1], 0, 4) : std::nullopt;
    const std::optional<int> adf = Number(field(2), 0, 15);
    const std::optional<int> event = Number(field(3), 0, 254);
    // `scan` is none both for a bad number and for a missing field, and it must be tested before
    // it is dereferenced below.
    if (f.size() < 2 || f.size() > 4 || !IsPrintable(f[0]) || !scan || !adf || !event) {
      return "action: PATTERN|SCANTYPE(0-4)[|ADFTYPE(0-15)[|EVENTTYPE(0-254)]]";
    }
    s->actions.push_back({f[0], *scan, *adf, *event, line});
  } else {
    // The key comes from the file as it is, so one that fails IsPrintable is not copied into the
    // message.
    return "unknown setting " + std::string(IsPrintable(key) ? key : "(unprintable)");
  }
  // A repeated key keeps its latest line. Lines count from 1, which leaves 0 free for LineOf to
  // mean that the file does not name the key; CheckRootPaths relies on that.
  s->lines[name] = line;
  return "";
}

}  // namespace

int Settings::LineOf(const std::string& key) const {
  const auto it = lines.find(key);
  return it == lines.end() ? 0 : it->second;
}

std::string SettingsError::Describe() const {
  return file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + message;
}

bool PatternMatches(std::string_view pattern, std::string_view subject) {
  // The classic walk with one point to return to: the last "*" and where its run ended.
  std::size_t p = 0, s = 0;
  // On a mismatch the last "*" takes one more byte and the walk resumes behind it; earlier ones
  // need no second try. "*ab" on "aab" first matches the "a" at 0, fails on "b" at 1, returns with
  // the star holding one byte, and then matches "ab".
  std::size_t star = std::string_view::npos, star_subject = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == subject[s])) {
      ++p;
      ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_subject = s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++star_subject;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing at all, but other pattern bytes left over fail: "ab*" takes
  // "ab", "ab?" does not.
  return p == pattern.size();
}

SettingsRead ParseSettings(std::string_view text, const std::string& file, bool file_of_root) {
  SettingsRead read;
  read.path = file;
  Settings settings;
  int line_number = 0;
  // An empty text is no error: it gives the settings with their defaults.
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view raw = text.substr(0, newline);
    // The last line may lack its newline; then all that is left is consumed, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Counted before blank lines and comments are skipped, so that errors carry the line number an
    // editor shows.
    ++line_number;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" splits the line, so a value may hold more of them.
    const std::size_t equals = line.find('=');
    std::string message;
    if (equals == std::string_view::npos) {
      message = "expected NAME=VALUE";
    } else {
      message = TakeLine(Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), line_number,
                         file_of_root, &settings);
    }
    if (!message.empty()) {
      // The half-filled settings are dropped here; `read.settings` is set only once every line has
      // been taken.
      read.error = {file, line_number, message};
      return read;
    }
  }
  read.settings = std::move(settings);
  return read;
}

std::string SettingsPathToRead(const std::string& root) {
  const std::string current = root + kSettingsPath;
  struct stat st {};
  // Only a missing file leads to the old path. After another failure, such as a denied folder, the
  // current path is returned and the read reports the trouble instead of quietly using old
  // settings.
  if (::lstat(current.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string old = root + kOldSettingsPath;
    if (::lstat(old.c_str(), &st) == 0) return old;
  }
  return current;
}

SettingsRead ReadSettings(const std::string& path, uid_t self) {
  SettingsRead read;
  read.path = path;
  const auto fail = [&](const std::string& message) {
    read.error = {path, 0, message};
    return read;
  };
  // No link: a link would hand the decision to whoever owns its target. Without blocking: a
  // FIFO in its place must not hold the press.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return fail("is a symbolic link; make it a file of its own");
    if (errno == ENOENT) return fail("no settings file");
    return fail(std::string("cannot read: ") + std::strerror(errno));
  }
  // The checks look at the open descriptor, not the path, so they hold for the very file that is
  // read even if the path is replaced meanwhile.
  struct stat st {};
  std::string text;
  // Each step runs only if the one before it held: a FIFO or device is never read, and st_size
  // counts only for a regular file.
  const bool looked = ::fstat(fd, &st) == 0;
  const bool regular = looked && S_ISREG(st.st_mode);
  const bool small = regular && static_cast<std::size_t>(st.st_size) <= kMaxSettingsBytes;
  // Asks for one byte more than allowed, so that a file that grew after fstat shows up as too long
  // below.
  const bool got = small && ReadAll(fd, kMaxSettingsBytes + 1, &text);
  ::close(fd);
  if (!regular) return fail("is not a regular file");
  // Ownership and mode are judged before the contents are parsed, so nothing from a refused file
  // reaches TakeLine.
  if (st.st_uid != 0 && st.st_uid != self) return fail("must belong to root");
  if ((st.st_mode & 022) != 0) return fail("must not be writable by group or others");
  if (!small || text.size() > kMaxSettingsBytes) {
    return fail("is larger than " + std::to_string(kMaxSettingsBytes / 1024) + " KiB");
  }
  if (!got) return fail("cannot read it");
  // A file that belongs to `self` but not to root is read too, but it cannot set tools_path.
  return ParseSettings(text, path, st.st_uid == 0);
}

SettingsRead ReadSettings() { return ReadSettings(SettingsPathToRead(), ::geteuid()); }

}  // namespace psl::press
