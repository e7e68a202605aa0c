// The request decoder and the reply writer; no I/O here, so the fuzz target and the tables drive
// it with any bytes.
#include "scannerd/wire.h"

#include <algorithm>
#include <cstring>

namespace psl::scannerd {
namespace {

// Reads the protocol's primitives from a byte range. The first shortfall or fault sticks: later
// reads return nothing, and the caller looks at `state` once at the end.
class Reader {
 public:
  // kShort means the bytes so far are valid but end too early; kBad means that no further bytes
  // could help, and only then does why_ hold a reason.
  enum State { kOk, kShort, kBad };

  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Word(uint32_t* value) {
    if (state_ != kOk) return false;
    // pos_ never passes size_, so this subtraction cannot wrap, whereas a sum of pos_ and a large
    // count could.
    if (size_ - pos_ < 4) {
      state_ = kShort;
      return false;
    }
    // Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more shifted by
    // 24 would not fit a signed int.
    const uint8_t* p = data_ + pos_;
    *value = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    pos_ += 4;
    return true;
  }
  bool Int(int32_t* value) {
    uint32_t word = 0;
    if (!Word(&word)) return false;
    *value = static_cast<int32_t>(word);
    return true;
  }
  // Checks the length before it waits for the bytes, so an oversized string is refused at once.
  bool Bytes(size_t count, const uint8_t** out) {
    // The pointer handed out aims into the caller's buffer and nothing is copied, so it is good
    // only as long as that buffer is.
    if (state_ != kOk) return false;
    if (size_ - pos_ < count) {
      state_ = kShort;
      return false;
    }
    *out = data_ + pos_;
    pos_ += count;
    return true;
  }
  bool String(std::optional<std::string>* out) {
    uint32_t length = 0;
    if (!Word(&length)) return false;
    // Length 0 is a null string, while an empty string arrives as length 1 with just its NUL; the
    // optional keeps the two apart.
    if (length == 0) {
      out->reset();
      return true;
    }
    if (length > kMaxStringBytes) return Fail("string of " + std::to_string(length) + " bytes");
    const uint8_t* bytes = nullptr;
    if (!Bytes(length, &bytes)) return false;
    // The length counts the closing NUL; a string without one is not what a client sends.
    if (bytes[length - 1] != 0) return Fail("string without its closing NUL");
    // The text ends at its first NUL, but the whole declared length has been consumed: length 5
    // with "ab", NUL, "c", NUL yields "ab" and the next read starts after all five bytes.
    out->emplace(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length));
    return true;
  }
  bool String(std::string* out) {
    std::optional<std::string> value;
    if (!String(&value)) return false;
    *out = value.value_or("");
    return true;
  }
  // Returns false so that a caller can refuse and leave in one statement. Only the first fault is
  // recorded.
  bool Fail(std::string why) {
    if (state_ == kOk) {
      state_ = kBad;
      why_ = std::move(why);
    }
    return false;
  }

  State state() const { return state_; }
  size_t pos() const { return pos_; }
  const std::string& why() const { return why_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  State state_ = kOk;
  std::string why_;
};

// A CONTROL_OPTION value: the declared type and size, then an array whose length must agree.
bool ReadValue(Reader& in, Request* out) {
  int32_t type = 0;
  if (!in.Int(&type) || !in.Int(&out->value_size)) return false;
  // The range check comes before the cast, so the switch below sees only declared enumerators.
  if (type < 0 || type > static_cast<int32_t>(ValueType::kGroup)) {
    return in.Fail("value type " + std::to_string(type));
  }
  out->value_type = static_cast<ValueType>(type);
  // Refusing the size here, before any wait for the bytes or any resize, makes an oversized value
  // malformed instead of a request for more input.
  if (out->value_size < 0 || static_cast<size_t>(out->value_size) > kMaxValueBytes) {
    return in.Fail("value of " + std::to_string(out->value_size) + " bytes");
  }
  uint32_t count = 0;
  if (!in.Word(&count)) return false;
  const size_t size = static_cast<size_t>(out->value_size);
  switch (out->value_type) {
    case ValueType::kBool:
    case ValueType::kInt:
    case ValueType::kFixed: {
      // The array length counts words and the size counts bytes: size 8 needs a count of 2, and
      // size 6 is refused whatever the count.
      if (size % 4 != 0 || count != size / 4) {
        return in.Fail("word array of " + std::to_string(count) + " for " + std::to_string(size) +
                       " bytes");
      }
      const uint8_t* bytes = nullptr;
      if (!in.Bytes(size, &bytes)) return false;
      out->value.resize(size);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + i * 4;
        // Assembled as a number and then copied in host order: on a little-endian machine the wire
        // bytes 00 00 00 01 are stored as 01 00 00 00.
        const uint32_t word =
            (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        std::memcpy(out->value.data() + i * 4, &word, 4);
      }
      return true;
    }
    case ValueType::kString: {
      // For strings the array length counts bytes, so it must equal the size itself.
      if (count != size) {
        return in.Fail("string value of " + std::to_string(count) + " for " +
                       std::to_string(size) + " bytes");
      }
      const uint8_t* bytes = nullptr;
      if (!in.Bytes(size, &bytes)) return false;
      out->value.assign(bytes, bytes + size);
      return true;
    }
    case ValueType::kButton:
    case ValueType::kGroup:
      if (count != 0) return in.Fail("a value for a button or group");
      out->value.clear();
      return true;
  }
  return false;
}

}  // namespace

// No state is kept between calls: after kNeedMore the caller passes the same bytes again from the
// start, with more appended. `out` is reset on entry and may be partly filled unless the status is
// kComplete.
DecodeResult DecodeRequest(const uint8_t* data, size_t size, Request* out) {
  Reader in(data, size);
  *out = Request{};
  uint32_t number = 0;
  if (in.Word(&number)) {
    if (number > static_cast<uint32_t>(Procedure::kExit)) {
      in.Fail("procedure " + std::to_string(number));
    }
    // This also runs for a number just refused, but the state is then kBad and the switch on the
    // procedure is skipped.
    out->procedure = static_cast<Procedure>(number);
  }
  if (in.state() == Reader::kOk) {
    switch (out->procedure) {
      case Procedure::kInit:
        // The chain stops at the first failed read. Its result can be dropped because the reader's
        // state remembers the failure.
        in.Word(&out->version) && in.String(&out->user);
        break;
      case Procedure::kGetDevices:
      case Procedure::kExit:
        break;
      case Procedure::kOpen:
        in.String(&out->device);
        break;
      case Procedure::kClose:
      case Procedure::kGetOptionDescriptors:
      case Procedure::kGetParameters:
      case Procedure::kStart:
      case Procedure::kCancel:
        in.Int(&out->handle);
        break;
      case Procedure::kControlOption:
        if (in.Int(&out->handle) && in.Int(&out->option) && in.Int(&out->action)) {
          // Protocol 3 sends no value with SANE_ACTION_SET_AUTO.
          if (out->action != kActionSetAuto) ReadValue(in, out);
        }
        break;
      case Procedure::kAuthorize:
        in.String(&out->resource) && in.String(&out->username) && in.String(&out->password);
        break;
    }
  }
  DecodeResult result;
  switch (in.state()) {
    case Reader::kOk:
      result.status = DecodeStatus::kComplete;
      // May be less than `size` when the next request has already begun. An OPEN for "ab" takes 4
      // + 4 + 3 = 11 bytes; with only 10 of them present the result is kNeedMore and consumed
      // stays 0.
      result.consumed = in.pos();
      break;
    case Reader::kShort:
      result.status = DecodeStatus::kNeedMore;
      break;
    case Reader::kBad:
      result.status = DecodeStatus::kMalformed;
      result.why = in.why();
      break;
  }
  return result;
}

// Shifts give big-endian order on any host: 0x1234 goes out as 00 00 12 34.
void Writer::Word(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out_.insert(out_.end(), bytes, bytes + 4);
}

void Writer::String(const char* text) {
  if (!text) {
    Word(0);
    return;
  }
  // "ab" becomes the length 3, then both letters and the NUL.
  const size_t length = std::strlen(text) + 1;
  Word(static_cast<uint32_t>(length));
  Bytes(reinterpret_cast<const uint8_t*>(text), length);
}

void Writer::Bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }

// `value` must have `size` readable bytes, as nothing here can check it; a negative size is
// treated as 0.
void Writer::Value(ValueType type, const uint8_t* value, int32_t size) {
  const size_t bytes = size > 0 ? static_cast<size_t>(size) : 0;
  switch (type) {
    case ValueType::kBool:
    case ValueType::kInt:
    case ValueType::kFixed: {
      Word(static_cast<uint32_t>(bytes / 4));
      // Stops at the last whole word, in step with the count above: size 10 gives a count of 2 and
      // sends 8 bytes.
      for (size_t i = 0; i + 4 <= bytes; i += 4) {
        uint32_t word = 0;
        std::memcpy(&word, value + i, 4);
        Word(word);
      }
      break;
    }
    case ValueType::kString:
      Word(static_cast<uint32_t>(bytes));
      Bytes(value, bytes);
      break;
    case ValueType::kButton:
    case ValueType::kGroup:
      Word(0);
      break;
  }
}

std::vector<uint8_t> EncodeRequest(const Request& request) {
  Writer w;
  w.Word(static_cast<uint32_t>(request.procedure));
  switch (request.procedure) {
    case Procedure::kInit:
      w.Word(request.version);
      // An absent user goes out as a null string, an empty one as a lone NUL.
      w.String(request.user ? request.user->c_str() : nullptr);
      break;
    case Procedure::kGetDevices:
    case Procedure::kExit:
      break;
    case Procedure::kOpen:
      w.String(request.device);
      break;
    case Procedure::kClose:
    case Procedure::kGetOptionDescriptors:
    case Procedure::kGetParameters:
    case Procedure::kStart:
    case Procedure::kCancel:
      w.Int(request.handle);
      break;
    case Procedure::kControlOption:
      w.Int(request.handle);
      w.Int(request.option);
      w.Int(request.action);
      if (request.action != kActionSetAuto) {
        std::vector<uint8_t> value = request.value;
        // Padding or cutting the copy to the declared size keeps Value within the buffer even when
        // the request's two fields disagree. A negative size is still sent as it stands below,
        // with an empty array, and DecodeRequest refuses it.
        value.resize(static_cast<size_t>(std::max<int32_t>(request.value_size, 0)), 0);
        w.Int(static_cast<int32_t>(request.value_type));
        w.Int(request.value_size);
        w.Value(request.value_type, value.data(), request.value_size);
      }
      break;
    case Procedure::kAuthorize:
      w.String(request.resource);
      w.String(request.username);
      w.String(request.password);
      break;
  }
  return w.Take();
}

}  // namespace psl::scannerd
