// SANE's network protocol (version 3) as the service speaks it: the requests a client sends,
// decoded without any I/O and with every size bounded, and the writer the replies are built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psl::scannerd {

// The protocol's procedure numbers, in the order SANE's net backend numbers them.
enum class Procedure : uint32_t {
  kInit = 0,
  kGetDevices = 1,
  kOpen = 2,
  kClose = 3,
  kGetOptionDescriptors = 4,
  kControlOption = 5,
  kGetParameters = 6,
  kStart = 7,
  kCancel = 8,
  kAuthorize = 9,
  kExit = 10,
};

constexpr uint32_t kProtocolVersion = 3;
// The version word the service answers INIT with: SANE 1.1, protocol 3.
constexpr uint32_t kInitReplyVersion = (1u << 24) | (1u << 16) | kProtocolVersion;
// What START answers as the data's byte order (the records' lengths are big-endian anyway).
constexpr uint32_t kByteOrderLittleEndian = 0x1234;
// The data connection's end-of-image marker, in place of a record's length.
constexpr uint32_t kDataEndMarker = 0xFFFFFFFFu;

// Bounds on what one request may hold. A string (user name, device name, authorisation) is a
// short name; an option value may be a gamma table of 65,536 words.
constexpr size_t kMaxStringBytes = 4096;
constexpr size_t kMaxValueBytes = 1u << 20;
// The largest request there is: CONTROL_OPTION with the largest value.
constexpr size_t kMaxRequestBytes = kMaxValueBytes + 64;

// SANE_ACTION_SET_AUTO, the one action whose request carries no value.
constexpr int32_t kActionSetAuto = 2;

// SANE's value types as the wire carries them.
enum class ValueType : int32_t { kBool = 0, kInt = 1, kFixed = 2, kString = 3, kButton = 4, kGroup = 5 };

// One decoded request. Which fields mean something depends on `procedure`.
struct Request {
  Procedure procedure = Procedure::kInit;
  uint32_t version = 0;                  // INIT
  std::optional<std::string> user;       // INIT; clients send none
  std::string device;                    // OPEN ("" when the client sent a null name)
  int32_t handle = 0;                    // CLOSE .. CANCEL
  int32_t option = 0;                    // CONTROL_OPTION
  int32_t action = 0;                    // CONTROL_OPTION: SANE_Action
  ValueType value_type = ValueType::kBool;
  int32_t value_size = 0;                // as the client declared it
  // The value as SANE's C interface lays it out: host-order words, or the string's bytes.
  std::vector<uint8_t> value;
  std::string resource, username, password;  // AUTHORIZE
};

enum class DecodeStatus {
  kComplete,   // a whole request; `consumed` bytes of the input were it
  kNeedMore,   // the input is a correct beginning of a request
  kMalformed,  // no request starts so; `why` says what was wrong
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kNeedMore;
  size_t consumed = 0;
  std::string why;
};

// Decodes the request at the start of `data`. Never reads past `size`, never allocates more than
// the bounds above, whatever the input.
DecodeResult DecodeRequest(const uint8_t* data, size_t size, Request* out);

// The replies' encoding: big-endian words, strings as a length (with the closing NUL) and bytes,
// a null string as length 0, a pointer as a word that is 1 for null and 0 before the value.
class Writer {
 public:
  void Word(uint32_t value);
  void Int(int32_t value) { Word(static_cast<uint32_t>(value)); }
  void String(const char* text);  // null is a null string
  void String(const std::string& text) { String(text.c_str()); }
  void Pointer(bool present) { Word(present ? 0 : 1); }
  void Bytes(const uint8_t* data, size_t size);
  // An option value as SANE's C interface holds it (`type` and `size` as the descriptor says).
  void Value(ValueType type, const uint8_t* value, int32_t size);
  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// The writer's counterpart for tests and tools that act as a client: requests encoded as SANE's
// net backend encodes them.
std::vector<uint8_t> EncodeRequest(const Request& request);

}  // namespace psl::scannerd
