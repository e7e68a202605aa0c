// Reading scanbd.conf's few points a press needs; scanbd's own parser is libconfuse, whose
// NAME = VALUE form with { } sections, quoted strings and /* */, # and // comments this follows
// for the keys read here.
#include "press/scanbd_conf.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace psl::press {
namespace {

struct Token {
  enum class Kind { kWord, kQuoted, kOpen, kClose, kEquals } kind;
  std::string text;
};

bool IsWordChar(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != '{' && c != '}' && c != '=' &&
         c != '"' && c != ',' && c != ';';
}

// The text as tokens, without comments: /* ... */, and # or // to the end of the line, outside
// quotes. A quoted string is one token, braces in it included.
std::vector<Token> Tokens(const std::string& text) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::string value;
      std::size_t at = i + 1;
      for (; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) ++at;
        value += text[at];
      }
      tokens.push_back({Token::Kind::kQuoted, value});
      i = at;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = end + 1;
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '{') {
      tokens.push_back({Token::Kind::kOpen, {}});
    } else if (c == '}') {
      tokens.push_back({Token::Kind::kClose, {}});
    } else if (c == '=') {
      tokens.push_back({Token::Kind::kEquals, {}});
    } else if (IsWordChar(c)) {
      std::size_t end = i;
      while (end < text.size() && IsWordChar(text[end]) &&
             !(text[end] == '/' && end + 1 < text.size() &&
               (text[end + 1] == '*' || text[end + 1] == '/'))) {
        ++end;
      }
      tokens.push_back({Token::Kind::kWord, text.substr(i, end - i)});
      i = end - 1;
    }
  }
  return tokens;
}

}  // namespace

ScanbdConf ParseScanbdConf(const std::string& text) {
  ScanbdConf conf;
  const std::vector<Token> tokens = Tokens(text);
  // The names of the sections around the current token: {"global", "action"} inside an action.
  std::vector<std::string> sections;
  std::string last_word;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Token::Kind::kOpen) {
      sections.push_back(last_word);
      last_word.clear();
      continue;
    }
    if (token.kind == Token::Kind::kClose) {
      if (!sections.empty()) sections.pop_back();
      last_word.clear();
      continue;
    }
    if (token.kind != Token::Kind::kEquals) {
      // A section's name is its first word (`action copy {` is the section action).
      if (token.kind == Token::Kind::kWord && last_word.empty()) last_word = token.text;
      if (token.kind != Token::Kind::kWord) last_word.clear();
      continue;
    }
    // NAME = VALUE: the name is the word before the "=".
    const std::string key =
        i > 0 && tokens[i - 1].kind == Token::Kind::kWord ? tokens[i - 1].text : "";
    last_word.clear();
    if (i + 1 >= tokens.size()) break;
    const Token& value = tokens[++i];
    if (value.kind == Token::Kind::kOpen) {
      // A list value: { "a", "b" } is no section.
      while (i + 1 < tokens.size() && tokens[i + 1].kind != Token::Kind::kClose) ++i;
      ++i;
      continue;
    }
    if (value.kind != Token::Kind::kWord && value.kind != Token::Kind::kQuoted) {
      --i;
      continue;
    }
    const bool global = sections.size() == 1 && sections.front() == "global";
    if (key == "user" && global) conf.user = value.text;
    if (key == "timeout" && global) {
      char* end = nullptr;
      const long ms = std::strtol(value.text.c_str(), &end, 10);
      // scanbd takes a positive number of milliseconds; anything else leaves its default.
      conf.timeout_ms = !value.text.empty() && *end == '\0' && ms > 0 && ms <= 3600000
                            ? static_cast<int>(ms)
                            : kScanbdDefaultTimeoutMs;
    }
    if (key == "script") conf.scripts.push_back(value.text);
    if (key == "from-value" && value.kind == Token::Kind::kQuoted && value.text.empty()) {
      conf.fires_while_held = true;
    }
  }
  return conf;
}

ScanbdConf ReadScanbdConf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ScanbdConf{};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseScanbdConf(text.str());
}

}  // namespace psl::press
