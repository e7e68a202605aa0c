// The XML form of a property list, read as the host reads it: by a byte scanner, not by a
// conforming XML parser. Before the value stand only white space, comments, processing
// instructions and a DOCTYPE without an internal subset; the first element is the value, and
// nothing after it is read. A start tag ends at its first '>' and all of it after the name is
// skipped unchecked. Text is kept byte for byte (a NUL included), and only the few entities the
// host knows are decoded, so nothing is ever expanded from a DTD.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <locale.h>
#include <stdlib.h>

#include "plist/plist.h"

namespace psl::plist::detail {
namespace {

// The only white space of the markup: between elements, before the '>' of an end tag, and where
// a tag's name ends.
bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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

std::optional<Value> ReadInteger(std::string_view s) {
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
  return Value::MakeInteger(i);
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

std::optional<Value> ReadReal(const std::string& text) {
  if (const auto special = SpecialReal(text)) return Value::MakeReal(*special);
  const std::size_t start = LeadingWhitespaceLength(text);
  if (start == text.size()) return std::nullopt;
  // Only these characters reach strtod, so neither hex floats nor "nan(...)" slip through, and
  // all of them must be used: trailing white space is an error.
  if (text.find_first_not_of("0123456789+-.eE", start) != std::string::npos) return std::nullopt;
  const char* first = text.c_str() + start;
  char* last = nullptr;
  const double r = strtod_l(first, &last, CLocale());
  if (last != text.c_str() + text.size()) return std::nullopt;
  return Value::MakeReal(r);
}

bool IsLeapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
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

// Only [-]Y+-MM-DDTHH:MM:SSZ: no fraction of a second, no offset from UTC. Fields out of their
// calendar range are refused rather than carried into the next field.
std::optional<Value> ReadDate(std::string_view s) {
  Date d;
  if (!TakeYear(s, d.year) || !TakeField(s, d.month, '-') || !TakeField(s, d.day, 'T') ||
      !TakeField(s, d.hour, ':') || !TakeField(s, d.minute, ':') ||
      !TakeField(s, d.second, 'Z') || !s.empty()) {
    return std::nullopt;
  }
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysInMonth(d.year, d.month) ||
      d.hour > 23 || d.minute > 59 || d.second > 59) {
    return std::nullopt;
  }
  return Value::MakeDate(d);
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The host skips every ASCII byte outside the alphabet (line breaks, indentation, stray
// punctuation) and refuses non-ASCII. '=' counts as a zero sextet, and the run of '=' that a
// quartet ends in trims it: after one, two bytes are kept; after more, only the first. Any other
// character ends a run. A trailing partial quartet is dropped without complaint.
std::optional<Value> ReadBase64(std::string_view text) {
  Data bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0, equals = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;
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
    for (int i = 0; i < keep; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * i)));
    }
    group = 0;
    count = 0;
  }
  return Value::MakeData(std::move(bytes));
}

// The keyed archiver's object reference: a dictionary whose only entry is CF$UID with an
// integer.
Value DictionaryOrUID(Dictionary dict) {
  if (dict.size() == 1 && dict.begin()->first == "CF$UID") {
    if (const Integer* n = dict.begin()->second.AsInteger()) return Value::MakeUID(UID{*n});
  }
  return Value::MakeDictionary(std::move(dict));
}

// ---------------------------------------------------------------------------------------------
// Markup

enum class Tag { kPlist, kDict, kArray, kKey, kString, kData, kDate, kTrue, kFalse, kInteger,
                 kReal, kUnknown };

Tag TagOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Tag> kTags[] = {
      {"plist", Tag::kPlist}, {"dict", Tag::kDict},     {"array", Tag::kArray},
      {"key", Tag::kKey},     {"string", Tag::kString}, {"data", Tag::kData},
      {"date", Tag::kDate},   {"true", Tag::kTrue},     {"false", Tag::kFalse},
      {"integer", Tag::kInteger}, {"real", Tag::kReal},
  };
  for (const auto& [tag_name, tag] : kTags) {
    if (name == tag_name) return tag;
  }
  return Tag::kUnknown;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The prolog, then the first element. Whatever follows that element is never looked at.
  std::optional<Value> ReadDocument() {
    for (;;) {
      SkipSpace();
      if (text_.size() - pos_ < 2 || text_[pos_] != '<') return std::nullopt;
      if (LookingAt("<?")) {
        if (!SkipProcessingInstruction()) return std::nullopt;
      } else if (LookingAt("<!--")) {
        if (!SkipComment()) return std::nullopt;
      } else if (LookingAt("<!")) {
        if (!SkipDoctype()) return std::nullopt;
      } else {
        return ReadElement(0);
      }
    }
  }

 private:
  static constexpr auto npos = std::string_view::npos;

  struct StartTag {
    std::string_view name;
    bool empty = false;  // "/>"
  };

  enum class Next { kElement, kEndTag, kError };

  bool LookingAt(std::string_view s) const { return text_.compare(pos_, s.size(), s) == 0; }

  // Hand-written loops rather than find_first_of, which looks each character up in its set.
  void SkipSpace() {
    while (pos_ < text_.size() && IsXMLSpace(text_[pos_])) ++pos_;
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
    for (std::size_t at = pos_ + 9; at < text_.size(); ++at) {
      if (text_[at] == '[') return false;
      if (text_[at] == '>') {
        pos_ = at + 1;
        return true;
      }
    }
    return false;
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
  // makes the element empty); the rest, attributes or not, is not looked at.
  std::optional<StartTag> ReadStartTag() {
    const std::size_t close = text_.find('>', pos_ + 1);
    if (close == npos) return std::nullopt;
    const std::string_view tag = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    StartTag start;
    start.empty = !tag.empty() && tag.back() == '/';
    const std::size_t space = std::find_if(tag.begin(), tag.end(), IsXMLSpace) - tag.begin();
    start.name = space < tag.size() ? tag.substr(0, space)
                                    : tag.substr(0, tag.size() - (start.empty ? 1 : 0));
    if (start.name.empty()) return std::nullopt;
    return start;
  }

  // "</name", optional white space, ">".
  bool ReadEndTag(std::string_view name) {
    if (!LookingAt("</") || text_.compare(pos_ + 2, name.size(), name) != 0) return false;
    pos_ += 2 + name.size();
    SkipSpace();
    if (pos_ == text_.size() || text_[pos_] != '>') return false;
    ++pos_;
    return true;
  }

  // An element from the '<' of its start tag. A <plist> holds exactly one value; wrappers are
  // counted rather than recursed into, so that a deep pile of them costs no stack.
  std::optional<Value> ReadElement(int depth) {
    std::optional<StartTag> tag = ReadStartTag();
    int wrappers = 0;
    while (tag && TagOf(tag->name) == Tag::kPlist) {
      if (tag->empty || NextTag() != Next::kElement) return std::nullopt;
      ++wrappers;
      tag = ReadStartTag();
    }
    if (!tag) return std::nullopt;
    std::optional<Value> value = ReadContent(*tag, depth);
    for (; value && wrappers > 0; --wrappers) {
      if (NextTag() != Next::kEndTag || !ReadEndTag("plist")) return std::nullopt;
    }
    return value;
  }

  // depth: the number of containers around the element.
  std::optional<Value> ReadContent(const StartTag& tag, int depth) {
    const Tag kind = TagOf(tag.name);
    switch (kind) {
      case Tag::kDict:
      case Tag::kArray:
        if (depth + 1 > kMaxNestingDepth) return std::nullopt;
        if (tag.empty) return kind == Tag::kDict ? Value::MakeDictionary({}) : Value::MakeArray({});
        return kind == Tag::kDict ? ReadDictionary(depth + 1) : ReadArray(depth + 1);
      case Tag::kKey:  // a key where a value belongs is a string
      case Tag::kString: {
        if (tag.empty) return Value::MakeString("");
        std::optional<std::string> text = ReadText(tag.name);
        if (!text) return std::nullopt;
        return Value::MakeString(std::move(*text));
      }
      case Tag::kTrue:
      case Tag::kFalse:  // <true></true> is fine, content is not
        if (!tag.empty && !ReadEndTag(tag.name)) return std::nullopt;
        return Value::MakeBoolean(kind == Tag::kTrue);
      case Tag::kData:
      case Tag::kDate:
      case Tag::kInteger:
      case Tag::kReal:
        // <data/> is an error, although <data></data> is empty data; so are the others.
        if (tag.empty) return std::nullopt;
        return ReadScalar(kind, tag.name);
      case Tag::kPlist:
      case Tag::kUnknown: break;
    }
    return std::nullopt;
  }

  // A <real> is text like a string's; <data>, <date> and <integer> hold plain characters.
  std::optional<Value> ReadScalar(Tag kind, std::string_view name) {
    if (kind == Tag::kReal) {
      const std::optional<std::string> text = ReadText(name);
      if (!text) return std::nullopt;
      return ReadReal(*text);
    }
    const std::optional<std::string_view> text = ReadPlainText(name);
    if (!text) return std::nullopt;
    if (kind == Tag::kData) return ReadBase64(*text);
    return kind == Tag::kDate ? ReadDate(*text) : ReadInteger(*text);
  }

  std::optional<Value> ReadDictionary(int depth) {
    Dictionary dict;
    for (;;) {
      const Next next = NextTag();
      if (next == Next::kError) return std::nullopt;
      if (next == Next::kEndTag) break;
      const std::optional<StartTag> tag = ReadStartTag();
      if (!tag || TagOf(tag->name) != Tag::kKey) return std::nullopt;  // a non-key
      std::optional<std::string> key = std::string();
      if (!tag->empty) key = ReadText(tag->name);
      if (!key || NextTag() != Next::kElement) return std::nullopt;  // a key without a value
      std::optional<Value> value = ReadElement(depth);
      if (!value) return std::nullopt;
      dict.insert_or_assign(std::move(*key), std::move(*value));  // the last duplicate wins
    }
    if (!ReadEndTag("dict")) return std::nullopt;
    return DictionaryOrUID(std::move(dict));
  }

  std::optional<Value> ReadArray(int depth) {
    Array array;
    for (;;) {
      const Next next = NextTag();
      if (next == Next::kError) return std::nullopt;
      if (next == Next::kEndTag) break;
      std::optional<Value> value = ReadElement(depth);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
    if (!ReadEndTag("array")) return std::nullopt;
    return Value::MakeArray(std::move(array));
  }

  // The text of <string>, <key> and <real> up to its end tag: entities decoded, CDATA verbatim.
  // The host takes any "<!" inside for the start of CDATA, so even a comment is an error there.
  std::optional<std::string> ReadText(std::string_view name) {
    std::string text;
    for (;;) {
      std::size_t at = pos_;
      while (at < text_.size() && text_[at] != '<' && text_[at] != '&') ++at;
      if (at == text_.size()) return std::nullopt;
      text.append(text_.substr(pos_, at - pos_));
      pos_ = at;
      if (text_[at] == '&') {
        if (!ReadEntity(text)) return std::nullopt;
      } else if (LookingAt("<!")) {
        if (!ReadCDATA(text)) return std::nullopt;
      } else {
        break;
      }
    }
    if (!ReadEndTag(name)) return std::nullopt;
    return text;
  }

  // The text of <integer>, <date> and <data>, which the host reads as plain characters up to
  // the next '<': no entities, no CDATA, no comments.
  std::optional<std::string_view> ReadPlainText(std::string_view name) {
    const std::size_t end = text_.find('<', pos_);
    if (end == npos) return std::nullopt;
    const std::string_view text = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (!ReadEndTag(name)) return std::nullopt;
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

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Value> ParseXMLPropertyList(std::string_view utf8_text) {
  return Scanner(utf8_text).ReadDocument();
}

}  // namespace psl::plist::detail
