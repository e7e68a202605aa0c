// The XML form of a property list. pugixml reads the markup; this file applies the host's rules
// on top: the first element is the value, text is kept byte for byte, and only the few entities
// the host knows are decoded (pugixml's own escape handling is off, so nothing is ever expanded
// from a DTD).
#include <pugixml.hpp>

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

#include "platform/plist/plist.h"

namespace psl::plist::detail {
namespace {

// Deliberately absent: parse_escapes (the host decodes a narrower set of entities and rejects
// the rest), parse_eol (a CR in a string is kept), parse_wconv and parse_wnorm (attributes are
// ignored anyway) and parse_trim_pcdata (strings keep their white space). Whitespace-only text
// is kept so that "<string> </string>" reads as one space; fragment mode keeps text that stands
// before the first element so that it can be rejected.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                                   pugi::parse_declaration | pugi::parse_doctype |
                                   pugi::parse_ws_pcdata | pugi::parse_fragment;

// Parses of ever shorter prefixes while looking for a complete first element (see LoadRoot).
constexpr int kMaxParses = 4;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlank(std::string_view s) { return std::all_of(s.begin(), s.end(), IsXMLSpace); }

// Markup that may stand between elements and around the value of a <plist>.
bool IsIgnorable(pugi::xml_node node) {
  switch (node.type()) {
    case pugi::node_comment:
    case pugi::node_pi:
      return true;
    case pugi::node_pcdata:
      return IsBlank(node.value());
    default:
      return false;
  }
}

// Before the first element the host skips white space, comments, processing instructions and a
// DOCTYPE; it refuses an internal subset, so no entity can ever be declared.
bool IsAcceptableProlog(pugi::xml_node root) {
  for (pugi::xml_node n = root.previous_sibling(); n; n = n.previous_sibling()) {
    switch (n.type()) {
      case pugi::node_declaration:
        break;
      case pugi::node_doctype:
        if (std::strchr(n.value(), '[') != nullptr) return false;
        break;
      default:
        if (!IsIgnorable(n)) return false;
    }
  }
  return true;
}

// Parses text and returns its first element, complete, or an empty node. The host never reads
// past the first element, so whatever follows it may be malformed. pugixml reads the whole
// buffer and stops at the first error, keeping what it built so far: an error behind a complete
// first element is recognised either by a node pugixml added after it, or by parsing again only
// the text before the markup that failed.
pugi::xml_node LoadRoot(std::string_view text, pugi::xml_document& doc) {
  std::size_t end = text.size();
  for (int attempt = 0; attempt < kMaxParses && end > 0; ++attempt) {
    const pugi::xml_parse_result result =
        doc.load_buffer(text.data(), end, kParseOptions, pugi::encoding_utf8);
    const pugi::xml_node root = doc.document_element();
    if (result || (root && root.next_sibling())) return root;
    if (!root) return {};  // the error lies before the first element
    const auto error_at = std::min<std::size_t>(static_cast<std::size_t>(result.offset), end - 1);
    const std::size_t cut = text.rfind('<', error_at);
    if (cut == std::string_view::npos || cut <= static_cast<std::size_t>(root.offset_debug())) {
      return {};  // the first element itself is unfinished
    }
    end = cut;
  }
  return {};
}

enum class Tag { kPlist, kDict, kArray, kKey, kString, kData, kDate, kTrue, kFalse, kInteger,
                 kReal, kUnknown };

Tag TagOf(pugi::xml_node element) {
  static constexpr std::pair<std::string_view, Tag> kTags[] = {
      {"plist", Tag::kPlist}, {"dict", Tag::kDict},     {"array", Tag::kArray},
      {"key", Tag::kKey},     {"string", Tag::kString}, {"data", Tag::kData},
      {"date", Tag::kDate},   {"true", Tag::kTrue},     {"false", Tag::kFalse},
      {"integer", Tag::kInteger}, {"real", Tag::kReal},
  };
  const std::string_view name = element.name();
  for (const auto& [tag_name, tag] : kTags) {
    if (name == tag_name) return tag;
  }
  return Tag::kUnknown;
}

// ---------------------------------------------------------------------------------------------
// Text content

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

bool AppendDecoded(std::string_view raw, std::string& out) {
  for (;;) {
    const std::size_t amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) return true;
    const std::size_t semicolon = raw.find(';', amp);
    if (semicolon == std::string_view::npos) return false;
    if (!AppendEntity(raw.substr(amp + 1, semicolon - amp - 1), out)) return false;
    raw.remove_prefix(semicolon + 1);
  }
}

// The text of <string>, <key> and <real>: entities decoded, CDATA verbatim. Any other markup
// inside is an error; the host takes "<!" for the start of CDATA, so even a comment is one.
std::optional<std::string> DecodedText(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata) {
      if (!AppendDecoded(child.value(), text)) return std::nullopt;
    } else if (child.type() == pugi::node_cdata) {
      text += child.value();
    } else {
      return std::nullopt;
    }
  }
  return text;
}

// The text of <integer>, <date> and <data>, which the host reads as plain characters: no
// entities, no CDATA, no comments.
std::optional<std::string_view> PlainText(pugi::xml_node element) {
  const pugi::xml_node child = element.first_child();
  if (!child) return std::string_view();
  if (child.type() != pugi::node_pcdata || child.next_sibling()) return std::nullopt;
  return std::string_view(child.value());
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
// punctuation), refuses non-ASCII, lets each '=' of a quartet drop one byte of it, and drops a
// trailing partial quartet without complaint.
std::optional<Value> ReadBase64(std::string_view text) {
  Data bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int count = 0, padding = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;
    int sextet = Base64Value(c);
    if (c == '=') {
      sextet = 0;
      ++padding;
    } else if (sextet < 0) {
      continue;
    }
    group = (group << 6) | static_cast<std::uint32_t>(sextet);
    if (++count < 4) continue;
    for (int i = 0; i < 3 - padding; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * i)));
    }
    group = 0;
    count = padding = 0;
  }
  return Value::MakeData(std::move(bytes));
}

// ---------------------------------------------------------------------------------------------
// Elements

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // depth: the number of containers around element.
  std::optional<Value> ReadValue(pugi::xml_node element, int depth) const {
    element = Unwrap(element);
    switch (TagOf(element)) {
      case Tag::kDict: return ReadDictionary(element, depth + 1);
      case Tag::kArray: return ReadArray(element, depth + 1);
      case Tag::kKey:  // a key where a value belongs is a string
      case Tag::kString: return ReadString(element);
      case Tag::kData: return ReadData(element);
      case Tag::kDate: return ReadScalar(element, ReadDate);
      case Tag::kTrue: return ReadBoolean(element, true);
      case Tag::kFalse: return ReadBoolean(element, false);
      case Tag::kInteger: return ReadScalar(element, ReadInteger);
      case Tag::kReal: return ReadRealElement(element);
      case Tag::kPlist:
      case Tag::kUnknown: break;
    }
    return std::nullopt;
  }

 private:
  // A <plist> holds exactly one value. Nested ones are unwrapped in a loop, so that a deep pile
  // of them costs no stack.
  static pugi::xml_node Unwrap(pugi::xml_node element) {
    while (element && TagOf(element) == Tag::kPlist) element = SoleElement(element);
    return element;
  }

  static pugi::xml_node SoleElement(pugi::xml_node parent) {
    pugi::xml_node found;
    for (pugi::xml_node child : parent.children()) {
      if (child.type() != pugi::node_element) {
        if (!IsIgnorable(child)) return {};
      } else if (found) {
        return {};
      } else {
        found = child;
      }
    }
    return found;
  }

  std::optional<Value> ReadDictionary(pugi::xml_node element, int depth) const {
    if (depth > kMaxNestingDepth) return std::nullopt;
    Dictionary dict;
    std::optional<std::string> key;
    for (pugi::xml_node child : element.children()) {
      if (child.type() != pugi::node_element) {
        if (!IsIgnorable(child)) return std::nullopt;
      } else if (!key) {
        if (TagOf(child) != Tag::kKey) return std::nullopt;
        key = DecodedText(child);
        if (!key) return std::nullopt;
      } else {
        std::optional<Value> value = ReadValue(child, depth);
        if (!value) return std::nullopt;
        dict.insert_or_assign(std::move(*key), std::move(*value));  // the last duplicate wins
        key.reset();
      }
    }
    if (key) return std::nullopt;  // a key without a value
    return Value::MakeDictionary(std::move(dict));
  }

  std::optional<Value> ReadArray(pugi::xml_node element, int depth) const {
    if (depth > kMaxNestingDepth) return std::nullopt;
    Array array;
    for (pugi::xml_node child : element.children()) {
      if (child.type() != pugi::node_element) {
        if (!IsIgnorable(child)) return std::nullopt;
        continue;
      }
      std::optional<Value> value = ReadValue(child, depth);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
    return Value::MakeArray(std::move(array));
  }

  static std::optional<Value> ReadString(pugi::xml_node element) {
    std::optional<std::string> text = DecodedText(element);
    if (!text) return std::nullopt;
    return Value::MakeString(std::move(*text));
  }

  static std::optional<Value> ReadRealElement(pugi::xml_node element) {
    const std::optional<std::string> text = DecodedText(element);
    if (!text) return std::nullopt;
    return ReadReal(*text);
  }

  template <class Parse>
  static std::optional<Value> ReadScalar(pugi::xml_node element, Parse parse) {
    const std::optional<std::string_view> text = PlainText(element);
    if (!text) return std::nullopt;
    return parse(*text);
  }

  static std::optional<Value> ReadBoolean(pugi::xml_node element, bool b) {
    if (element.first_child()) return std::nullopt;  // <true></true> is fine, content is not
    return Value::MakeBoolean(b);
  }

  // <data></data> is empty data but <data/> is an error, a difference pugixml does not record.
  std::optional<Value> ReadData(pugi::xml_node element) const {
    if (!element.first_child() && IsSelfClosing(element)) return std::nullopt;
    return ReadScalar(element, ReadBase64);
  }

  // Looks at the start tag, which pugixml has already checked, for a '/' before its '>'.
  // Attribute values may hold '>' and '/', so quoted text is skipped.
  bool IsSelfClosing(pugi::xml_node element) const {
    const std::ptrdiff_t name_at = element.offset_debug();
    if (name_at < 0) return true;  // no position known: refuse rather than guess
    char quote = 0;
    for (std::size_t i = static_cast<std::size_t>(name_at); i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return text_[i - 1] == '/';
      }
    }
    return true;
  }

  std::string_view text_;
};

}  // namespace

std::optional<Value> ParseXMLPropertyList(std::string_view utf8_text) {
  // A byte-order mark that reaches the parser is an error, although pugixml would skip it.
  if (utf8_text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
  // The host skips only these four characters before markup; text in any other form fails at
  // once instead of costing a parse.
  const std::size_t first = utf8_text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || utf8_text[first] != '<') return std::nullopt;

  pugi::xml_document doc;
  const pugi::xml_node root = LoadRoot(utf8_text, doc);
  if (!root || !IsAcceptableProlog(root)) return std::nullopt;
  return Reader(utf8_text).ReadValue(root, 0);
}

}  // namespace psl::plist::detail
