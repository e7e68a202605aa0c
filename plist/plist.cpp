// Property-list values, UTF-8 text decoding, the choice between the two text forms, truth
// values and the JSON rendering that tools and tests use to show a value.
#include "plist/plist.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace psl::plist {

template <class T>
const T* Value::Get() const {
  return std::get_if<T>(&v_);
}

// A default or moved-from value is the empty string.
Value::Value() : v_(std::in_place_type<std::string>) {}

template <class T>
Value::Value(std::in_place_type_t<T> kind, T x) : v_(kind, std::move(x)) {}

Value Value::MakeDictionary(Dictionary d) {
  return Value(std::in_place_type<Dictionary>, std::move(d));
}
Value Value::MakeArray(Array a) { return Value(std::in_place_type<Array>, std::move(a)); }
Value Value::MakeString(std::string utf8) {
  return Value(std::in_place_type<std::string>, std::move(utf8));
}
Value Value::MakeData(Data d) { return Value(std::in_place_type<Data>, std::move(d)); }
Value Value::MakeBoolean(bool b) { return Value(std::in_place_type<bool>, b); }
Value Value::MakeInteger(Integer i) { return Value(std::in_place_type<Integer>, i); }
Value Value::MakeReal(double r) { return Value(std::in_place_type<double>, r); }
Value Value::MakeDate(Date d) { return Value(std::in_place_type<Date>, d); }
Value Value::MakeUID(UID u) { return Value(std::in_place_type<UID>, u); }

Value::Value(const Value& other) = default;

Value::Value(Value&& other) noexcept : v_(std::move(other.v_)) {
  other.v_.emplace<std::string>();
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    v_ = std::move(other.v_);
    other.v_.emplace<std::string>();
  }
  return *this;
}

Value::~Value() = default;

const Dictionary* Value::AsDictionary() const { return Get<Dictionary>(); }
const Array* Value::AsArray() const { return Get<Array>(); }
const Data* Value::AsData() const { return Get<Data>(); }
const bool* Value::AsBoolean() const { return Get<bool>(); }
const Integer* Value::AsInteger() const { return Get<Integer>(); }
const double* Value::AsReal() const { return Get<double>(); }
const Date* Value::AsDate() const { return Get<Date>(); }
const UID* Value::AsUID() const { return Get<UID>(); }

const std::string* Value::AsString() const { return Get<std::string>(); }
Dictionary* Value::AsDictionary() { return std::get_if<Dictionary>(&v_); }
std::string* Value::AsString() { return std::get_if<std::string>(&v_); }

const Value* Value::Find(std::string_view key) const {
  const Dictionary* d = AsDictionary();
  if (d == nullptr) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence at the start of s, or 0. The ranges of the second
// byte exclude overlong forms, UTF-16 surrogates and code points above U+10FFFF.
std::size_t SequenceLength(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (InRange(b0, 0xC2, 0xDF)) {
    n = 2;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (InRange(b0, 0xF0, 0xF4)) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || !InRange(at(1), lo, hi)) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (!InRange(at(i), 0x80, 0xBF)) return 0;
  }
  return n;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Length of the run of ASCII bytes that starts s, found eight bytes at a time: property lists
// are almost all ASCII, and the sequence check costs several branches a byte.
std::size_t LeadingASCIILength(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t at = 0;
#if defined(__SSE2__)
  // 32 bytes a step where the processor has the vector unit every x86-64 has: the high bits of
  // 16 bytes come out in one instruction.
  for (; s.size() - at >= 32; at += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
  }
#endif
  for (; s.size() - at >= 16; at += 16) {
    std::uint64_t words[2];
    std::memcpy(words, s.data() + at, sizeof words);
    if (((words[0] | words[1]) & kHighBits) != 0) break;
  }
  for (; s.size() - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + at, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80) ++at;
  return at;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (;;) {
    s.remove_prefix(LeadingASCIILength(s));
    if (s.empty()) return true;
    const std::size_t n = SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
}

std::optional<std::string_view> UTF8TextOf(std::string_view bytes) {
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    bytes.remove_prefix(kByteOrderMark.size());
  }
  if (!IsValidUTF8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> DecodeUTF8Text(std::string_view bytes) {
  const std::optional<std::string_view> text = UTF8TextOf(bytes);
  if (!text) return std::nullopt;
  return std::string(*text);
}

namespace detail {

namespace {

// Length of one white-space character at the start of s, or 0.
std::size_t WhitespaceCharLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) == ' ' || InRange(b(0), 0x09, 0x0D)) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (b(0) != 0xE2) return 0;
  if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  return 0;
}

}  // namespace

void AppendUTF8(char32_t code_point, std::string& out) {
  const auto unit = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (code_point < 0x80) {
    unit(code_point);
  } else if (code_point < 0x800) {
    unit(0xC0 | (code_point >> 6));
    unit(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    unit(0xE0 | (code_point >> 12));
    unit(0x80 | ((code_point >> 6) & 0x3F));
    unit(0x80 | (code_point & 0x3F));
  } else {
    unit(0xF0 | (code_point >> 18));
    unit(0x80 | ((code_point >> 12) & 0x3F));
    unit(0x80 | ((code_point >> 6) & 0x3F));
    unit(0x80 | (code_point & 0x3F));
  }
}

std::size_t LeadingWhitespaceLength(std::string_view utf8_text) {
  std::size_t total = 0;
  while (const std::size_t n = WhitespaceCharLength(utf8_text.substr(total))) total += n;
  return total;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Reading text

std::optional<Value> ParsePropertyListText(std::string_view utf8_text) {
  // Empty text is no property list, although blank text reads as an empty dictionary.
  if (utf8_text.empty()) return std::nullopt;
  // One object returned on every path, so that the value is never moved on the way out.
  std::optional<Value> value = detail::ParseXMLPropertyList(utf8_text);
  if (!value) value = detail::ParseOldStylePropertyList(utf8_text);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Truth values

namespace {

bool StringBoolValue(std::string_view s) {
  s.remove_prefix(detail::LeadingWhitespaceLength(s));
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  if (s.empty()) return false;
  const char c = s.front();
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

bool BoolValue(const Value& v) {
  if (const bool* b = v.AsBoolean()) return *b;
  if (const Integer* i = v.AsInteger()) return i->value != 0;
  if (const double* r = v.AsReal()) return *r != 0.0;
  if (const std::string* s = v.AsString()) return StringBoolValue(*s);
  return false;
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendJSONString(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // UTF-8 passes through unescaped; a byte that starts no valid sequence (only paths and
      // names from outside give one) becomes U+FFFD, so the output stays valid JSON.
      const std::size_t n = SequenceLength(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

template <class T>
void AppendNumber(T n, std::string& out) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

void AppendInteger(const Integer& i, std::string& out) {
  if (i.is_unsigned) {
    AppendNumber(static_cast<std::uint64_t>(i.value), out);
  } else {
    AppendNumber(i.value, out);
  }
}

// JSON has no NaN or infinity; they are tagged like data and dates rather than turned into
// null or a string that a reader would mistake for text.
void AppendReal(double r, std::string& out) {
  if (std::isnan(r)) {
    out += R"({"$real":"nan"})";
  } else if (std::isinf(r)) {
    out += r > 0 ? R"({"$real":"inf"})" : R"({"$real":"-inf"})";
  } else {
    const std::size_t start = out.size();
    AppendNumber(r, out);
    // The shortest form of a whole number has neither; the ".0" keeps it a real for a reader.
    if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
  }
}

void AppendData(const Data& d, std::string& out) {
  out += R"({"$data":")";
  for (const std::uint8_t byte : d) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  }
  out += "\"}";
}

void AppendTwoDigits(int n, std::string& out) {
  out += static_cast<char>('0' + n / 10 % 10);
  out += static_cast<char>('0' + n % 10);
}

void AppendDate(const Date& d, std::string& out) {
  out += R"({"$date":")";
  // The magnitude is taken unsigned so that the most negative year has one too.
  std::uint64_t year = static_cast<std::uint64_t>(d.year);
  if (d.year < 0) {
    out += '-';
    year = 0 - year;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04llu", static_cast<unsigned long long>(year));
  out += buf;
  out += '-';
  AppendTwoDigits(d.month, out);
  out += '-';
  AppendTwoDigits(d.day, out);
  out += 'T';
  AppendTwoDigits(d.hour, out);
  out += ':';
  AppendTwoDigits(d.minute, out);
  out += ':';
  AppendTwoDigits(d.second, out);
  out += "Z\"}";
}

void AppendJSON(const Value& v, std::string& out);

void AppendDictionary(const Dictionary& d, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : d) {  // std::map already keeps byte order
    if (!first) out += ',';
    first = false;
    AppendJSONString(key, out);
    out += ':';
    AppendJSON(value, out);
  }
  out += '}';
}

void AppendArray(const Array& a, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i != 0) out += ',';
    AppendJSON(a[i], out);
  }
  out += ']';
}

void AppendJSON(const Value& v, std::string& out) {
  switch (v.type()) {
    case Value::Type::kDictionary: AppendDictionary(*v.AsDictionary(), out); break;
    case Value::Type::kArray: AppendArray(*v.AsArray(), out); break;
    case Value::Type::kString: AppendJSONString(*v.AsString(), out); break;
    case Value::Type::kData: AppendData(*v.AsData(), out); break;
    case Value::Type::kBoolean: out += *v.AsBoolean() ? "true" : "false"; break;
    case Value::Type::kInteger: AppendInteger(*v.AsInteger(), out); break;
    case Value::Type::kReal: AppendReal(*v.AsReal(), out); break;
    case Value::Type::kDate: AppendDate(*v.AsDate(), out); break;
    case Value::Type::kUID:
      out += R"({"$uid":)";
      AppendInteger(v.AsUID()->number, out);
      out += '}';
      break;
  }
}

}  // namespace

std::string ToJSON(const Value& v) {
  std::string out;
  AppendJSON(v, out);
  return out;
}

std::string JSONString(std::string_view bytes) {
  std::string out;
  AppendJSONString(bytes, out);
  return out;
}

}  // namespace psl::plist
