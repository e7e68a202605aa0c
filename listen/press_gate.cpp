/*
 * Decides, without touching the bus, what one trigger amounts to. SenderGate holds the name's
 * present owner and its uid, and judges each message against that pair, so owner changes and uid
 * answers have to be fed to it in the order the bus gives them. ReadTriggerFields then picks out
 * device and action, and HeldPressFilter compares that pair with recent ones to tell a press from
 * a button still held. ScanbdTimeoutMs reads scanbd's configuration in two passes, comments first,
 * for the interval on which the filter's window rests.
 */
#include "listen/press_gate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "press/press.h"

namespace psl::listen {

void SenderGate::OwnerChanged(const std::string& owner) {
  // The old uid goes with the old owner: until OwnerUid answers for the new one, Check gives
  // kUidUnknown rather than judging it by its predecessor.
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
  // Tested before the comparison, since an empty sender would otherwise equal an empty owner.
  if (owner_.empty()) return Verdict::kNoOwner;
  if (sender != owner_) return Verdict::kNotOwner;
  if (!owner_uid_) return Verdict::kUidUnknown;
  if (*owner_uid_ != scanbd_uid_) return Verdict::kWrongUser;
  return Verdict::kAccepted;
}

std::string SenderGate::Describe(Verdict verdict, const std::string& sender) const {
  const std::string who = Shown(sender, 64);
  switch (verdict) {
    case Verdict::kAccepted:
      return "accepted from " + who;
    case Verdict::kSentStraight:
      return "dropped a trigger that " + who + " sent straight to this listener";
    case Verdict::kNoOwner:
      return "dropped a trigger from " + who + ": nobody owns " + kScanbdName;
    case Verdict::kNotOwner:
      return "dropped a trigger from " + who + ", which does not own " + kScanbdName + " (" +
             Shown(owner_, 64) + " does)";
    case Verdict::kUidUnknown:
      return "dropped a trigger from " + who + ": the bus did not tell its user";
    case Verdict::kWrongUser:
      // Check gives this verdict only with a uid present, so describe it before the gate hears of
      // another owner: OwnerChanged empties the optional read here.
      return "dropped a trigger from " + who + ", which runs as uid " +
             std::to_string(*owner_uid_) + ", not as scanbd's user (uid " +
             std::to_string(scanbd_uid_) + ")";
  }
  return "dropped a trigger from " + who;
}

std::optional<TriggerFields> ReadTriggerFields(const std::vector<std::string>& entries) {
  TriggerFields fields;
  for (const std::string& entry : entries) {
    // 14 is the length of the prefix with its "=". When a name comes twice, the later entry wins.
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
      // The window slides with each repeat. With 2.5 s, triggers at 0, 2 and 4 s are one press,
      // and one at 6.6 s is new, 2.6 s after the last.
      last.at_ns = now_ns;
      return false;
    }
  }
  // A repeat does not move its entry, so the front is the key that was added first.
  if (last_.size() >= kMaxKept) last_.erase(last_.begin());
  last_.push_back({device, action, now_ns});
  return true;
}

namespace {

// The text without comments: /* ... */, and # or // to the end of the line, outside quotes.
std::string WithoutComments(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) break;
      // Lands on the closing slash, which the loop's own step then passes.
      i = end + 1;
      // The space keeps the words on either side of the comment from joining into one.
      out += ' ';
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else {
      out += c;
    }
  }
  return out;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

}  // namespace

int ScanbdTimeoutMs(const std::string& conf_text) {
  constexpr int kDefault = 500;
  const std::string text = WithoutComments(conf_text);
  int depth = 0;
  bool in_global = false;
  std::string last_word;  // the word before a "{": the section's name
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A quoted value is skipped whole: braces in it are no sections.
      const std::size_t end = text.find('"', i + 1);
      if (end == std::string::npos) break;
      i = end;
      last_word.clear();
    } else if (c == '{') {
      // Only a top-level brace names the section; deeper ones just count, and the depth test below
      // keeps their timeouts out.
      if (depth == 0) in_global = last_word == "global";
      ++depth;
      last_word.clear();
    } else if (c == '}') {
      // A stray closing brace must not push the depth below zero, or later sections would be
      // missed.
      depth = std::max(0, depth - 1);
      if (depth == 0) in_global = false;
      last_word.clear();
    } else if (IsNameChar(c)) {
      std::size_t end = i;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      last_word = text.substr(i, end - i);
      i = end - 1;
      if (depth == 1 && in_global && last_word == "timeout") {
        std::size_t at = end;
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size() || text[at] != '=') continue;
        ++at;
        while (at < text.size() && (std::isspace(static_cast<unsigned char>(text[at])) ||
                                    text[at] == '"')) {
          ++at;
        }
        long value = 0;
        std::size_t digits = 0;
        // Nine digits at most keep the value within an int.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
               digits < 9) {
          value = value * 10 + (text[at++] - '0');
          ++digits;
        }
        // scanbd takes a positive number of milliseconds; anything else leaves its default.
        return digits > 0 && value > 0 ? static_cast<int>(value) : kDefault;
      }
    } else {
      // Spaces keep the word, so "global {" still opens its section; any other character, such as
      // "=", drops it.
      if (!std::isspace(static_cast<unsigned char>(c))) last_word.clear();
    }
  }
  return kDefault;
}

std::string Shown(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return press::LogText(text);
  return press::LogText(text.substr(0, limit)) + "...";
}

}  // namespace psl::listen
