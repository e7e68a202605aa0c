// The text the session search reads: environment blocks, the service manager's and logind's
// answers, display names, /proc's status and stat files. Pure functions of their input, so that
// they can be tested and fuzzed without a system.
#include "session/session_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>

#include "plist/printable_text.h"

namespace psl {
namespace {

// The emptiness test is needed because all_of is true for an empty range, so "" would otherwise
// pass as a number. Signs, blanks and a decimal point all fail, so "-1" and "+1" are refused.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number of at most `max_digits` digits.
std::optional<long> SmallNumber(std::string_view text, std::size_t max_digits) {
  // The length is checked before any arithmetic, so the value stays below ten to the power of
  // `max_digits`. Leading zeros count as digits: "007" is refused when the limit is 2.
  if (!IsDigits(text) || text.size() > max_digits) return std::nullopt;
  long value = 0;
  // "104" is built up as 1, 10, 104.
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

// Splits at newlines into views of `text`, which must outlive the result. A final newline adds no
// empty line, but a blank line in the middle does: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // With no newline left, `end` is npos and substr takes the whole rest, which is the last line.
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Splits at runs of blanks and tabs, so columns padded for alignment give no empty words. The
// words are views into `line` and live only as long as its text.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of the line bring `i` to the end with no word begun. Without this test
    // they would add an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Unlike IsExtraSessionVariableName, this judges only the form of a name and sets no limit on
// length or reserved names. ParseManagerEnvironment uses it to tell an assignment from a message.
bool IsVariableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The -1 for anything but a hex digit is what ends the digit loop of a \x escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inside of a $'...' word: backslash escapes as the shell reads them (systemd writes control
// characters in octal, and a backslash or quote after a backslash). None when malformed.
std::optional<std::string> DecodeDollarQuoted(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\'') return std::nullopt;  // an unescaped quote cannot stand inside
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the very last character escapes nothing, so the word is malformed. The
    // increment also moves `i` onto the escape letter for the switch below.
    if (++i == in.size()) return std::nullopt;
    const char e = in[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': case '\'': case '"': case '?': case '$': case '`': out += e; break;
      case 'x': {
        int value = 0, digits = 0;
        // Looks one character ahead, so that `i` stays on the last digit used and the for loop's
        // own step moves past it. At most two digits are taken: \x414 gives "A" and then a plain
        // "4".
        while (digits < 2 && i + 1 < in.size() && HexValue(in[i + 1]) >= 0) {
          value = value * 16 + HexValue(in[++i]);
          ++digits;
        }
        if (digits == 0) return std::nullopt;
        out += static_cast<char>(value);
        break;
      }
      default: {
        if (e < '0' || e > '7') return std::nullopt;
        int value = e - '0', digits = 1;
        // The first octal digit is already in `value`, so up to two more follow: \033 goes 0, 3,
        // 27, the escape character.
        while (digits < 3 && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '7') {
          value = value * 8 + (in[++i] - '0');
          ++digits;
        }
        // Three octal digits reach 511, more than a byte holds, so only the low eight bits are
        // kept: \777 becomes 0xFF.
        out += static_cast<char>(value & 0xFF);
      }
    }
  }
  return out;
}

}  // namespace

std::optional<long> ParseSmallNumber(std::string_view text, std::size_t max_digits) {
  return SmallNumber(text, max_digits);
}

// The real user id in a /proc status file.
std::optional<long> RealUidOfStatus(std::string_view status) {
  for (const std::string_view line : Lines(status)) {
    // substr gives a shorter view when the line has fewer than four characters, so short lines
    // simply do not match.
    if (line.substr(0, 4) != "Uid:") continue;
    const std::vector<std::string_view> words = Words(line.substr(4));
    if (words.empty()) return std::nullopt;
    // The line lists the real, effective, saved and file system ids in that order, so the first
    // word is the real one. Ten digits are enough for a 32-bit id.
    return SmallNumber(words[0], 10);
  }
  return std::nullopt;
}

// The start time (clock ticks after boot) in a /proc stat file: the 22nd field, the 20th after
// the command name, which may itself hold blanks and parentheses and ends at the last ')'.
std::optional<unsigned long long> StartTimeOfStat(std::string_view stat) {
  // Searching from the end matters: in "42 (a) b) S 1" the first ')' belongs to the name, and
  // counting from it would shift every field.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = Words(stat.substr(close + 1));
  // The state letter, field 3, is fields[0], so field 22 is fields[19]. A number of 19 digits is
  // below 2 to the power of 64, so the conversion cannot overflow.
  if (fields.size() < 20 || !IsDigits(fields[19]) || fields[19].size() > 19) return std::nullopt;
  // strtoull needs a text ended by NUL, which a view into the middle of the line is not, hence the
  // copy.
  return std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
}

// The 6th field, the 4th after the command name.
std::optional<long> SessionIdOfStat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = Words(stat.substr(close + 1));
  if (fields.size() < 4) return std::nullopt;
  // After the name come the state, the parent, the process group and then the session, at index 3.
  return SmallNumber(fields[3], 10);
}

bool IsSessionVariable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "DISPLAY",     "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
      "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "SWAYSOCK", "LANG", "LANGUAGE",
      // Input methods and the SANE configuration the desktop's scanning programs use.
      "GTK_IM_MODULE", "QT_IM_MODULE", "XMODIFIERS", "SANE_CONFIG_DIR"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  // "LC_" by itself is refused, as all_of would accept the empty remainder. LC_ALL passes; LC_all
  // and LC_1 do not.
  if (name.size() <= 3 || name.substr(0, 3) != "LC_") return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

bool IsExtraSessionVariableName(std::string_view name) {
  if (name.empty() || name.size() > 64 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  for (const std::string_view reserved : {"HOME", "USER", "LOGNAME", "SHELL", "PATH"}) {
    if (name == reserved) return false;
  }
  // The reserved names above are compared whole, but this is a test of the prefix, so LD_PRELOAD
  // and LD_LIBRARY_PATH are both refused. Case counts: "ld_x" passes.
  return name.substr(0, 3) != "LD_";
}

bool IsLoginName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  // The first character is held to a stricter set than the rest. As it cannot be '-', an accepted
  // name cannot be read as an option on a command line.
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

bool IsAbsolutePathValue(std::string_view value) {
  // front() needs a non-empty value, so the printable test, which demands at least one byte, has
  // to come first.
  if (!IsPrintableSessionValue(value) || value.front() != '/') return false;
  // The added slashes let one search find a ".." part anywhere, also at the end: "/a/.." becomes
  // "//a/../". A name that merely holds two dots, as in "/a..b", passes.
  return ("/" + std::string(value) + "/").find("/../") == std::string::npos;
}

bool IsPrintableSessionValue(std::string_view value) {
  return plist::IsPrintableText(value, kMaxSessionValueBytes);
}

SessionEnvironment FilterSessionEnvironment(const SessionEnvironment& raw,
                                            std::vector<std::string>* dropped,
                                            const std::vector<std::string>& more_names) {
  SessionEnvironment kept;
  for (const auto& [name, value] : raw) {
    // A name that is not allowed is skipped without a word; `dropped` is only for allowed names
    // whose value was refused.
    if (!IsSessionVariable(name) &&
        std::find(more_names.begin(), more_names.end(), name) == more_names.end()) {
      continue;
    }
    if (IsPrintableSessionValue(value)) {
      kept.emplace(name, value);
    } else if (dropped != nullptr) {
      dropped->push_back(name);
    }
  }
  return kept;
}

SessionEnvironment ParseEnvironmentBlock(std::string_view block) {
  SessionEnvironment environment;
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    if (end == std::string_view::npos) break;  // cut short by the bound
    const std::string_view entry = block.substr(0, end);
    block.remove_prefix(end + 1);
    const std::size_t eq = entry.find('=');
    // An entry that begins with '=' has no name and is skipped like one without '='.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries of one name is what getenv() would give the process.
    environment.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return environment;
}

std::optional<SessionEnvironment> ParseManagerEnvironment(std::string_view text) {
  SessionEnvironment environment;
  bool any = false;
  for (const std::string_view line : Lines(text)) {
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    // One line that is no assignment discards the whole answer, unlike in ParseEnvironmentBlock,
    // where a bad entry is merely skipped.
    if (eq == std::string_view::npos || !IsVariableName(line.substr(0, eq))) return std::nullopt;
    // Set before the value is decoded: an answer whose values all fail to decode still counts as a
    // manager's and gives an empty environment, not none.
    any = true;
    const std::string_view value = line.substr(eq + 1);
    std::optional<std::string> decoded;
    // Three characters are the least for $'' with separate quotes. In a bare $' the opening quote
    // is also the last character, and the value is kept as it stands.
    if (value.size() >= 3 && value.substr(0, 2) == "$'" && value.back() == '\'') {
      decoded = DecodeDollarQuoted(value.substr(2, value.size() - 3));
    } else {
      decoded = std::string(value);
    }
    // A later line of the same name replaces the earlier one, whereas ParseEnvironmentBlock keeps
    // the first.
    if (decoded) environment[std::string(line.substr(0, eq))] = std::move(*decoded);
  }
  if (!any) return std::nullopt;
  return environment;
}

std::optional<XDisplayName> ParseXDisplayName(std::string_view display) {
  // The last colon separates the number. Any earlier colon falls into the host, which the check
  // below then refuses.
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  XDisplayName name;
  name.host = std::string(display.substr(0, colon));
  const bool plain_host = std::all_of(name.host.begin(), name.host.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-';
  });
  if (!plain_host) return std::nullopt;
  std::string_view rest = display.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  // Without a dot, substr takes all of `rest`. ":10.0" gives an empty host, number 10 and screen
  // 0; four digits at most always fit an int.
  const std::optional<long> number = SmallNumber(rest.substr(0, dot), 4);
  if (!number) return std::nullopt;
  name.number = static_cast<int>(*number);
  if (dot != std::string_view::npos) {
    // A dot with nothing after it is refused, because SmallNumber takes no empty text.
    const std::optional<long> screen = SmallNumber(rest.substr(dot + 1), 2);
    if (!screen) return std::nullopt;
    name.screen = static_cast<int>(*screen);
  }
  return name;
}

std::vector<std::pair<std::string, long>> ParseSessionList(std::string_view text) {
  std::vector<std::pair<std::string, long>> sessions;
  for (const std::string_view line : Lines(text)) {
    const std::vector<std::string_view> words = Words(line);
    // Only the first two columns are used and later ones are ignored: "c2 1000 user seat0" gives
    // "c2" and 1000.
    if (words.size() < 2 || words[0].size() > 64) continue;
    const bool plain_id = std::all_of(words[0].begin(), words[0].end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    const std::optional<long> uid = SmallNumber(words[1], 10);
    if (plain_id && uid) sessions.emplace_back(std::string(words[0]), *uid);
  }
  return sessions;
}

// Starts from LoginSession's defaults and overwrites what the text names. A missing Active, State,
// Remote, Class or Type therefore leaves a session that IsActiveLocalGraphicalSession refuses.
LoginSession ParseSessionProperties(std::string id, std::string_view text) {
  LoginSession session;
  session.id = std::move(id);
  for (const std::string_view line : Lines(text)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    // Splits at the first '=', so a value may itself contain that sign.
    const std::string value(line.substr(eq + 1));
    if (key == "User") {
      session.uid = SmallNumber(value, 10).value_or(-1);
    } else if (key == "Type") {
      session.type = value;
    } else if (key == "Class") {
      session.session_class = value;
    } else if (key == "State") {
      session.state = value;
    } else if (key == "Display") {
      session.display = value;
    } else if (key == "Leader") {
      session.leader = SmallNumber(value, 10).value_or(0);
    } else if (key == "Active") {
      session.active = value == "yes";
    } else if (key == "Remote") {
      // The two flags lean opposite ways: Active needs an exact "yes", while Remote is cleared
      // only by an exact "no". An unexpected word in either one keeps the session from counting as
      // active and local.
      session.remote = value != "no";
    }
  }
  return session;
}

// Both the Active flag and the State text must agree. Class "user" is what shuts out greeters and
// lock screens, which may also run on x11 or wayland.
bool IsActiveLocalGraphicalSession(const LoginSession& session) {
  return session.active && session.state == "active" && !session.remote &&
         session.session_class == "user" &&
         (session.type == "x11" || session.type == "wayland");
}

}  // namespace psl
