// What the property-list tests compare: a value's JSON by content, and what a text reads as.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plist/plist.h"

namespace psl::plist::test {

// A small JSON reader, so that expected and actual JSON compare by content: key order and the
// choice between equivalent string escapes do not matter. Numbers compare by their text.

class CanonicalJSON {
 public:
  // The canonical text of json, or nullopt when it is not valid JSON.
  static std::optional<std::string> Of(std::string_view json) {
    CanonicalJSON reader(json);
    std::string out;
    // Value may have written part of a container to out before it fails; returning nullopt here
    // drops that half-built text.
    if (!reader.Value(out)) return std::nullopt;
    reader.SkipSpace();
    // Anything but white space after the first value makes the whole text invalid: for {} {} the
    // reader stops at the second brace, short of the end, and the result is nullopt.
    if (reader.pos_ != json.size()) return std::nullopt;
    return out;
  }

 private:
  explicit CanonicalJSON(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
  }

  bool Take(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Chooses the reader by the next byte without consuming it, so Object, Array and String each
  // step over their own opening character.
  bool Value(std::string& out) {
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return Object(out);
    if (c == '[') return Array(out);
    if (c == '"') {
      std::string s;
      if (!String(s)) return false;
      AppendString(s, out);
      return true;
    }
    return Literal(out);
  }

  bool Object(std::string& out) {
    ++pos_;
    // A repeated key keeps its last value, since the assignment below replaces the earlier one.
    std::map<std::string, std::string> members;  // sorted: the canonical key order
    if (!Take('}')) {
      do {
        std::string key, value;
        SkipSpace();
        if (!String(key) || !Take(':') || !Value(value)) return false;
        members[key] = value;
      } while (Take(','));
      // A comma must be followed by another member: in {"a":1,} String meets the brace instead of
      // a quote and the object is refused.
      if (!Take('}')) return false;
    }
    out += '{';
    for (const auto& [key, value] : members) {
      // No value ends in an opening brace, because strings end in a quote and containers in a
      // closing bracket, so this holds back the comma before the first member alone.
      if (out.back() != '{') out += ',';
      AppendString(key, out);
      out += ':' + value;
    }
    out += '}';
    return true;
  }

  bool Array(std::string& out) {
    ++pos_;
    out += '[';
    if (!Take(']')) {
      do {
        if (out.back() != '[') out += ',';
        if (!Value(out)) return false;
      } while (Take(','));
      if (!Take(']')) return false;
    }
    out += ']';
    return true;
  }

  // Copies the spelling unchanged, so 3.0 and 3 differ, and integers beyond the exact range of a
  // double keep every digit.
  bool Literal(std::string& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("0123456789+-.eEtruefalsn").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == start) return false;
    out += text_.substr(start, pos_ - start);
    return true;
  }

  bool Hex4(std::uint32_t& unit) {
    if (pos_ + 4 > text_.size()) return false;
    unit = static_cast<std::uint32_t>(std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16));
    pos_ += 4;
    return true;
  }

  bool String(std::string& s) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      const char c = text_[pos_++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        s += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meaning = "\"\\/\b\f\n\r\t";
      // The two strings run in parallel: n is at index 5 of simple, and index 5 of meaning is the
      // line feed.
      if (const std::size_t i = simple.find(e); i != std::string_view::npos) {
        s += meaning[i];
      } else if (e == 'u') {
        std::uint32_t unit = 0, low = 0;
        if (!Hex4(unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return false;
          pos_ += 2;
          if (!Hex4(low)) return false;
          // Joins a surrogate pair: D83D and DCA9 give 0x10000 + (0x3D << 10) + 0xA9 = 0x1F4A9,
          // one code point that becomes four UTF-8 bytes.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        detail::AppendUTF8(unit, s);
      } else {
        return false;
      }
    }
    if (pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }

  static void AppendString(const std::string& s, std::string& out) {
    out += '"';
    for (const char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += c;
      }
    }
    out += '"';
  }

  // A view, not a copy: the text must outlive the reader, which it does because the reader lives
  // only inside Of.
  std::string_view text_;
  // The next unread byte; it never moves back, as the grammar is decided by one byte of lookahead.
  std::size_t pos_ = 0;
};

// No canonical text starts with the letter i, so a mistyped expectation cannot match a valid
// value, and the failure message shows the faulty JSON.
inline std::string Canonical(std::string_view json) {
  return CanonicalJSON::Of(json).value_or("invalid JSON: " + std::string(json));
}

// What a text reads as: canonical JSON, or REJECT when it gives no value.
inline std::string Outcome(std::string_view text) {
  const std::optional<Value> v = ParsePropertyListText(text);
  // REJECT cannot be confused with a value: a property list holding the string REJECT comes out
  // with quotes around it.
  return v ? Canonical(ToJSON(*v)) : "REJECT";
}

// A null pointer stands for a text that gives no value and so equals Outcome's REJECT.
inline std::string Expected(const char* json) { return json ? Canonical(json) : "REJECT"; }

}  // namespace psl::plist::test
