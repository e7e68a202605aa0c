#include "listen/press_gate.h"

#include <algorithm>
#include <cstdio>

#include "press/press.h"

namespace psl::listen {

void SenderGate::OwnerChanged(const std::string& owner) {
  owner_ = owner;
  owner_uid_.reset();
}

void SenderGate::OwnerUid(const std::string& owner, std::optional<uid_t> uid) {
  // An answer about an owner that has gone meanwhile says nothing about the present one.
  if (owner == owner_) owner_uid_ = uid;
}

SenderGate::Verdict SenderGate::Check(const std::string& sender,
                                      const std::string& destination) const {
  // A match rule cannot keep out a signal addressed to our own connection: anyone may send one.
  if (!destination.empty()) return Verdict::kSentStraight;
  if (owner_.empty()) return Verdict::kNoOwner;
  if (sender != owner_) return Verdict::kNotOwner;
  if (!owner_uid_) return Verdict::kUidUnknown;
  if (*owner_uid_ != uid_) return Verdict::kWrongUser;
  return Verdict::kAccepted;
}

std::string SenderGate::Describe(Verdict verdict, const std::string& sender) const {
  const std::string who = Shown(sender, 64);
  const std::string what = std::string("a ") + from_.member;
  switch (verdict) {
    case Verdict::kAccepted:
      return "accepted from " + who;
    case Verdict::kSentStraight:
      return "dropped " + what + " that " + who + " sent straight to this listener";
    case Verdict::kNoOwner:
      return "dropped " + what + " from " + who + ": nobody owns " + from_.name;
    case Verdict::kNotOwner:
      return "dropped " + what + " from " + who + ", which does not own " + from_.name + " (" +
             Shown(owner_, 64) + " does)";
    case Verdict::kUidUnknown:
      return "dropped " + what + " from " + who + ": the bus did not tell its user";
    case Verdict::kWrongUser:
      return "dropped " + what + " from " + who + ", which runs as uid " +
             std::to_string(*owner_uid_) + ", not as " + from_.who + "'s user (uid " +
             std::to_string(uid_) + ")";
  }
  return "dropped " + what + " from " + who;
}

std::optional<TriggerFields> ReadTriggerFields(const std::vector<std::string>& entries) {
  TriggerFields fields;
  for (const std::string& entry : entries) {
    if (entry.rfind("SCANBD_DEVICE=", 0) == 0) fields.device = entry.substr(14);
    if (entry.rfind("SCANBD_ACTION=", 0) == 0) fields.action = entry.substr(14);
  }
  if (fields.device.empty() || fields.action.empty()) return std::nullopt;
  return fields;
}

bool HeldPressFilter::IsNewPress(const std::string& device, const std::string& action,
                                 std::int64_t now_ns) {
  // Keys whose window has passed are forgotten, so that what is kept stays small however many
  // presses come.
  last_.erase(std::remove_if(last_.begin(), last_.end(),
                             [&](const Last& last) { return now_ns - last.at_ns >= window_ns_; }),
              last_.end());
  for (Last& last : last_) {
    if (last.device == device && last.action == action) {
      last.at_ns = now_ns;
      return false;
    }
  }
  if (last_.size() >= kMaxKept) last_.erase(last_.begin());
  last_.push_back({device, action, now_ns});
  return true;
}

std::string Shown(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return press::LogText(text);
  return press::LogText(text.substr(0, limit)) + "...";
}

}  // namespace psl::listen
