// Property-list values and the reader for their text forms (XML, then the older plain-text form).
// It stands in for the host's Foundation parsing and follows that parser's rules at the edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace psl::plist {

class Value;
namespace detail {
struct ValueAccess;
}  // namespace detail

// Keys compare byte by byte, as unsigned bytes and the shorter first, as std::string compares.
// Written out: keys mostly differ in their first bytes, where a call to memcmp costs more than
// the compare.
struct KeyOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
};

namespace detail {

// Blocks of one size that this thread freed, kept for the next allocation of that size: a run
// reads many small files, building a dictionary of a few entries from each and dropping it
// again, and a block from here costs a few instructions where the allocator's own path costs
// about a hundred. At most kMaxKept are kept; the rest go back to the allocator.
template <std::size_t kSize>
class BlockCache {
 public:
  static void* Take() noexcept {
    Cache& cache = cache_;
    Block* block = cache.head;
    if (block == nullptr) return nullptr;
    cache.head = block->next;
    --cache.count;
    return block;
  }
  static bool Keep(void* p) noexcept {
    Cache& cache = cache_;
    if (cache.count == kMaxKept) return false;
    cache.head = new (p) Block{cache.head};
    ++cache.count;
    return true;
  }

 private:
  static constexpr std::size_t kMaxKept = 256;
  struct Block {
    Block* next;
  };
  struct Cache {
    Block* head = nullptr;
    std::size_t count = 0;
    ~Cache() {
      while (head != nullptr) {
        Block* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
  };
  static inline thread_local Cache cache_;
};

#if defined(__SANITIZE_ADDRESS__)
#define PSL_PLIST_KEEP_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PSL_PLIST_KEEP_BLOCKS 0
#endif
#endif
#ifndef PSL_PLIST_KEEP_BLOCKS
#define PSL_PLIST_KEEP_BLOCKS 1
#endif

// The allocator of a dictionary's nodes, through BlockCache. Under AddressSanitizer every node
// goes back to the allocator at once, so that a use after free is still caught.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (PSL_PLIST_KEEP_BLOCKS && n == 1) {
      if (void* p = BlockCache<sizeof(T)>::Take()) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (PSL_PLIST_KEEP_BLOCKS && n == 1 && BlockCache<sizeof(T)>::Keep(p)) return;
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const NodeAllocator<U>&) const noexcept { return false; }
};

}  // namespace detail

// A later duplicate key replaces an earlier one.
using Dictionary = std::map<std::string, Value, KeyOrder,
                            detail::NodeAllocator<std::pair<const std::string, Value>>>;
using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

// An integer of the XML form: -2^63 .. 2^64-1. Values above INT64_MAX keep is_unsigned.
struct Integer {
  std::int64_t value = 0;    // the signed reading (wraps for unsigned values above INT64_MAX)
  bool is_unsigned = false;  // true when the text was above INT64_MAX
};

// A keyed archiver's object reference: in the XML form, a dictionary whose only entry is CF$UID
// with an integer.
struct UID {
  Integer number;
};

// A date of the XML form, UTC, to the second.
struct Date {
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class Value {
 public:
  enum class Type { kDictionary, kArray, kString, kData, kBoolean, kInteger, kReal, kDate, kUID };

  Value();  // an empty string
  static Value MakeDictionary(Dictionary d);
  static Value MakeArray(Array a);
  static Value MakeString(std::string utf8);
  static Value MakeData(Data d);
  static Value MakeBoolean(bool b);
  static Value MakeInteger(Integer i);
  static Value MakeReal(double r);
  static Value MakeDate(Date d);
  static Value MakeUID(UID u);

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Type type() const { return static_cast<Type>(v_.index()); }

  // Each accessor gives the value when it is of that kind, else nullptr.
  const Dictionary* AsDictionary() const;
  const Array* AsArray() const;
  const std::string* AsString() const;  // UTF-8
  const Data* AsData() const;
  const bool* AsBoolean() const;
  const Integer* AsInteger() const;
  const double* AsReal() const;
  const Date* AsDate() const;
  const UID* AsUID() const;
  // The same for a value one owns, so that its parts can be moved out rather than copied.
  Dictionary* AsDictionary();
  std::string* AsString();

  // Dictionary lookup; nullptr when this is no dictionary or the key is absent.
  const Value* Find(std::string_view key) const;

 private:
  friend struct detail::ValueAccess;
  template <class T>
  Value(std::in_place_type_t<T> kind, T x);  // a value holding x
  template <class T>
  const T* Get() const;  // the stored value when it is a T, else nullptr

  // Held in place, not behind a pointer: a parse makes one value per element, and an allocation
  // for each would cost more than the rest of the reading. The alternatives follow the order of
  // Type, so that index() is the type. (The containers of an incomplete Value are allowed for the
  // vector; the standard libraries used here allow them for the map too.)
  std::variant<Dictionary, Array, std::string, Data, bool, Integer, double, Date, UID> v_;
};

// The host's deepest nesting of containers, the outermost counting as 1; deeper text gives no
// value. A container with nothing in it (<array/>, "()") is not a level deeper: it may stand
// inside the deepest.
inline constexpr int kMaxNestingDepth = 512;

// True when the bytes are well-formed UTF-8: no overlong form, surrogate or code point above
// U+10FFFF.
bool IsValidUTF8(std::string_view bytes);

// Validates UTF-8 and drops one leading byte-order mark. Invalid UTF-8 gives none.
std::optional<std::string> DecodeUTF8Text(std::string_view bytes);
// The same without a copy: the text within the bytes.
std::optional<std::string_view> UTF8TextOf(std::string_view bytes);

// Parses property-list text (already decoded UTF-8): the XML form is tried first, then the
// plain-text form. None when neither gives a value.
std::optional<Value> ParsePropertyListText(std::string_view utf8_text);

// Foundation's truth value of a value: a boolean is itself, a number is true when non-zero,
// a string as Foundation's boolValue reads it, anything else false.
bool BoolValue(const Value& v);

// One line of JSON: data as {"$data":"hex"}, dates as {"$date":"ISO 8601"}, reals that JSON
// cannot write (NaN, infinities) as {"$real":"nan"}, {"$real":"inf"} or {"$real":"-inf"}, and
// UIDs as {"$uid":N}.
std::string ToJSON(const Value& v);

// Any bytes as a JSON string: UTF-8 passes through, control characters are escaped, and each
// byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::string JSONString(std::string_view bytes);

namespace detail {
// The two readers behind ParsePropertyListText, each on its own; none when the text is not in
// that form. Containers nest at most kMaxNestingDepth deep, counting the outermost as 1 (a
// <plist> wrapper does not count; the brace-less dictionary of a strings file does), and one
// more level holds only empty containers: in XML the empty-element forms <array/> and <dict/>
// (not <array></array>), in the plain-text form "()", "{}" and a dictionary of "key;" entries.
std::optional<Value> ParseXMLPropertyList(std::string_view utf8_text);
std::optional<Value> ParseOldStylePropertyList(std::string_view utf8_text);

// How the readers build a value where it will stay (in its dictionary or array), rather than
// returning it through each level: a value is moved by visiting its alternative.
struct ValueAccess {
  // Makes v a T made of args and gives it.
  template <class T, class... Args>
  static T& Emplace(Value& v, Args&&... args) {
    return v.v_.template emplace<T>(std::forward<Args>(args)...);
  }
};

// Appends a Unicode scalar value (not a surrogate, at most U+10FFFF) as UTF-8.
void AppendUTF8(char32_t code_point, std::string& out);

// Length of the Unicode white space (tabs, line ends, Z* separators, U+0085) that starts text.
std::size_t LeadingWhitespaceLength(std::string_view utf8_text);
}  // namespace detail

}  // namespace psl::plist
