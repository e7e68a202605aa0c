// The XML form of a property list, read as the host reads it: by a byte scanner, not by a
// conforming XML parser. Before the value stand only white space, comments, processing
// instructions and a DOCTYPE without an internal subset; the first element is the value, and
// nothing after it is read. A start tag ends at its first '>' and all of it after the name is
// skipped unchecked. Text is kept byte for byte (a NUL included), and only the few entities the
// host knows are decoded, so nothing is ever expanded from a DTD.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <locale.h>
#include <stdlib.h>

#include "plist/plist.h"

namespace psl::plist::detail {
namespace {

// What the scanner asks of a byte, one table lookup for each question. The only white space of
// the markup is space, tab, CR and LF: between elements, before the '>' of an end tag, and where
// a tag's name ends.
enum ByteClass : unsigned char { kSpace = 1, kEndsName = 2 };
struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (const char c : {' ', '\t', '\r', '\n'}) {
      of[static_cast<unsigned char>(c)] = kSpace | kEndsName;
    }
    of[static_cast<unsigned char>('>')] = kEndsName;
  }
};
constexpr ByteClasses kByteClasses;

bool Is(char c, ByteClass what) {
  return (kByteClasses.of[static_cast<unsigned char>(c)] & what) != 0;
}

// ---------------------------------------------------------------------------------------------
// Entities

// The longest entity the host knows, "&#x" with eight digits and ';'.
constexpr std::size_t kLongestEntity = 12;

// The host's entities: the five named ones and decimal or hexadecimal (lowercase x) character
// references of at most eight digits. Anything else, a bare '&' included, is an error.
bool AppendCharacterReference(std::string_view ref, std::string& out) {
  int base = 10;
  if (!ref.empty() && ref.front() == 'x') {
    base = 16;
    ref.remove_prefix(1);
  }
  if (ref.empty() || ref.size() > 8) return false;
  std::uint32_t code = 0;
  const auto [ptr, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), code, base);
  if (ec != std::errc() || ptr != ref.data() + ref.size()) return false;
  // A surrogate or a value beyond Unicode cannot be stored in UTF-8 text.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  AppendUTF8(static_cast<char32_t>(code), out);
  return true;
}

bool AppendEntity(std::string_view name, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [entity, ch] : kNamed) {
    if (name == entity) {
      out += ch;
      return true;
    }
  }
  if (!name.empty() && name.front() == '#') return AppendCharacterReference(name.substr(1), out);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Scalars

std::optional<Integer> ReadInteger(std::string_view s) {
  s.remove_prefix(LeadingWhitespaceLength(s));
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    s.remove_prefix(LeadingWhitespaceLength(s));
  }
  int base = 10;  // leading zeros stay decimal; only 0x or 0X switches
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;

  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  Integer i;
  if (negative) {
    if (magnitude > kMaxSigned + 1) return std::nullopt;
    i.value = static_cast<std::int64_t>(0 - magnitude);  // two's complement, INT64_MIN included
  } else {
    i.value = static_cast<std::int64_t>(magnitude);
    i.is_unsigned = magnitude > kMaxSigned;
  }
  return i;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

std::optional<double> SpecialReal(std::string_view s) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr std::pair<std::string_view, double> kSpecial[] = {
      {"inf", kInf},        {"+inf", kInf},        {"-inf", -kInf},
      {"infinity", kInf},   {"+infinity", kInf},   {"-infinity", -kInf},
      {"nan", std::numeric_limits<double>::quiet_NaN()}};
  for (const auto& [name, value] : kSpecial) {
    if (EqualsIgnoringCase(s, name)) return value;
  }
  return std::nullopt;
}

// strtod must read '.' as the decimal point whatever locale the program runs in.
locale_t CLocale() {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t());
  return c_locale;
}

std::optional<double> ReadReal(const std::string& text) {
  if (const auto special = SpecialReal(text)) return *special;
  const std::size_t start = LeadingWhitespaceLength(text);
  if (start == text.size()) return std::nullopt;
  // Only these characters reach strtod, so neither hex floats nor "nan(...)" slip through, and
  // all of them must be used: trailing white space is an error.
  if (text.find_first_not_of("0123456789+-.eE", start) != std::string::npos) return std::nullopt;
  const char* first = text.c_str() + start;
  char* last = nullptr;
  const double r = strtod_l(first, &last, CLocale());
  if (last != text.c_str() + text.size()) return std::nullopt;
  return r;
}

bool IsLeapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInYear(std::int64_t year) { return IsLeapYear(year) ? 366 : 365; }

// Days of the year before the first of the month (1 to 12).
int DaysBeforeMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kDays[month - 1] + (month > 2 && IsLeapYear(year) ? 1 : 0);
}

// Reads exactly two digits followed by the separator.
bool TakeField(std::string_view& s, int& field, char separator) {
  if (s.size() < 3 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9' || s[2] != separator) {
    return false;
  }
  field = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(3);
  return true;
}

bool TakeYear(std::string_view& s, std::int64_t& year) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  const std::size_t dash = s.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  std::int64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + dash, magnitude);
  if (ec != std::errc() || ptr != s.data() + dash) return false;
  year = negative ? -magnitude : magnitude;
  s.remove_prefix(dash + 1);
  return true;
}

// The host adds a date's fields up into a time, so any two digits do and a field beyond its range
// carries over: day 32 of January is 1 February, day 00 the last day of the month before, hour 24
// midnight of the next day, second 60 the next minute. Month 13 is January of the next year;
// months 00, 14 and above, which the host's table of month starts gives no days, count as
// January. None when the year leaves the range the reader holds. Out of line and cold: dates are
// rare, and inlined this would change how the scanner's hot path is compiled.
[[gnu::noinline, gnu::cold]] std::optional<Date> DateOfFields(std::int64_t year, int month,
                                                                int day, int hour, int minute,
                                                                int second) {
  // Seconds from the start of the year: from a day before it (day 00 of January) to less than
  // three years after, so the year moves by at most two.
  int days = day - 1;
  if (month >= 1 && month <= 12) {
    days += DaysBeforeMonth(year, month);
  } else if (month == 13) {
    days += DaysInYear(year);
  }
  constexpr int kDay = 86400;
  const int seconds = days * kDay + hour * 3600 + minute * 60 + second;
  int day_of_year = seconds >= 0 ? seconds / kDay : -((kDay - 1 - seconds) / kDay);
  const int time_of_day = seconds - day_of_year * kDay;
  constexpr auto kMinYear = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMaxYear = std::numeric_limits<std::int64_t>::max();
  while (day_of_year < 0) {
    if (year == kMinYear) return std::nullopt;
    --year;
    day_of_year += DaysInYear(year);
  }
  while (day_of_year >= DaysInYear(year)) {
    if (year == kMaxYear) return std::nullopt;
    day_of_year -= DaysInYear(year);
    ++year;
  }
  Date d;
  d.year = year;
  d.month = 12;
  while (DaysBeforeMonth(year, d.month) > day_of_year) --d.month;
  d.day = day_of_year - DaysBeforeMonth(year, d.month) + 1;
  d.hour = time_of_day / 3600;
  d.minute = time_of_day / 60 % 60;
  d.second = time_of_day % 60;
  return d;
}

// Only [-]Y+-MM-DDTHH:MM:SSZ: no fraction of a second, no offset from UTC; the fields may be out
// of their range (DateOfFields).
std::optional<Date> ReadDate(std::string_view s) {
  std::int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!TakeYear(s, year) || !TakeField(s, month, '-') || !TakeField(s, day, 'T') ||
      !TakeField(s, hour, ':') || !TakeField(s, minute, ':') || !TakeField(s, second, 'Z') ||
      !s.empty()) {
    return std::nullopt;
  }
  return DateOfFields(year, month, day, hour, minute, second);
}

// The sextet of each byte, -1 for bytes outside the alphabet.
struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= 'A' && c <= 'Z'   ? static_cast<signed char>(c - 'A')
                 : c >= 'a' && c <= 'z' ? static_cast<signed char>(c - 'a' + 26)
                 : c >= '0' && c <= '9' ? static_cast<signed char>(c - '0' + 52)
                 : c == '+'             ? 62
                 : c == '/'             ? 63
                                        : -1;
    }
  }
};
constexpr Base64Table kBase64;

int Base64Value(unsigned char c) { return kBase64.value[c]; }

// The host skips every ASCII byte outside the alphabet (line breaks, indentation, stray
// punctuation) and refuses non-ASCII. '=' counts as a zero sextet, and the run of '=' that a
// quartet ends in trims it: after one, two bytes are kept; after more, only the first. Any other
// character ends a run. A trailing partial quartet is dropped without complaint.
bool ReadBase64(std::string_view text, Data& bytes) {
  // Written through a local pointer into room for the most the text can give: a push_back per
  // byte would store and reload the vector's end around every byte, since a byte may alias it.
  bytes.resize(text.size() / 4 * 3 + 3);
  std::uint8_t* const first = bytes.data();
  std::uint8_t* out = first;
  std::uint32_t group = 0;
  int count = 0, equals = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Four letters of the alphabet in a row, as most are, give three bytes at once.
    if (count == 0 && text.size() - at >= 4) {
      const auto sextet = [&](std::size_t i) {
        return static_cast<int>(Base64Value(static_cast<unsigned char>(text[at + i])));
      };
      const int a = sextet(0), b = sextet(1), c = sextet(2), d = sextet(3);
      if ((a | b | c | d) >= 0) {
        const auto quartet = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[0] = static_cast<std::uint8_t>(quartet >> 16);
        out[1] = static_cast<std::uint8_t>(quartet >> 8);
        out[2] = static_cast<std::uint8_t>(quartet);
        out += 3;
        equals = 0;
        at += 3;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) return false;
    int sextet = Base64Value(c);
    if (c == '=') {
      sextet = 0;
      ++equals;
    } else {
      equals = 0;
      if (sextet < 0) continue;
    }
    group = (group << 6) | static_cast<std::uint32_t>(sextet);
    if (++count < 4) continue;
    const int keep = equals == 0 ? 3 : equals == 1 ? 2 : 1;
    for (int i = 0; i < keep; ++i) *out++ = static_cast<std::uint8_t>(group >> (16 - 8 * i));
    group = 0;
    count = 0;
  }
  bytes.resize(static_cast<std::size_t>(out - first));
  return true;
}

// The keyed archiver's object reference: a dictionary whose only entry is CF$UID with an
// integer becomes a UID in its place.
void MakeUIDOfReference(Value& value) {
  const Dictionary& dict = *value.AsDictionary();
  if (dict.size() == 1 && dict.begin()->first == "CF$UID") {
    if (const Integer* n = dict.begin()->second.AsInteger()) {
      const UID uid{*n};
      ValueAccess::Emplace<UID>(value) = uid;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Markup

enum class Tag { kPlist, kDict, kArray, kKey, kString, kData, kDate, kTrue, kFalse, kInteger,
                 kReal, kUnknown };

// The names of the tags, in the order of Tag, each in eight bytes so that it can be compared
// with the text as one word.
struct TagName {
  char bytes[8];
  std::size_t size;
};
constexpr TagName kTagNames[] = {{"plist", 5}, {"dict", 4},  {"array", 5}, {"key", 3},
                                 {"string", 6}, {"data", 4}, {"date", 4},  {"true", 4},
                                 {"false", 5}, {"integer", 7}, {"real", 4}};

// True when `text` (with at least `size` bytes) starts with the tag's name: one compare of
// eight bytes where the text has them.
bool StartsWithName(const char* text, std::size_t size, Tag tag) {
  const TagName& name = kTagNames[static_cast<int>(tag)];
  if (size < name.size) return false;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (size >= 8) {
    std::uint64_t have, want;
    std::memcpy(&have, text, 8);
    std::memcpy(&want, name.bytes, 8);
    const std::uint64_t first_bytes = ~std::uint64_t{0} >> (64 - 8 * name.size);
    return ((have ^ want) & first_bytes) == 0;
  }
#endif
  return std::memcmp(text, name.bytes, name.size) == 0;
}

// The tag whose name the text at `name` starts with, where a name ends (white space or '>', or
// "/>"), or kUnknown; `available` bytes can be read from there. Told apart by the first letters,
// so that the text is compared with one candidate and never read byte by byte: no tag's name
// starts another's, so a text that is not the candidate's name names no tag.
Tag TagAt(const char* name, std::size_t available) {
  if (available < 4) return Tag::kUnknown;  // the shortest name and what ends it
  Tag candidate = Tag::kUnknown;
  switch (name[0]) {
    case 'k': candidate = Tag::kKey; break;
    case 'd':
      candidate = name[1] == 'i' ? Tag::kDict : name[3] == 'a' ? Tag::kData : Tag::kDate;
      break;
    case 't': candidate = Tag::kTrue; break;
    case 'r': candidate = Tag::kReal; break;
    case 'p': candidate = Tag::kPlist; break;
    case 'a': candidate = Tag::kArray; break;
    case 'f': candidate = Tag::kFalse; break;
    case 's': candidate = Tag::kString; break;
    case 'i': candidate = Tag::kInteger; break;
    default: return Tag::kUnknown;
  }
  const std::size_t size = kTagNames[static_cast<int>(candidate)].size;
  if (available <= size || !StartsWithName(name, available, candidate)) return Tag::kUnknown;
  const char after = name[size];
  if (Is(after, kEndsName)) return candidate;
  return after == '/' && size + 1 < available && name[size + 1] == '>' ? candidate : Tag::kUnknown;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The prolog, then the first element. Whatever follows that element is never looked at.
  // Every path returns the one object, so that the value is built where the caller keeps it.
  std::optional<Value> ReadDocument() {
    std::optional<Value> value;
    for (;;) {
      SkipSpace();
      if (text_.size() - pos_ < 2 || text_[pos_] != '<') return value;
      if (LookingAt("<?")) {
        if (!SkipProcessingInstruction()) return value;
      } else if (LookingAt("<!--")) {
        if (!SkipComment()) return value;
      } else if (LookingAt("<!")) {
        if (!SkipDoctype()) return value;
      } else {
        if (!ReadElement(0, value.emplace())) value.reset();
        return value;
      }
    }
  }

 private:
  static constexpr auto npos = std::string_view::npos;

  struct StartTag {
    Tag kind = Tag::kUnknown;
    bool empty = false;  // "/>"
  };

  enum class Next { kElement, kEndTag, kError };

  // Byte by byte: the literals are short, and a call to memcmp costs more than the compare.
  bool LookingAt(std::string_view s) const {
    if (text_.size() - pos_ < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (text_[pos_ + i] != s[i]) return false;
    }
    return true;
  }

  // Hand-written loops rather than find_first_of, which looks each character up in its set.
  void SkipSpace() {
    // A local index: stepping pos_ itself would be stored on every byte, since a char may alias it.
    std::size_t at = pos_;
    while (at < text_.size() && Is(text_[at], kSpace)) ++at;
    pos_ = at;
  }

  // Moves past the first `end` at or after `from`; false when there is none.
  bool SkipPast(std::size_t from, std::string_view end) {
    const std::size_t at = text_.find(end, from);
    if (at == npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // What lies between "<?" and "?>" is not looked at, an XML declaration included.
  bool SkipProcessingInstruction() { return SkipPast(pos_ + 2, "?>"); }
  // "--" inside a comment is fine.
  bool SkipComment() { return SkipPast(pos_ + 4, "-->"); }

  // "<!DOCTYPE" in capitals, then anything up to the first '>'. The host refuses an internal
  // subset, so a '[' before that '>' is an error, and no entity can ever be declared.
  bool SkipDoctype() {
    if (!LookingAt("<!DOCTYPE")) return false;
    const std::size_t close = text_.find('>', pos_ + 9);
    if (close == npos) return false;
    if (std::memchr(text_.data() + pos_ + 9, '[', close - pos_ - 9) != nullptr) return false;
    pos_ = close + 1;
    return true;
  }

  // Skips white space, comments and processing instructions up to the next tag. kElement and
  // kEndTag leave pos_ at its '<'. Text, CDATA or a DOCTYPE there is an error.
  Next NextTag() {
    for (;;) {
      SkipSpace();
      if (text_.size() - pos_ < 2 || text_[pos_] != '<') return Next::kError;
      const char c = text_[pos_ + 1];
      if (c == '/') return Next::kEndTag;
      if (c == '?') {
        if (!SkipProcessingInstruction()) return Next::kError;
      } else if (c == '!') {
        if (!LookingAt("<!--") || !SkipComment()) return Next::kError;
      } else {
        return Next::kElement;
      }
    }
  }

  // From '<' to the first '>'. The name ends at white space, or at the '>' (less a '/' that
  // makes the element empty); the rest, attributes or not, is not looked at. None for a name
  // that is no tag's, which no caller reads on from.
  std::optional<StartTag> ReadStartTag() {
    const std::size_t first = pos_ + 1;
    StartTag start;
    start.kind = TagAt(text_.data() + first, text_.size() - first);
    if (start.kind == Tag::kUnknown) return std::nullopt;
    // Only a tag with more after its name is searched on for the '>'.
    const std::size_t end = first + kTagNames[static_cast<int>(start.kind)].size;
    const std::size_t close = text_[end] == '>'                          ? end
                              : text_[end] == '/' && text_[end + 1] == '>' ? end + 1
                                                                         : text_.find('>', end);
    if (close == npos) return std::nullopt;
    pos_ = close + 1;
    start.empty = text_[close - 1] == '/';
    return start;
  }

  // "</name", optional white space, ">".
  bool ReadEndTag(Tag kind) {
    if (text_.size() - pos_ < 2 || text_[pos_] != '<' || text_[pos_ + 1] != '/' ||
        !StartsWithName(text_.data() + pos_ + 2, text_.size() - pos_ - 2, kind)) {
      return false;
    }
    pos_ += 2 + kTagNames[static_cast<int>(kind)].size;
    SkipSpace();
    if (pos_ == text_.size() || text_[pos_] != '>') return false;
    ++pos_;
    return true;
  }

  // An element from the '<' of its start tag, read into `out` (a fresh value; on failure it is
  // left half made). A <plist> holds exactly one value; wrappers are counted rather than
  // recursed into, so that a deep pile of them costs no stack.
  bool ReadElement(int depth, Value& out) {
    std::optional<StartTag> tag = ReadStartTag();
    int wrappers = 0;
    while (tag && tag->kind == Tag::kPlist) {
      if (tag->empty || NextTag() != Next::kElement) return false;
      ++wrappers;
      tag = ReadStartTag();
    }
    if (!tag || !ReadContent(*tag, depth, out)) return false;
    for (; wrappers > 0; --wrappers) {
      if (NextTag() != Next::kEndTag || !ReadEndTag(Tag::kPlist)) return false;
    }
    return true;
  }

  // depth: the number of containers around the element.
  bool ReadContent(const StartTag& tag, int depth, Value& out) {
    const Tag kind = tag.kind;
    switch (kind) {
      case Tag::kDict:
      case Tag::kArray: {
        // The host counts a level where it reads a container's content, so an empty element,
        // having none, may stand one level below the deepest allowed.
        if (!tag.empty && depth + 1 > kMaxNestingDepth) return false;
        if (kind == Tag::kDict) {
          Dictionary& dict = ValueAccess::Emplace<Dictionary>(out);
          return tag.empty || ReadDictionary(depth + 1, dict, out);
        }
        // Made before the test of `empty`, so that <array/> is an array too.
        Array& array = ValueAccess::Emplace<Array>(out);
        return tag.empty || ReadArray(depth + 1, array);
      }
      case Tag::kKey:  // a key where a value belongs is a string
      case Tag::kString: {
        if (tag.empty) {
          ValueAccess::Emplace<std::string>(out);
          return true;
        }
        if (const std::optional<std::string_view> plain = ReadPlainString(kind)) {
          ValueAccess::Emplace<std::string>(out, plain->data(), plain->size());
          return true;
        }
        return ReadText(kind, ValueAccess::Emplace<std::string>(out));
      }
      case Tag::kTrue:
      case Tag::kFalse:  // <true></true> is fine, content is not
        if (!tag.empty && !ReadEndTag(kind)) return false;
        ValueAccess::Emplace<bool>(out) = kind == Tag::kTrue;
        return true;
      case Tag::kData:
      case Tag::kDate:
      case Tag::kInteger:
      case Tag::kReal:
        // <data/> is an error, although <data></data> is empty data; so are the others.
        if (tag.empty) return false;
        return ReadScalar(kind, out);
      case Tag::kPlist:
      case Tag::kUnknown: break;
    }
    return false;
  }

  // A <real> is text like a string's; <data>, <date> and <integer> hold plain characters.
  bool ReadScalar(Tag kind, Value& out) {
    if (kind == Tag::kReal) {
      std::string text;
      if (!ReadText(kind, text)) return false;
      const std::optional<double> real = ReadReal(text);
      if (!real) return false;
      ValueAccess::Emplace<double>(out) = *real;
      return true;
    }
    const std::optional<std::string_view> text = ReadPlainText(kind);
    if (!text) return false;
    if (kind == Tag::kData) return ReadBase64(*text, ValueAccess::Emplace<Data>(out));
    if (kind == Tag::kDate) {
      const std::optional<Date> date = ReadDate(*text);
      if (!date) return false;
      ValueAccess::Emplace<Date>(out) = *date;
      return true;
    }
    const std::optional<Integer> integer = ReadInteger(*text);
    if (!integer) return false;
    ValueAccess::Emplace<Integer>(out) = *integer;
    return true;
  }

  // The entries up to </dict>, into `dict`, which `out` holds.
  bool ReadDictionary(int depth, Dictionary& dict, Value& out) {
    for (;;) {
      const Next next = NextTag();
      if (next == Next::kError) return false;
      if (next == Next::kEndTag) break;
      const std::optional<StartTag> tag = ReadStartTag();
      if (!tag || tag->kind != Tag::kKey) return false;  // a non-key
      const std::optional<std::string_view> plain =
          tag->empty ? std::string_view() : ReadPlainString(Tag::kKey);
      std::string decoded;
      if (!plain && !ReadText(Tag::kKey, decoded)) return false;
      if (NextTag() != Next::kElement) return false;  // a key without a value
      // The value is read where it stays; a later duplicate key reads over the earlier value.
      if (!ReadElement(depth, SlotOf(dict, plain ? *plain : std::string_view(decoded)))) {
        return false;
      }
    }
    if (!ReadEndTag(Tag::kDict)) return false;
    MakeUIDOfReference(out);
    return true;
  }

  // The entry of `key`, made (holding an empty string) when there is none. The key's string is
  // made once, in its node. Keys mostly come in order, and one past the last goes at the end
  // without a search.
  static Value& SlotOf(Dictionary& dict, std::string_view key) {
    constexpr auto kParts = std::piecewise_construct;
    if (dict.empty() || KeyOrder()(std::prev(dict.end())->first, key)) {
      return dict.emplace_hint(dict.end(), kParts, std::forward_as_tuple(key), std::tuple<>())
          ->second;
    }
    return dict.emplace(kParts, std::forward_as_tuple(key), std::tuple<>()).first->second;
  }

  bool ReadArray(int depth, Array& array) {
    for (;;) {
      const Next next = NextTag();
      if (next == Next::kError) return false;
      if (next == Next::kEndTag) break;
      if (!ReadElement(depth, array.emplace_back())) return false;
    }
    return ReadEndTag(Tag::kArray);
  }

  // The text of <string>, <key> and <real> up to its end tag: entities decoded, CDATA verbatim.
  // The host takes any "<!" inside for the start of CDATA, so even a comment is an error there.
  // It is appended to `text`.
  bool ReadText(Tag kind, std::string& text) {
    for (;;) {
      const std::size_t at = FindMarkup(pos_);
      if (at == text_.size()) return false;
      text.append(text_.data() + pos_, at - pos_);
      pos_ = at;
      if (text_[at] == '&') {
        if (!ReadEntity(text)) return false;
      } else if (LookingAt("<!")) {
        if (!ReadCDATA(text)) return false;
      } else {
        break;
      }
    }
    return ReadEndTag(kind);
  }

  // The text of a <string> or <key> that holds neither an entity nor CDATA, as most do, up to
  // its end tag; none when it holds one (pos_ is then unchanged) or is no text.
  std::optional<std::string_view> ReadPlainString(Tag kind) {
    const std::size_t at = FindMarkup(pos_);
    if (at == text_.size() || text_[at] != '<' || (at + 1 < text_.size() && text_[at + 1] == '!')) {
      return std::nullopt;
    }
    const std::size_t start = pos_;
    pos_ = at;
    if (!ReadEndTag(kind)) {
      pos_ = start;
      return std::nullopt;
    }
    return text_.substr(start, at - start);
  }

  // The text of <integer>, <date> and <data>, which the host reads as plain characters up to
  // the next '<': no entities, no CDATA, no comments.
  std::optional<std::string_view> ReadPlainText(Tag kind) {
    const std::size_t end = text_.find('<', pos_);
    if (end == npos) return std::nullopt;
    const std::string_view text = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (!ReadEndTag(kind)) return std::nullopt;
    return text;
  }

  bool ReadEntity(std::string& out) {
    const std::size_t semicolon = text_.substr(pos_, kLongestEntity).find(';');
    if (semicolon == npos || !AppendEntity(text_.substr(pos_ + 1, semicolon - 1), out)) {
      return false;
    }
    pos_ += semicolon + 1;
    return true;
  }

  bool ReadCDATA(std::string& out) {
    constexpr std::string_view kOpen = "<![CDATA[";
    if (!LookingAt(kOpen)) return false;
    const std::size_t end = text_.find("]]>", pos_ + kOpen.size());
    if (end == npos) return false;
    out.append(text_.substr(pos_ + kOpen.size(), end - pos_ - kOpen.size()));
    pos_ = end + 3;
    return true;
  }

  // The first '<' or '&' at or after `from`, or the end of the text; eight bytes at a time, since
  // most of a property list's bytes are text.
  std::size_t FindMarkup(std::size_t from) const {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    for (; text_.size() - from >= 8; from += 8) {
      std::uint64_t word;
      std::memcpy(&word, text_.data() + from, sizeof word);
      // A byte of x is zero where the text has '<' (or '&'): the classic test for a zero byte.
      const std::uint64_t lt = word ^ (kOnes * '<'), amp = word ^ (kOnes * '&');
      const std::uint64_t found = (((lt - kOnes) & ~lt) | ((amp - kOnes) & ~amp)) & kHighs;
      if (found == 0) continue;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
      // The lowest flag is exact (only bytes after a match can be flagged falsely).
      return from + static_cast<std::size_t>(__builtin_ctzll(found)) / 8;
#else
      break;
#endif
    }
    while (from < text_.size() && text_[from] != '<' && text_[from] != '&') ++from;
    return from;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Value> ParseXMLPropertyList(std::string_view utf8_text) {
  return Scanner(utf8_text).ReadDocument();
}

}  // namespace psl::plist::detail
