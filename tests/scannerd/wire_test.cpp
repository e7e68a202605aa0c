// The protocol's request decoder against the encoder, cut short anywhere, and against hostile
// input; the press rule; the service's own SANE folder.
#include <gtest/gtest.h>

#include <sane/sane.h>

#include <cstring>
#include <string>
#include <vector>

#include "scannerd/buttons.h"
#include "scannerd/sane_config.h"
#include "scannerd/wire.h"
#include "tests/test_support.h"

namespace psl::scannerd {
namespace {

// Lays out raw requests field by field through Writer, so the hostile cases can hold combinations
// that EncodeRequest is not asked for. A word goes out with its high byte first: 1 becomes 0, 0,
// 0, 1.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  Writer w;
  for (uint32_t word : words) w.Word(word);
  return w.Take();
}

Request Control(int32_t action, ValueType type, std::vector<uint8_t> value) {
  Request r;
  r.procedure = Procedure::kControlOption;
  r.handle = 2;
  r.option = 7;
  r.action = action;
  r.value_type = type;
  // The size has to be read before the next statement moves the vector away. An empty value gives
  // size 0, as the button and automatic cases need.
  r.value_size = static_cast<int32_t>(value.size());
  r.value = std::move(value);
  return r;
}

// A Request holds word values as they lie in memory, in the host's byte order, unlike the output
// of Words. On a little-endian host 300 is 2c 01 00 00 here, but 00 00 01 2c on the wire.
std::vector<uint8_t> HostWords(std::initializer_list<int32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t at = 0;
  for (int32_t word : words) {
    std::memcpy(bytes.data() + at, &word, 4);
    at += 4;
  }
  return bytes;
}

TEST(ScannerdWire, EveryRequestDecodesAsEncodedAndAnyPrefixAsIncomplete) {
  struct Case {
    const char* name;
    Request request;
  };
  Request init;
  init.procedure = Procedure::kInit;
  init.version = 0x01010003;
  Request named_init = init;
  named_init.user = "alice";
  Request open;
  open.procedure = Procedure::kOpen;
  open.device = "pslbtn:libusb:001:004";
  Request start;
  start.procedure = Procedure::kStart;
  start.handle = 3;
  Request authorize;
  authorize.procedure = Procedure::kAuthorize;
  authorize.resource = "dev$MD5$abc";
  authorize.username = "u";
  authorize.password = "p";
  Request exit_request;
  exit_request.procedure = Procedure::kExit;
  // 16384 words make a value of 65536 bytes, which exercises long input. Its bytes are all alike,
  // so a swapped byte order would not show here; the int 300 case is the one that can show it.
  const std::vector<uint8_t> gamma(16384 * 4, 0x5a);
  const Case cases[] = {
      {"init as every client sends it: no user", init},
      {"init with a user", named_init},
      {"open", open},
      {"start", start},
      {"authorize", authorize},
      {"exit", exit_request},
      {"set an int", Control(1, ValueType::kInt, HostWords({300}))},
      {"get a gamma table", Control(0, ValueType::kInt, gamma)},
      {"set a string as xsane does", Control(1, ValueType::kString, {'G', 'r', 'a', 'y', 0})},
      {"press a button option", Control(1, ValueType::kButton, {})},
      {"auto: no value in protocol 3", Control(SANE_ACTION_SET_AUTO, ValueType::kBool, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = EncodeRequest(c.request);
    // A fresh Request for each case, so that no field decoded from an earlier case can satisfy the
    // comparisons below.
    Request out;
    const DecodeResult whole = DecodeRequest(bytes.data(), bytes.size(), &out);
    ASSERT_EQ(whole.status, DecodeStatus::kComplete) << whole.why;
    EXPECT_EQ(whole.consumed, bytes.size());
    EXPECT_EQ(out.procedure, c.request.procedure);
    EXPECT_EQ(out.version, c.request.version);
    EXPECT_EQ(out.user, c.request.user);
    EXPECT_EQ(out.device, c.request.device);
    EXPECT_EQ(out.handle, c.request.handle);
    EXPECT_EQ(out.value, c.request.value);
    EXPECT_EQ(out.value_size, c.request.value_size);
    EXPECT_EQ(out.password, c.request.password);
    // A request followed by the next one's first bytes is still just that request.
    std::vector<uint8_t> more = bytes;
    // One zero byte could begin the next procedure word. The decoder must leave it unconsumed,
    // since a caller finds the next request by skipping the consumed count.
    more.push_back(0);
    EXPECT_EQ(DecodeRequest(more.data(), more.size(), &out).consumed, bytes.size());
    // The step grows with the position: cuts 0 to 8 are tried one by one, then 10, 12, 14, 16, 19,
    // 22 and so on. Short requests are cut nearly everywhere, while the 64 KiB gamma table needs
    // fewer than a hundred cuts. The full size is excluded because it is complete.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 8) {
      const DecodeResult part = DecodeRequest(bytes.data(), cut, &out);
      ASSERT_EQ(part.status, DecodeStatus::kNeedMore) << "cut at " << cut;
    }
  }
}

// Several of these inputs also end early, yet the answer must be kMalformed and not kNeedMore: a
// field already known to be bad cannot be mended by more bytes, and waiting would hold the
// connection open.
TEST(ScannerdWire, HostileRequestsAreRefusedAtOnce) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Procedure 2 is open, followed by a string length of 3. The length counts the closing NUL, so
  // the third byte should be 0 but is 'c'.
  std::vector<uint8_t> no_nul = Words({2, 3});
  no_nul.insert(no_nul.end(), {'a', 'b', 'c'});
  // For procedure 5 the words are handle, option, action, value type, value size and array length,
  // then the value. With type 1, size 8 means two words, so length 3 contradicts it; 0xfffffffc is
  // -4 when read as signed.
  const Case cases[] = {
      {"unknown procedure", Words({11})},
      {"procedure with the top bit", Words({0x80000002})},
      // Refused from the length alone: the service never waits for, or allocates, 2 GiB.
      {"device name of 2 GiB", Words({2, 0x7fffffff})},
      {"user name just over the bound", Words({0, 0x01010003, kMaxStringBytes + 1})},
      {"string without its NUL", no_nul},
      {"value over the bound", Words({5, 0, 1, 1, 1, kMaxValueBytes + 4})},
      {"negative value size", Words({5, 0, 1, 1, 1, 0xfffffffc})},
      {"unknown value type", Words({5, 0, 1, 1, 9, 4, 1, 0})},
      {"word array whose length disagrees with the size", Words({5, 0, 1, 1, 1, 8, 3})},
      {"word value of an odd size", Words({5, 0, 1, 1, 1, 6, 1})},
      {"string array whose length disagrees with the size", Words({5, 0, 1, 1, 3, 16, 17})},
      {"a value for a button", Words({5, 0, 1, 1, 4, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request out;
    const DecodeResult result = DecodeRequest(c.bytes.data(), c.bytes.size(), &out);
    EXPECT_EQ(result.status, DecodeStatus::kMalformed);
    EXPECT_FALSE(result.why.empty());
  }
}

TEST(ScannerdWire, RepliesUseTheNetBackendsEncoding) {
  Writer w;
  w.String(nullptr);
  w.String("");
  w.String("ab");
  w.Pointer(true);
  w.Pointer(false);
  // A null string is length 0 alone, whereas an empty one is length 1 and its NUL. "ab" has length
  // 3. The last two words are the pointers, where 0 means present and 1 means null.
  const std::vector<uint8_t> expected = {0, 0, 0, 0,  0, 0, 0, 1, 0, 0, 0, 0, 3, 'a', 'b', 0,
                                         0, 0, 0, 0,  0, 0, 0, 1};
  EXPECT_EQ(w.bytes(), expected);
}

// Rest is "false", "0" or an empty string, depending on the option's type. The first reading only
// sets the starting state, so a button already held at startup does not fire.
TEST(ScannerdButtons, APressFiresOnceOnLeavingRest) {
  struct Case {
    const char* name;
    std::vector<std::string> readings;
    int presses;
  };
  const Case cases[] = {
      {"held for many polls", {"false", "true", "true", "true", "false"}, 1},
      {"two presses", {"false", "true", "false", "true"}, 2},
      {"held when first read: no press", {"true", "true", "false"}, 0},
      {"a string button", {"", "copy", "copy", ""}, 1},
      {"from one value straight to another", {"", "copy", "email"}, 1},
      {"an int sensor", {"0", "3", "0", "0", "2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The detector remembers earlier readings by option name, and each case uses "scan", so a
    // shared detector would carry one case's last state into the next.
    PressDetector detector;
    int presses = 0;
    for (const auto& reading : c.readings) presses += detector.Observe("scan", reading) ? 1 : 0;
    EXPECT_EQ(presses, c.presses);
  }
}

TEST(ScannerdButtons, OnlyHardwareSetOptionsAreSensors) {
  struct Case {
    const char* name;
    int32_t type, cap;
    bool sensor;
  };
  // A sensor needs hard select without soft select, must be active and must have a suitable type.
  // The fixed case fails by its type alone, and the last case lacks hard select.
  const Case cases[] = {
      {"bool button", SANE_TYPE_BOOL, SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT, true},
      {"string button", SANE_TYPE_STRING, SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_DETECT, true},
      {"settable too", SANE_TYPE_BOOL, SANE_CAP_HARD_SELECT | SANE_CAP_SOFT_SELECT, false},
      {"inactive", SANE_TYPE_BOOL, SANE_CAP_HARD_SELECT | SANE_CAP_INACTIVE, false},
      {"fixed", SANE_TYPE_FIXED, SANE_CAP_HARD_SELECT, false},
      {"a setting", SANE_TYPE_INT, SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSensor(c.type, c.cap), c.sensor);
  }
  const SANE_Word on = SANE_TRUE;
  EXPECT_EQ(SensorText(SANE_TYPE_BOOL, &on, 4), "true");
  // Text stops at the first NUL even if the option's size reaches further. The next check covers
  // the opposite: with no NUL inside the size, the size ends the text.
  EXPECT_EQ(SensorText(SANE_TYPE_STRING, "copy\0junk", 16), "copy");
  EXPECT_EQ(SensorText(SANE_TYPE_STRING, "abcdefgh", 4), "abcd");
}

TEST(ScannerdSaneConfig, MadeFromTheSystemsWithoutNetAndLeftAloneOnceThere) {
  test::ScopedTempDir dir("psl-scannerd-conf");
  // Neither the service's folder nor its parent exists yet, so the call has to make both.
  const std::string system = dir.path() + "/sane.d", ours = dir.path() + "/pushscan/sane.d";
  test::MakeFolders(system + "/dll.d");
  test::WriteFile(system + "/dll.conf", "# backends\nnet\ngenesys\n#test\n  epson2 \n");
  test::WriteFile(system + "/dll.d/hplip", "hpaio\nnet\n");
  test::WriteFile(system + "/dll.d/hplip~", "junk\n");
  test::WriteFile(system + "/genesys.conf", "usb 0x04a9 0x221c\n");
  test::WriteFile(system + "/net.conf", "localhost\n");
  test::WriteFile(system + "/test.conf", "number_of_devices 2\n");
  ASSERT_EQ(EnsureSaneConfig(ours, system), "");
  const std::string dll = test::ReadFile(ours + "/dll.conf");
  // The newlines around the name make this match only a whole line, so a comment that mentions net
  // does not fail it.
  EXPECT_EQ(dll.find("\nnet\n"), std::string::npos) << dll;
  EXPECT_NE(dll.find("genesys"), std::string::npos);
  EXPECT_NE(dll.find("#test"), std::string::npos);
  EXPECT_EQ(test::ReadFile(ours + "/dll.d/hplip"), "hpaio\n# net: left out, this folder is the scanner service's own\n");
  EXPECT_FALSE(test::Exists(ours + "/dll.d/hplip~"));
  EXPECT_EQ(test::ReadFile(ours + "/genesys.conf"), "usb 0x04a9 0x221c\n");
  EXPECT_FALSE(test::Exists(ours + "/net.conf"));
  EXPECT_FALSE(test::Exists(ours + "/test.conf")) << "a commented-out backend brings no settings";
  // The administrator's edits stay.
  test::WriteFile(ours + "/dll.conf", "genesys\n");
  ASSERT_EQ(EnsureSaneConfig(ours, system), "");
  EXPECT_EQ(test::ReadFile(ours + "/dll.conf"), "genesys\n");
  // A missing system folder gives an error text, and the target must not be left behind: a
  // half-made folder could pass for a finished one on the next call.
  EXPECT_NE(EnsureSaneConfig(dir.path() + "/other", dir.path() + "/missing"), "");
  EXPECT_FALSE(test::Exists(dir.path() + "/other"));
}

}  // namespace
}  // namespace psl::scannerd
