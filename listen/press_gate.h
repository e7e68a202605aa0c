// What the listener decides about one `trigger` before anything runs: whether its sender is
// scanbd, what the press carries, and whether it is a new press or the same held button again.
// Plain data and plain functions, so that every rule is tested without a bus.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace psl::listen {

// scanbd's name on the system bus, the object and interface its `trigger` comes from.
inline constexpr const char kScanbdName[] = "de.kmux.scanbd.server";
inline constexpr const char kScanbdPath[] = "/de/kmux/scanbd/server";
inline constexpr const char kScanbdInterface[] = "de.kmux.scanbd.server";
inline constexpr const char kTriggerMember[] = "trigger";

// Who owns scanbd's name now, as the bus has told it in order (the answer to GetNameOwner, then
// every NameOwnerChanged), and that owner's uid once asked. Unique names are never reused on a
// bus, so a uid asked once for an owner holds for as long as it owns the name.
class SenderGate {
 public:
  enum class Verdict {
    kAccepted,
    kSentStraight,  // addressed to our connection, not broadcast: scanbd broadcasts its presses
    kNoOwner,       // nobody owns scanbd's name
    kNotOwner,      // another connection than the name's owner
    kUidUnknown,    // the owner's uid could not be asked
    kWrongUser,     // the owner runs as another user than scanbd's
  };

  explicit SenderGate(uid_t scanbd_uid) : scanbd_uid_(scanbd_uid) {}

  // A new owner ("" for none); its uid is unknown until OwnerUid.
  void OwnerChanged(const std::string& owner);
  void OwnerUid(const std::string& owner, std::optional<uid_t> uid);
  const std::string& owner() const { return owner_; }
  bool owner_uid_known() const { return owner_uid_.has_value(); }

  // One message: its sender (set by the bus, so it cannot be forged) and its destination ("" for
  // a broadcast).
  Verdict Check(const std::string& sender, const std::string& destination) const;
  // The log's words for a refusal, naming the sender.
  std::string Describe(Verdict verdict, const std::string& sender) const;

 private:
  uid_t scanbd_uid_;
  std::string owner_;
  std::optional<uid_t> owner_uid_;
};

// What one trigger carries of its NAME=VALUE strings.
struct TriggerFields {
  std::string device;  // SCANBD_DEVICE
  std::string action;  // SCANBD_ACTION
};
// None when either is missing or empty (scanbd's scan_begin and scan_end carry no action).
std::optional<TriggerFields> ReadTriggerFields(const std::vector<std::string>& entries);

// The bus carries no release of a button: scanbd sends a string action (copy, email) again while
// the value stays, every 4 x its poll interval and a little more (measured on Debian's scanbd
// 1.5.1 with its stock scanbd.conf: 2.001 s at 500 ms), plus the run time of an action script
// it has. A trigger of the same device and action within `window_ns` of the previous one is that
// held button, not a new press. Only the keys of
// the last window are kept, and at most kMaxKept of them (a machine has a few scanners with a
// few buttons each): the oldest goes first.
class HeldPressFilter {
 public:
  static constexpr std::size_t kMaxKept = 64;
  explicit HeldPressFilter(std::int64_t window_ns) : window_ns_(window_ns) {}
  // True for a new press; either way the trigger becomes the previous one of its key.
  bool IsNewPress(const std::string& device, const std::string& action, std::int64_t now_ns);
  // A new scanbd (its name has another owner) repeats nothing of the one before: its first
  // trigger is a press.
  void Forget() { last_.clear(); }
  std::size_t kept() const { return last_.size(); }

 private:
  struct Last {
    std::string device, action;
    std::int64_t at_ns;
  };
  std::int64_t window_ns_;
  std::vector<Last> last_;
};

// How long after a trigger the same device and action still count as the button held, for
// scanbd's poll interval: 5 polls, one more than scanbd's own repeat, so that a repeat that
// comes late by a script's run or a busy machine is still the same press.
inline constexpr int kHeldRepeatPolls = 5;
inline std::int64_t HeldWindowNs(int timeout_ms) {
  return static_cast<std::int64_t>(kHeldRepeatPolls) * timeout_ms * 1000000;
}

// scanbd's poll interval in milliseconds from the text of its scanbd.conf: the `timeout` of its
// global section, 500 when it gives none (scanbd's own default). Comments (/* */, #, //) and
// quotes are scanbd's syntax.
int ScanbdTimeoutMs(const std::string& conf_text);

// Text from the bus for one log line: at most `limit` bytes of it (scanbd cuts its values at 254;
// a forger need not), as the press library shows text in a log.
std::string Shown(const std::string& text, std::size_t limit = 254);

}  // namespace psl::listen
