// Recursive descent over RFC 8259; \u escapes with surrogate pairs become UTF-8.
#include "tests/json_reader.h"

#include <cstdlib>

namespace psl::test {
namespace {

// Reads a whole text in one pass with a cursor, i_, that the methods share and that never moves
// back. Document starts Value at depth 0; Value picks a reader by the next character, and Object
// and Array call Value again for what they hold. Object, Array and String skip their opening
// character unchecked, so the caller must have seen it. Once a value, key or element fails, false
// goes up through each caller to Document, which returns none and drops the half-filled result.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<JSONValue> Document() {
    JSONValue v;
    if (!Value(&v, 0)) return std::nullopt;
    Space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    Space();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // There is no check for a word's end: "truex" matches and leaves the x, which the next Eat or
  // the end test in Document refuses.
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Value(JSONValue* v, int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so 65 arrays
    // inside one another pass if the innermost is empty, and a 66th fails.
    if (depth > 64) return false;
    Space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->type = JSONValue::Type::kString;
      return String(&v->string);
    }
    if (Word("true")) { v->type = JSONValue::Type::kBoolean; v->boolean = true; return true; }
    // boolean keeps its default here, as type does for null below, so callers must pass a fresh
    // value.
    if (Word("false")) { v->type = JSONValue::Type::kBoolean; return true; }
    if (Word("null")) return true;
    return Number(v);
  }
  bool Object(JSONValue* v, int depth) {
    ++i_;
    v->type = JSONValue::Type::kObject;
    // Taking the empty object here lets the loop demand a key after each comma, so {"a":1,} fails.
    if (Eat('}')) return true;
    do {
      Space();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !String(&key) || !Eat(':')) return false;
      JSONValue member;
      if (!Value(&member, depth + 1)) return false;
      // A repeated key keeps the last value.
      v->object[key] = std::move(member);
    } while (Eat(','));
    return Eat('}');
  }
  bool Array(JSONValue* v, int depth) {
    ++i_;
    v->type = JSONValue::Type::kArray;
    if (Eat(']')) return true;
    do {
      JSONValue element;
      if (!Value(&element, depth + 1)) return false;
      v->array.push_back(std::move(element));
    } while (Eat(','));
    return Eat(']');
  }
  bool Hex4(unsigned* out) {
    if (i_ + 4 > s_.size()) return false;
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      // Each digit moves the earlier ones up four bits: 00e9 runs 0, 0, 0xE, 0xE9.
      value <<= 4;
      if (h >= '0' && h <= '9') value |= h - '0';
      else if (h >= 'a' && h <= 'f') value |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') value |= h - 'A' + 10;
      else return false;
    }
    *out = value;
    return true;
  }
  // Expects no surrogates; String has refused or joined them. 0xE9 takes the two-byte form: 0xC0 |
  // 3 and 0x80 | 0x29 give C3 A9.
  static void AppendUTF8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool String(std::string* out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      // Unsigned, so bytes from 0x80 up do not look negative and fail the control-character test.
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            // For D83D DE00, 0x3D << 10 is 0xF400 and the low half adds 0x200, which gives
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          AppendUTF8(cp, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Number(JSONValue* v) {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    // A leading zero stands alone: "01" is read as 0, and the left-over 1 fails in the caller.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const std::size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      const std::size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    v->type = JSONValue::Type::kNumber;
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    v->number = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

const JSONValue& JSONValue::operator[](const std::string& key) const {
  // Static, because the reference must outlive the call; a lookup chained through an absent member
  // then gives null again.
  static const JSONValue kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : it->second;
}

std::optional<JSONValue> ParseJSON(std::string_view text) { return Reader(text).Document(); }

}  // namespace psl::test
