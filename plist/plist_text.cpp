// The older plain-text form of a property list ({ key = value; }, (a, b), <hex>, "text") and
// the brace-less strings-file form, read by hand as the host reads them. The host works on
// UTF-16 code units; that shows only in escapes, which can name single units, so a surrogate
// pair must come from two escapes.
#include <array>

#include "plist/plist.h"

namespace psl::plist::detail {
namespace {

// Unicode for the NeXTSTEP bytes 0x80..0xFD that an octal escape can name; FE and FF have no
// character.
constexpr std::array<char16_t, 0x7E> kNeXTSTEP = {
    0x00A0, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7,  // 0x80
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // 0x88
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D9,  // 0x90
    0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00B5, 0x00D7, 0x00F7,  // 0x98
    0x00A9, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192, 0x00A7,  // 0xA0
    0x00A4, 0x2019, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02,  // 0xA8
    0x00AE, 0x2013, 0x2020, 0x2021, 0x00B7, 0x00A6, 0x00B6, 0x2022,  // 0xB0
    0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x00AC, 0x00BF,  // 0xB8
    0x00B9, 0x02CB, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9,  // 0xC0
    0x00A8, 0x00B2, 0x02DA, 0x00B8, 0x00B3, 0x02DD, 0x02DB, 0x02C7,  // 0xC8
    0x2014, 0x00B1, 0x00BC, 0x00BD, 0x00BE, 0x00E0, 0x00E1, 0x00E2,  // 0xD0
    0x00E3, 0x00E4, 0x00E5, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,  // 0xD8
    0x00EC, 0x00C6, 0x00ED, 0x00AA, 0x00EE, 0x00EF, 0x00F0, 0x00F1,  // 0xE0
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00F2, 0x00F3, 0x00F4, 0x00F5,  // 0xE8
    0x00F6, 0x00E6, 0x00F9, 0x00FA, 0x00FB, 0x0131, 0x00FC, 0x00FD,  // 0xF0
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x00FF,                  // 0xF8
};

bool IsUnquotedChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Builds UTF-8 text from the UTF-16 units that escapes give and the raw text between them. A
// high surrogate must be followed at once by a low one: a lone surrogate has no UTF-8 form.
class StringBuilder {
 public:
  bool AppendUnit(char16_t u) {
    if (pending_high_ != 0) {
      if (!IsLowSurrogate(u)) return false;
      const char32_t high = pending_high_ - 0xD800u, low = u - 0xDC00u;
      AppendUTF8(0x10000 + (high << 10) + low, text_);
      pending_high_ = 0;
      return true;
    }
    if (IsHighSurrogate(u)) {
      pending_high_ = u;
      return true;
    }
    if (IsLowSurrogate(u)) return false;
    AppendUTF8(u, text_);
    return true;
  }

  bool AppendRaw(std::string_view utf8) {
    if (utf8.empty()) return true;
    if (pending_high_ != 0) return false;
    text_.append(utf8);
    return true;
  }

  std::optional<std::string> Finish() {
    if (pending_high_ != 0) return std::nullopt;
    return std::move(text_);
  }

 private:
  std::string text_;
  char16_t pending_high_ = 0;
};

class OldStyleParser {
 public:
  explicit OldStyleParser(std::string_view text) : text_(text) {}

  std::optional<Value> ParseTopLevel() {
    SkipSpaceAndComments();
    if (AtEnd()) return Value::MakeDictionary({});
    std::optional<Value> first = ParseObject(0);
    if (!first) return std::nullopt;
    SkipSpaceAndComments();
    if (AtEnd()) return first;
    if (first->type() != Value::Type::kString) return std::nullopt;  // junk after the value
    // A string followed by more text: the whole text is a strings file, a dictionary without
    // braces, which ends silently where no key can start.
    pos_ = 0;
    Dictionary dict;
    if (!ParseDictionaryContent(dict, 1)) return std::nullopt;
    return Value::MakeDictionary(std::move(dict));
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  bool LookingAt(std::string_view s) const { return text_.compare(pos_, s.size(), s) == 0; }

  // U+0009..000D, space, and U+2028/2029; no other Unicode space counts.
  std::size_t SpaceLength() const {
    if (AtEnd()) return 0;
    const char c = Peek();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    return LookingAt("\xE2\x80\xA8") || LookingAt("\xE2\x80\xA9") ? 3 : 0;
  }

  void SkipSpace() {
    while (const std::size_t n = SpaceLength()) pos_ += n;
  }

  void SkipLineComment() {
    while (!AtEnd() && Peek() != '\n' && Peek() != '\r' && SpaceLength() != 3) ++pos_;
  }

  // An unterminated block comment runs to the end of the text.
  void SkipBlockComment() {
    const std::size_t close = text_.find("*/", pos_ + 2);
    pos_ = close == std::string_view::npos ? text_.size() : close + 2;
  }

  void SkipSpaceAndComments() {
    for (;;) {
      SkipSpace();
      if (LookingAt("//")) {
        SkipLineComment();
      } else if (LookingAt("/*")) {
        SkipBlockComment();
      } else {
        return;
      }
    }
  }

  bool AtStringStart() const {
    return !AtEnd() && (Peek() == '"' || Peek() == '\'' || IsUnquotedChar(Peek()));
  }

  // depth: the number of containers around the object. The caller has skipped white space.
  // The limit is tested here, for each object, as the host tests it: a container one level
  // below the deepest allowed is read as long as nothing in it is an object (an empty one, or a
  // dictionary of entries "key;").
  std::optional<Value> ParseObject(int depth) {
    if (depth > kMaxNestingDepth || AtEnd()) return std::nullopt;
    switch (Peek()) {
      case '{': ++pos_; return ParseDictionary(depth + 1);
      case '(': ++pos_; return ParseArray(depth + 1);
      case '<': ++pos_; return ParseData();
      default: break;
    }
    if (!AtStringStart()) return std::nullopt;
    std::optional<std::string> s = ParseString();
    if (!s) return std::nullopt;
    return Value::MakeString(std::move(*s));
  }

  std::optional<Value> ParseDictionary(int depth) {
    Dictionary dict;
    if (!ParseDictionaryContent(dict, depth)) return std::nullopt;
    if (AtEnd() || Peek() != '}') return std::nullopt;
    ++pos_;
    return Value::MakeDictionary(std::move(dict));
  }

  // Entries "key = value;" or "key;" (the key is its own value) up to the first character that
  // cannot start a key. The ';' is required after every entry, the last one too.
  bool ParseDictionaryContent(Dictionary& dict, int depth) {
    for (;;) {
      SkipSpaceAndComments();
      if (!AtStringStart()) return true;
      std::optional<std::string> key = ParseString();
      if (!key) return false;
      SkipSpaceAndComments();
      if (AtEnd()) return false;
      Value value;
      if (Peek() == ';') {
        value = Value::MakeString(*key);
      } else if (Peek() == '=') {
        ++pos_;
        SkipSpaceAndComments();
        std::optional<Value> parsed = ParseObject(depth);
        if (!parsed) return false;
        value = std::move(*parsed);
        SkipSpaceAndComments();
        if (AtEnd() || Peek() != ';') return false;
      } else {
        return false;
      }
      ++pos_;  // the ';'
      dict.insert_or_assign(std::move(*key), std::move(value));  // the last duplicate wins
    }
  }

  // Items separated by commas; one trailing comma is allowed, an empty item is not.
  std::optional<Value> ParseArray(int depth) {
    Array array;
    SkipSpaceAndComments();
    while (AtEnd() || Peek() != ')') {
      std::optional<Value> item = ParseObject(depth);
      if (!item) return std::nullopt;
      array.push_back(std::move(*item));
      SkipSpaceAndComments();
      if (AtEnd() || (Peek() != ',' && Peek() != ')')) return std::nullopt;
      if (Peek() == ',') {
        ++pos_;
        SkipSpaceAndComments();
      }
    }
    ++pos_;  // the ')'
    return Value::MakeArray(std::move(array));
  }

  // Hex digit pairs up to '>'; white space may stand between pairs but not inside one.
  std::optional<Value> ParseData() {
    Data bytes;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return std::nullopt;
      if (Peek() == '>') break;
      const int high = HexValue(Peek());
      const int low = pos_ + 1 < text_.size() ? HexValue(text_[pos_ + 1]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
      pos_ += 2;
    }
    ++pos_;  // the '>'
    return Value::MakeData(std::move(bytes));
  }

  std::optional<std::string> ParseString() {
    if (Peek() == '"' || Peek() == '\'') return ParseQuoted();
    const std::size_t start = pos_;
    while (!AtEnd() && IsUnquotedChar(Peek())) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // Raw text, line breaks included, is kept as it stands; only backslash escapes are decoded.
  std::optional<std::string> ParseQuoted() {
    const char quote = text_[pos_++];
    const char stops[] = {quote, '\\', '\0'};
    StringBuilder s;
    for (;;) {
      const std::size_t stop = text_.find_first_of(stops, pos_);
      if (stop == std::string_view::npos) return std::nullopt;  // unterminated
      if (!s.AppendRaw(text_.substr(pos_, stop - pos_))) return std::nullopt;
      pos_ = stop + 1;
      if (text_[stop] == quote) return s.Finish();
      if (AtEnd() || !AppendEscape(s)) return std::nullopt;
    }
  }

  // The character after a backslash.
  bool AppendEscape(StringBuilder& s) {
    const char c = text_[pos_++];
    switch (c) {
      case 'a': return s.AppendUnit('\a');
      case 'b': return s.AppendUnit('\b');
      case 'f': return s.AppendUnit('\f');
      case 'n': return s.AppendUnit('\n');
      case 'r': return s.AppendUnit('\r');
      case 't': return s.AppendUnit('\t');
      case 'v': return s.AppendUnit('\v');
      case 'U': return s.AppendUnit(TakeHexUnit());
      default: break;
    }
    if (c >= '0' && c <= '7') return AppendOctal(c, s);
    // Any other character stands for itself; the rest of a multi-byte one follows as raw text.
    if (static_cast<unsigned char>(c) < 0x80) return s.AppendUnit(static_cast<char16_t>(c));
    return s.AppendRaw(std::string_view(&c, 1));
  }

  // Up to four hex digits, fewer when a non-hex character comes first.
  char16_t TakeHexUnit() {
    char16_t unit = 0;
    for (int i = 0; i < 4 && !AtEnd() && HexValue(Peek()) >= 0; ++i) {
      unit = static_cast<char16_t>(unit << 4 | HexValue(Peek()));
      ++pos_;
    }
    return unit;
  }

  // One to three octal digits give a byte in the NeXTSTEP encoding (digits beyond a byte wrap,
  // as a byte does); FE and FF have no character and are errors.
  bool AppendOctal(char first, StringBuilder& s) {
    std::uint8_t byte = static_cast<std::uint8_t>(first - '0');
    for (int i = 0; i < 2 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++i) {
      byte = static_cast<std::uint8_t>(byte << 3 | (Peek() - '0'));
      ++pos_;
    }
    if (byte < 0x80) return s.AppendUnit(byte);
    if (byte - 0x80u >= kNeXTSTEP.size()) return false;
    return s.AppendUnit(kNeXTSTEP[byte - 0x80]);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Value> ParseOldStylePropertyList(std::string_view utf8_text) {
  return OldStyleParser(utf8_text).ParseTopLevel();
}

}  // namespace psl::plist::detail
