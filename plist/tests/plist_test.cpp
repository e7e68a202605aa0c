// Tests for the property-list reader: the shared case file, XML and plain-text cases beyond it,
// nesting limits, UTF-8 decoding, truth values and the JSON rendering.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "plist/plist.h"
#include "plist/tests/plist_json.h"

namespace psl::plist {
namespace {

using namespace std::string_literals;

using test::Canonical;
using test::Expected;
using test::Outcome;

// A case of text to parse; expected is JSON, or nullptr when the text must give no value.
struct ParseCase {
  const char* name;
  // Held as std::string, not const char*, because some rows carry NUL bytes through the s literal
  // suffix. A plain pointer would end such a text at its first NUL.
  std::string input;
  const char* expected;
};

// Runs a whole table against the parser. Outcome turns the result of parsing into text and
// Expected does the same for the recorded answer, a null pointer included, so one string
// comparison covers values and refusals alike.
void CheckParseCases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    // Adds the row's name to any failure reported in this pass of the loop, since the line number
    // is the same for every row.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so that one wrong row does not hide the results of the rows after
    // it.
    EXPECT_EQ(Outcome(c.input), Expected(c.expected)) << "input: " << c.input;
  }
}

// Joins n copies of s; n = 0 gives the empty string. n must not be negative, because the cast in
// the reserve call would turn it into a huge size.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  // The size is known beforehand, and the nesting tests ask for long texts: 100000 copies of the
  // seven-byte "<array>" are 700000 bytes, reserved here in one step.
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The shared case file

struct CaseRow {
  // One row of the case file, with its columns in file order. ReadCaseFile fills the members by
  // position, so their order here must match the order of the columns.
  std::string id, form, description, input, expected;
};

// Undoes the case file's escapes in the input column: \n \t \r \\ and \uXXXX.
std::string UnescapeInput(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Ordinary characters are copied. So is a backslash that ends the text, as no character
    // follows it to say what it stands for.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    // Steps onto the character after the backslash, so the loop's own ++i later moves past the
    // escape. For "\\n" as two backslashes and an n, the second backslash is consumed here and the
    // n stays a plain letter.
    const char e = s[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 'u' && i + 4 < s.size()) {
      detail::AppendUTF8(static_cast<char32_t>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16)),
                         out);
      // Moves to the last digit; the loop's ++i then reaches the first character after the escape.
      i += 4;
    } else {
      out += e;  // "\\" and anything unknown stand for the character itself
    }
  }
  return out;
}

// Reads rows of five tab-separated columns. A file that cannot be opened raises no error here:
// every getline fails and the result is empty, which is why the caller must check for an empty
// vector.
std::vector<CaseRow> ReadCaseFile(const std::string& path) {
  std::ifstream in(path);
  std::vector<CaseRow> rows;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    // std::getline yields an empty string for an empty column in the middle of a row, but nothing
    // for an empty column at the very end. A row whose expected column is empty therefore splits
    // into four fields and is reported below as malformed.
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() != 5) {
      // Records a failure and goes on, so a damaged row fails the test without keeping the others
      // from being run.
      ADD_FAILURE() << "malformed row: " << line;
      continue;
    }
    // Escapes are undone after the line has been split, and in the input column alone. A tab or
    // line break inside an input must be written \t or \n in the file, where it cannot be taken
    // for the end of a column or row.
    rows.push_back({fields[0], fields[1], fields[2], UnescapeInput(fields[3]), fields[4]});
  }
  return rows;
}

TEST(PropertyListCaseFile, EveryRowReadsAsRecorded) {
  const std::vector<CaseRow> rows = ReadCaseFile(PSL_PLIST_CASES);
  // Without this check a wrong path would leave the loop below with nothing to do and the test
  // would pass.
  ASSERT_FALSE(rows.empty()) << "no cases read from " << PSL_PLIST_CASES;
  for (const CaseRow& row : rows) {
    // Names the row by its id, form and description, as the rows come from a data file and have no
    // source line of their own.
    SCOPED_TRACE(row.id + " (" + row.form + "): " + row.description);
    // The rows assume the text went through UTF-8 decoding, which drops a byte-order mark.
    const std::optional<std::string> text = DecodeUTF8Text(row.input);
    // ASSERT, because the next lines dereference the optional. It also means that a row marked
    // REJECT must be refused by the parser: input that is not valid UTF-8 stops the test here
    // instead of counting as a refusal.
    ASSERT_TRUE(text.has_value());
    // REJECT is a marker and not JSON, so it is compared as it stands. Other answers go through
    // Canonical first, so that the JSON in the file need not be spelt exactly as Outcome spells
    // it.
    const std::string expected = row.expected == "REJECT" ? row.expected : Canonical(row.expected);
    EXPECT_EQ(Outcome(*text), expected);
  }
}

// ---------------------------------------------------------------------------------------------
// XML form

TEST(PropertyListXML, Cases) {
  // Several rows sit in pairs on the two sides of a limit, and a change to the limit must move
  // both. Eight digits in a character reference give "A" and nine give no value;
  // 0xFFFFFFFFFFFFFFFF is 2^64-1 and is read, while 18446744073709551616 is one more and is
  // refused. In the row with &amp; as data, '&' and ';' are skipped, and the letters a, m, p are
  // three of the four characters a quartet needs, so no byte comes out.
  CheckParseCases({
      // Document structure
      {"a root that is not a dictionary", "<array><integer>1</integer></array>", "[1]"},
      {"prolog of comments and PIs", "<!-- c --><?pi x?>\n<string>x</string>", R"("x")"},
      {"plist with comments and PIs around its value",
       "<plist><!--c--><?pi?>\n<integer>1</integer>\n</plist>", "1"},
      {"empty-element plist", "<plist/>", nullptr},
      {"a plist inside a value is its one value", "<array><plist><true/></plist></array>", "[true]"},
      {"text before the root", "x<plist><true/></plist>", nullptr},
      {"lowercase doctype", "<!doctype plist><plist><true/></plist>", nullptr},
      {"element names are case-sensitive", "<String>x</String>", nullptr},
      // A start tag ends at its first '>', inside quotes or not.
      {"attributes anywhere are skipped unchecked",
       "<array a='1'><string b=\"x>\">s</string></array>", R"(["\">s"])"},
      {"byte-order mark reaching the parser", "\xEF\xBB\xBF<string>x</string>", nullptr},
      // Only the first element is read
      {"unterminated PI after the root", "<string>x</string><?junk", R"("x")"},
      {"stray end tag after the root", "<string>x</string></other>", R"("x")"},
      {"broken tags after the root", "<string>x</string><<", R"("x")"},
      {"unterminated comment after the root", "<string>x</string><!-- ", R"("x")"},
      {"NUL byte after the root", "<string>x</string>\0<"s, R"("x")"},
      // Unbalanced markup
      {"unclosed dict", "<plist><dict></plist>", nullptr},
      {"unclosed string", "<plist><string>x</plist>", nullptr},
      {"unclosed at end of text", "<plist><array>", nullptr},
      {"mismatched end tag", "<array><string>a</strin></array>", nullptr},
      // Strings
      {"CR and CRLF kept", "<string>a\r\nb\rc</string>", R"("a\r\nb\rc")"},
      {"empty string", "<string></string>", R"("")"},
      {"white space only", "<string> \t </string>", R"(" \t ")"},
      {"&nbsp; is unknown", "<string>a&nbsp;b</string>", nullptr},
      {"bare ampersand", "<string>a & b</string>", nullptr},
      {"entity without ';'", "<string>&amp</string>", nullptr},
      {"uppercase X in a reference", "<string>&#X41;</string>", nullptr},
      {"reference to a surrogate", "<string>&#xD800;</string>", nullptr},
      {"reference beyond Unicode", "<string>&#x110000;</string>", nullptr},
      {"reference of nine digits", "<string>&#000000065;</string>", nullptr},
      {"reference of eight digits", "<string>&#00000065;</string>", R"("A")"},
      {"PI inside a string", "<string>a<?pi?>b</string>", nullptr},
      {"element inside a string", "<string>a<b/>c</string>", nullptr},
      {"entities and CDATA mixed", "<string>&lt;<![CDATA[&lt;]]>&gt;</string>", R"("<&lt;>")"},
      {"undeclared entity", "<string>&a;</string>", nullptr},
      {"entity declarations in an internal subset",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a \"aaaaaaaaaa\">\n"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n"
       "<plist><string>&c;</string></plist>",
       nullptr},
      // Dictionaries
      {"duplicate keys: the last wins",
       "<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>", R"({"a":"2"})"},
      {"comment between a key and its value",
       "<dict><key>a</key><!-- c --><string>b</string></dict>", R"({"a":"b"})"},
      {"a key as a value is a string", "<dict><key>a</key><key>b</key></dict>", R"({"a":"b"})"},
      {"a non-key where a key belongs", "<dict><string>a</string><string>b</string></dict>", nullptr},
      {"keys with entities", "<dict><key>a&amp;b</key><true/></dict>", R"({"a&b":true})"},
      {"empty key", "<dict><key/><false/></dict>", R"({"":false})"},
      {"CDATA between elements", "<array><![CDATA[x]]></array>", nullptr},
      // Booleans
      {"content in a boolean", "<true>x</true>", nullptr},
      // Data
      {"data with a non-ASCII byte", "<data>AQ\xC3\xA9ID</data>", nullptr},
      {"self-closing data", "<data/>", nullptr},
      {"self-closing data with an attribute", "<data a=\"x\"/>", nullptr},
      {"data start tag ending in '/>' inside an attribute", "<data a='/>'></data>", nullptr},
      {"padding drops bytes of its quartet", "<data>AQ==</data>", R"({"$data":"01"})"},
      {"entity text is base64 junk and letters", "<data>&amp;</data>", R"({"$data":""})"},
      // Integers
      {"hexadecimal", "<integer>0x1F</integer>", "31"},
      {"uppercase hex prefix", "<integer>0X1f</integer>", "31"},
      {"negative hexadecimal", "<integer>-0x10</integer>", "-16"},
      {"leading zeros stay decimal", "<integer>010</integer>", "10"},
      {"white space before and after the sign", "<integer>\t- 7</integer>", "-7"},
      {"plus sign", "<integer>+5</integer>", "5"},
      {"empty integer", "<integer></integer>", nullptr},
      {"sign without digits", "<integer>-</integer>", nullptr},
      {"hex prefix without digits", "<integer>0x</integer>", nullptr},
      {"trailing letters", "<integer>12abc</integer>", nullptr},
      {"above 2^64-1", "<integer>18446744073709551616</integer>", nullptr},
      {"below -2^63", "<integer>-9223372036854775809</integer>", nullptr},
      {"largest hex", "<integer>0xFFFFFFFFFFFFFFFF</integer>", "18446744073709551615"},
      {"entities are not decoded in integers", "<integer>&#49;</integer>", nullptr},
      // Reals
      {"plain real", "<real>1.5</real>", "1.5"},
      {"exponent", "<real>-2.5e3</real>", "-2500.0"},
      {"leading white space", "<real> 0.25</real>", "0.25"},
      {"trailing white space", "<real>1.0 </real>", nullptr},
      {"incomplete exponent", "<real>1e</real>", nullptr},
      {"hex float", "<real>0x1p3</real>", nullptr},
      {"NaN in any case", "<real>NaN</real>", R"({"$real":"nan"})"},
      {"negative infinity", "<real>-Infinity</real>", R"({"$real":"-inf"})"},
      {"entities apply in reals", "<real>&#49;.5</real>", "1.5"},
      {"CDATA applies in reals", "<real><![CDATA[2]]></real>", "2.0"},
      // Dates
      {"date", "<date>2008-01-01T12:34:56Z</date>", R"({"$date":"2008-01-01T12:34:56Z"})"},
      {"negative year", "<date>-0044-03-15T00:00:00Z</date>", R"({"$date":"-0044-03-15T00:00:00Z"})"},
      {"fraction of a second", "<date>2008-01-01T12:00:00.5Z</date>", nullptr},
      {"offset from UTC", "<date>2008-01-01T12:00:00+01:00</date>", nullptr},
      {"no year", "<date>-01-01T12:00:00Z</date>", nullptr},
      {"one-digit month", "<date>2008-1-01T00:00:00Z</date>", nullptr},
      {"letters for digits", "<date>2008-0A-01T00:00:00Z</date>", nullptr},
  });
}

// Every element that can be written as an empty element, as a dictionary's value (under a key
// and under the empty key <key/>), as an array's item, and before another item. The empty form
// of a container is that container; of a string or key, the empty string; of data, an integer,
// a real or a date, an error (each of these with content reads in the other tables). The long
// forms beside them show where the two differ.
TEST(PropertyListXML, EmptyElementsReadInADictionaryAndInAnArray) {
  // One element and its meaning, from which the loop below builds four documents. The value is a
  // JSON fragment, not a whole document, because it is pasted into larger JSON texts.
  struct EmptyElementCase {
    const char* element;
    const char* value;  // JSON, or nullptr when the element gives no value
  };
  const std::vector<EmptyElementCase> cases = {
      {"<array/>", "[]"},
      {"<array />", "[]"},
      {"<array a=\"1\"/>", "[]"},
      {"<dict/>", "{}"},
      {"<dict />", "{}"},
      {"<string/>", R"("")"},
      {"<string />", R"("")"},
      {"<key/>", R"("")"},  // a key where a value belongs is a string
      {"<true/>", "true"},
      {"<false/>", "false"},
      {"<data/>", nullptr},
      {"<integer/>", nullptr},
      {"<real/>", nullptr},
      {"<date/>", nullptr},
      {"<plist/>", nullptr},
      {"<array></array>", "[]"},
      {"<dict></dict>", "{}"},
      {"<string></string>", R"("")"},
      {"<data></data>", R"({"$data":""})"},
      {"<integer></integer>", nullptr},
      {"<real></real>", nullptr},
      {"<date></date>", nullptr},
  };
  // Each element is tried in four places, since a reader may handle an empty element correctly as
  // the last item and still lose its place when something follows it.
  for (const EmptyElementCase& c : cases) {
    SCOPED_TRACE(c.element);
    const std::string e = c.element;
    // The second argument is the answer for elements that have a value. For the others the whole
    // document must be refused, and the JSON built by the caller is ignored.
    const auto expect = [&](const std::string& input, const std::string& json) {
      EXPECT_EQ(Outcome(input), c.value ? Canonical(json) : "REJECT") << "input: " << input;
    };
    // Constructing a std::string from a null pointer is undefined, so an element without a value
    // gets an empty fragment. The JSON made from it is malformed, which does no harm as the lambda
    // does not look at it.
    const std::string v = c.value ? c.value : "";
    // For <array/> this expects {"a":[]}.
    expect("<dict><key>a</key>" + e + "</dict>", R"({"a":)" + v + "}");
    // The empty key comes first and a second entry follows, which shows two things: <key/> leaves
    // the reader ready for a value, and the element under test is consumed exactly to its end. For
    // <true/> the answer is {"":true,"b":true}.
    expect("<plist><dict><key/>" + e + "<key>b</key><true/></dict></plist>",
           R"({"":)" + v + R"(,"b":true})");
    expect("<array>" + e + "</array>", "[" + v + "]");
    // The same check inside an array: for <dict/> the integer after it must still be read, giving
    // [{},1].
    expect("<array>" + e + "<integer>1</integer></array>", "[" + v + ",1]");
  }
}

// The host turns a date's fields into a time by adding them up, so any two digits are read and a
// field past its range carries into the next.
TEST(PropertyListXML, DateFieldsOutOfRangeCarryOver) {
  // Wraps the text unchanged, so a row can hold fields that no valid date would have.
  const auto date = [](const char* text) { return std::string("<date>") + text + "</date>"; };
  // Builds the JSON form of a date from its ISO text. The argument must not be null, as it is
  // appended to a string.
  const auto json = [](const char* iso) { return std::string(R"({"$date":")") + iso + "\"}"; };
  struct DateCase {
    const char* name;
    const char* text;
    const char* normalised;  // nullptr: no value
  };
  // The row with all fields at 99 shows the carry at work. Day 99 of December 2024 is 98 days
  // after the 1st, which is 9 March 2025. 99 hours are 4 days and 3 hours, giving 13 March 03:00;
  // 99 minutes make it 04:39 and 99 seconds 04:40:39. Months do not follow this pattern: 13 moves
  // to January of the next year, but 00, 14 and 99 are January of the same year. That is why the
  // largest year overflows with month 13.
  const std::vector<DateCase> cases = {
      {"in range", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"day 32 of January", "2024-01-32T20:43:14Z", "2024-02-01T20:43:14Z"},
      {"day 32 of December", "2023-12-32T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"29 February of a common year", "2007-02-29T00:00:00Z", "2007-03-01T00:00:00Z"},
      {"30 February of a leap year", "2024-02-30T00:00:00Z", "2024-03-01T00:00:00Z"},
      {"day 00 is the last of the month before", "2024-03-00T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"day 00 of January", "2024-01-00T12:00:00Z", "2023-12-31T12:00:00Z"},
      {"month 13 is January of the next year", "2008-13-01T00:00:00Z", "2009-01-01T00:00:00Z"},
      {"month 13 of a leap year", "2024-13-15T00:00:00Z", "2025-01-15T00:00:00Z"},
      {"month 00 counts as January", "2024-00-10T00:00:00Z", "2024-01-10T00:00:00Z"},
      {"month 14 counts as January", "2024-14-10T00:00:00Z", "2024-01-10T00:00:00Z"},
      {"month 99 counts as January", "2024-99-10T00:00:00Z", "2024-01-10T00:00:00Z"},
      {"hour 24", "2024-12-31T24:00:00Z", "2025-01-01T00:00:00Z"},
      {"hour 99", "2001-01-01T99:00:00Z", "2001-01-05T03:00:00Z"},
      {"minute 60", "2024-06-01T12:60:00Z", "2024-06-01T13:00:00Z"},
      {"second 60 ends the month", "2024-06-30T23:59:60Z", "2024-07-01T00:00:00Z"},
      {"every field at 99", "2024-12-99T99:99:99Z", "2025-03-13T04:40:39Z"},
      {"day 00 of year 0 is in year -1", "0000-01-00T00:00:00Z", "-0001-12-31T00:00:00Z"},
      {"29 February of year -1, a common year", "-0001-02-29T00:00:00Z", "-0001-03-01T00:00:00Z"},
      {"29 February of year -4, a leap year", "-0004-02-29T00:00:00Z", "-0004-02-29T00:00:00Z"},
      // A year the reader cannot hold after the carry gives no value rather than a wrapped one.
      {"carried past the largest year", "9223372036854775807-13-01T00:00:00Z", nullptr},
      {"carried down to the smallest year", "-9223372036854775807-01-00T00:00:00Z",
       "-9223372036854775808-12-31T00:00:00Z"},
      {"the largest year itself", "9223372036854775807-12-31T23:59:59Z",
       "9223372036854775807-12-31T23:59:59Z"},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    // The condition picks one branch before anything is evaluated, so json is not called with the
    // null pointer of a row that has no value.
    EXPECT_EQ(Outcome(date(c.text)), c.normalised ? Canonical(json(c.normalised)) : "REJECT");
  }
}

// Where the host's byte scanner and a conforming XML parser part ways: one row per class, the
// expected value from the host's rules.
TEST(PropertyListXML, ReadAsTheHostScannerReads) {
  // A complete document, used as the start of the rows that append broken markup. They share one
  // expected value, since whatever follows the root must leave the result unchanged.
  const std::string event = "<plist><dict><key>FileID</key><string>KorvaQX_PushScan</string></dict></plist>";
  const char* const event_json = R"({"FileID":"KorvaQX_PushScan"})";
  // The base64 rows can be worked out by hand. In "AQ= =" the quartet is A, Q, =, =, which gives
  // the bytes 01 00 00; the space breaks the run of '=', so only the last one trims and 01 00
  // remain. "AQ==" has a run of two and keeps 01. For the DOCTYPE holding "a>b", the declaration
  // ends at the first '>' and the rest stands as text before the root, which is refused. The
  // backslash in <?\?> only keeps the source from spelling a trigraph; the parser sees an empty
  // instruction.
  CheckParseCases({
      // Nothing after the root element is read.
      {"unterminated DOCTYPE full of '<' after the root", event + "<!DOCTYPE x \"<<<", event_json},
      {"unterminated internal subset after the root", event + "\n<!DOCTYPE x [<!ENTITY a \"<", event_json},
      {"many broken tags after the root", event + Repeat("<<</", 50), event_json},
      // Start tags: the name ends at white space or '>', the rest is skipped unchecked.
      {"unquoted attribute value", "<plist version=1.0><true/></plist>", "true"},
      {"'>' inside a quoted attribute ends the tag", R"(<string a=">">x</string>)", R"("\">x")"},
      {"attribute without a value", "<plist standalone><false/></plist>", "false"},
      // Processing instructions end at the first "?>", whatever they hold.
      {"XML declaration missing a quote",
       "<?xml version=\"1.0 encoding=\"UTF-8\"?>\n<plist><true/></plist>", "true"},
      {"declaration without pseudo-attributes and an empty PI", "<?xml 8?><?\?><plist><true/></plist>",
       "true"},
      {"PI after the declaration's place, inside a value", "<array><?xml 8?><true/></array>", "[true]"},
      // A DOCTYPE ends at its first '>', quotes or not; a '[' before it is an internal subset.
      {"DOCTYPE with an unbalanced quote", "<!DOCTYPE plist PUBLIC \"x><true/>", "true"},
      {"'>' inside a quoted DOCTYPE literal ends it", "<!DOCTYPE plist PUBLIC \"a>b\"><true/>", nullptr},
      {"'[' inside a quoted DOCTYPE literal", "<!DOCTYPE plist SYSTEM \"a[b\"><true/>", nullptr},
      // Base64 padding: the run of '=' that ends a quartet trims it, and the first byte stays.
      {"'=' inside a quartet is a zero sextet", "<data>A=AA</data>", R"({"$data":"000000"})"},
      {"three '=' keep the first byte", "<data>A===</data>", R"({"$data":"00"})"},
      {"a run of '=' is ended by any other character", "<data>AQ= =</data>", R"({"$data":"0100"})"},
      {"padding trims only its own quartet", "<data>AQ==AQID</data>", R"({"$data":"01010203"})"},
      // Text keeps a NUL character.
      {"NUL inside a string", "<string>a\0b</string>"s, R"("a\u0000b")"},
      {"NUL inside a key", "<dict><key>\0</key><true/></dict>"s, R"({"\u0000":true})"},
      // A dictionary whose only entry is CF$UID with an integer is a UID.
      {"CF$UID alone", "<dict><key>CF$UID</key><integer>7</integer></dict>", R"({"$uid":7})"},
      {"CF$UID in an array", "<array><dict><key>CF$UID</key><integer>0x10</integer></dict></array>",
       R"([{"$uid":16}])"},
      {"CF$UID beside another key",
       "<dict><key>CF$UID</key><integer>7</integer><key>a</key><true/></dict>",
       R"({"CF$UID":7,"a":true})"},
      {"CF$UID with a string", "<dict><key>CF$UID</key><string>7</string></dict>",
       R"({"CF$UID":"7"})"},
  });
}

// ---------------------------------------------------------------------------------------------
// Plain-text form

TEST(PropertyListPlainText, Cases) {
  // Unquoted digits stay strings in this form, so (1, 2) gives ["1","2"] and not integers. Text of
  // no length gives no value, but text of white space alone is an empty dictionary. The two
  // escapes \UD83D\UDE00 combine to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, and either half
  // without its partner is an error. Octal escapes go through the NeXTSTEP character set, not
  // Latin-1: octal 200 becomes U+00A0, and 376 and 377 have no character there.
  CheckParseCases({
      // Top level
      {"empty text", "", nullptr},
      {"blank text", " \n\t ", "{}"},
      {"quoted string", R"("quoted")", R"("quoted")"},
      {"array root", "(a, b)", R"(["a","b"])"},
      {"URL as one unquoted token", "http://a/b", R"("http://a/b")"},
      {"'+' cannot start an unquoted string", "+1", nullptr},
      {"'@' cannot be unquoted", "a@b", nullptr},
      {"junk after an array", "(a) b", nullptr},
      {"junk after data", "<00> x", nullptr},
      {"byte-order mark reaching the parser", "\xEF\xBB\xBF{ a = b; }", nullptr},
      {"comment after the value", "{ a = b; } // end", R"({"a":"b"})"},
      {"unterminated block comment runs to the end", "(a) /* open", R"(["a"])"},
      {"comments between tokens", "{ a = /* c */ b; // x\n }", R"({"a":"b"})"},
      {"U+2028 is white space", "{\xE2\x80\xA8 a = b; }", R"({"a":"b"})"},
      {"NBSP is not white space", "{\xC2\xA0 a = b; }", nullptr},
      // Strings files
      {"strings file with nested values", "a = (1, 2); b = { c = d; };",
       R"({"a":["1","2"],"b":{"c":"d"}})"},
      {"strings file without the final ';'", "\"a\" = \"b\"", nullptr},
      {"strings file ending in a bare key", "a = b; c", nullptr},
      {"strings file stops where no key can start", "a = b; (x)", R"({"a":"b"})"},
      {"two words", "hello world", nullptr},
      // Dictionaries
      {"missing ';' before '}'", "{ a = b }", nullptr},
      {"key that maps to itself", "{ a; }", R"({"a":"a"})"},
      {"duplicate keys: the last wins", "{ a = 1; a = 2; }", R"({"a":"2"})"},
      {"unterminated dictionary", "{ a = b; ", nullptr},
      {"non-string key", "{ (a) = b; }", nullptr},
      {"empty quoted values", "{ a = \"\"; b = ''; }", R"({"a":"","b":""})"},
      // Arrays
      {"empty array", "()", "[]"},
      {"trailing comma", "(a, b,)", R"(["a","b"])"},
      {"missing comma", "(a b)", nullptr},
      {"lone comma", "( , )", nullptr},
      {"unterminated array", "(", nullptr},
      // Data
      {"hex in both cases with spaces between pairs", "< 0A 0b >", R"({"$data":"0a0b"})"},
      {"odd digit count", "<0a0>", nullptr},
      {"non-hex digit", "<0g>", nullptr},
      {"unterminated data", "<0a", nullptr},
      // Escapes
      {"control escapes", R"("\a\b\f\v")", R"("\u0007\b\f\u000b")"},
      {"surrogate pair from two escapes", R"("\UD83D\UDE00")", R"("😀")"},
      {"lone high surrogate", R"("\UD83D")", nullptr},
      {"lone low surrogate", R"("\UDE00")", nullptr},
      {"high surrogate followed by text", R"("\UD83Dx")", nullptr},
      {"octal NUL", R"("a\0b")", R"("a\u0000b")"},
      {"octal 200 is NeXTSTEP NBSP", R"("\200")", "\"\xC2\xA0\""},
      {"octal 375 is the last NeXTSTEP character", R"("\375")", R"("ÿ")"},
      {"octal 376 has no character", R"("\376")", nullptr},
      {"octal 377 has no character", R"("\377")", nullptr},
      {"other escaped characters stand for themselves", R"("\q\é")", R"("qé")"},
      {"unterminated string", R"("abc)", nullptr},
      {"backslash at the end of the text", "\"abc\\", nullptr},
  });
}

// ---------------------------------------------------------------------------------------------
// Nesting limits

struct DepthCase {
  const char* name;
  std::string input;
  // Just whether a value comes back. What that value looks like at the limit is checked by
  // DeepestAcceptedValueKeepsItsShape.
  bool accepted;
};

// The innermost array is written with a start and an end tag, never as <array/>: n = 2 gives
// <array><array></array></array>. The difference matters at the limit.
std::string XMLArrays(int n) { return Repeat("<array>", n) + Repeat("</array>", n); }
// TextArrays(3) is "((()))", three arrays of which the innermost is empty. TextArrays(513) is thus
// the same text as an empty array inside 512 others.
std::string TextArrays(int n) { return Repeat("(", n) + Repeat(")", n); }
// n arrays around `inner`.
std::string XMLArraysAround(int n, std::string_view inner) {
  // The total depth is n plus whatever inner nests. The view is copied into a std::string because
  // a string and a string_view cannot be joined with +.
  return Repeat("<array>", n) + std::string(inner) + Repeat("</array>", n);
}
std::string TextArraysAround(int n, std::string_view inner) {
  return Repeat("(", n) + std::string(inner) + Repeat(")", n);
}

// The host tests the limit where it reads what a container holds, so a container with nothing in
// it may stand inside the deepest: in XML only the empty-element form (<array></array> is read
// for content), in the plain-text form any container that holds no object.
TEST(PropertyListNesting, LimitIs512Containers) {
  // The 513th container decides. Written as <array></array> it is read for content and refused,
  // while () holds nothing and passes, so TextArrays(513) is accepted and TextArrays(514) is not.
  // { a; } passes too, since it has a key but no object to read. In a strings file the outer
  // dictionary takes one level: 1 + 511 arrays reach 512, and one more empty array may stand
  // inside. The 100000 plist wrappers must be accepted; they do not count, so the limit cannot
  // bound the stack if each one costs a recursive call.
  const std::vector<DepthCase> cases = {
      {"XML, 512 arrays", XMLArrays(512), true},
      {"XML, 513 arrays, the innermost written <array></array>", XMLArrays(513), false},
      {"XML, <array/> inside 512 arrays", XMLArraysAround(512, "<array/>"), true},
      {"XML, <dict/> inside 512 arrays", XMLArraysAround(512, "<dict/>"), true},
      {"XML, <array/> inside 513 arrays", XMLArraysAround(513, "<array/>"), false},
      {"XML, a value inside 512 arrays", XMLArraysAround(512, "<true/>"), true},
      {"XML, a value inside 513 arrays", XMLArraysAround(513, "<true/>"), false},
      {"XML, a <plist> wrapper does not count", "<plist>" + XMLArrays(512) + "</plist>", true},
      {"XML, 512 dictionaries", Repeat("<dict><key>k</key>", 512) + "<true/>" + Repeat("</dict>", 512),
       true},
      {"XML, 513 dictionaries", Repeat("<dict><key>k</key>", 513) + "<true/>" + Repeat("</dict>", 513),
       false},
      {"XML, <dict/> inside 512 dictionaries",
       Repeat("<dict><key>k</key>", 512) + "<dict/>" + Repeat("</dict>", 512), true},
      {"XML, <dict></dict> inside 512 dictionaries",
       Repeat("<dict><key>k</key>", 512) + "<dict></dict>" + Repeat("</dict>", 512), false},
      {"XML, <dict/> inside 513 dictionaries",
       Repeat("<dict><key>k</key>", 513) + "<dict/>" + Repeat("</dict>", 513), false},
      {"plain text, 512 arrays", TextArrays(512), true},
      {"plain text, () inside 512 arrays", TextArrays(513), true},
      {"plain text, ( ) with a comment inside 512 arrays", TextArraysAround(512, "( /* c */ )"), true},
      {"plain text, (a) inside 512 arrays", TextArraysAround(512, "(a)"), false},
      {"plain text, 514 arrays", TextArrays(514), false},
      {"plain text, 512 dictionaries", Repeat("{k=", 512) + "v" + Repeat(";}", 512), true},
      {"plain text, 513 dictionaries", Repeat("{k=", 513) + "v" + Repeat(";}", 513), false},
      {"plain text, {} inside 512 dictionaries", Repeat("{k=", 512) + "{}" + Repeat(";}", 512), true},
      {"plain text, { a; } inside 512 dictionaries",
       Repeat("{k=", 512) + "{ a; }" + Repeat(";}", 512), true},
      {"plain text, { a = b; } inside 512 dictionaries",
       Repeat("{k=", 512) + "{ a = b; }" + Repeat(";}", 512), false},
      {"plain text, {} inside 513 dictionaries", Repeat("{k=", 513) + "{}" + Repeat(";}", 513), false},
      // The brace-less dictionary of a strings file is the outermost container.
      {"strings file holding 511 arrays", "a = " + TextArrays(511) + "; b = c;", true},
      {"strings file holding 511 arrays and () inside them", "a = " + TextArrays(512) + "; b = c;",
       true},
      {"strings file holding 512 arrays and (x) inside them",
       "a = " + TextArraysAround(512, "(x)") + "; b = c;", false},
      // Far deeper text must be refused without exhausting the stack.
      {"XML, 100000 arrays", XMLArrays(100000), false},
      {"XML, 100000 unclosed arrays", Repeat("<array>", 100000), false},
      {"XML, 100000 plist wrappers",
       Repeat("<plist>", 100000) + "<true/>" + Repeat("</plist>", 100000), true},
      {"plain text, 100000 arrays", TextArrays(100000), false},
      {"plain text, 100000 dictionaries", Repeat("{k=", 100000), false},
  };
  for (const DepthCase& c : cases) {
    // Shows the name alone and not the input, unlike CheckParseCases: the longest inputs here run
    // to more than a million characters.
    SCOPED_TRACE(c.name);
    // Calls the parser directly, as the value itself is of no interest and need not be rendered.
    EXPECT_EQ(ParsePropertyListText(c.input).has_value(), c.accepted);
  }
}

// Acceptance alone would not notice a reader that silently drops the innermost container. This
// test walks down the parsed value and counts its levels.
TEST(PropertyListNesting, DeepestAcceptedValueKeepsItsShape) {
  struct ShapeCase {
    const char* name;
    std::string input;
    int arrays;  // how many arrays the value nests, the empty innermost one included
  };
  // The last two rows expect 513: 512 arrays plus the empty one that the limit lets stand inside
  // the deepest.
  const std::vector<ShapeCase> cases = {
      {"XML, 512 arrays", XMLArrays(512), 512},
      {"XML, <array/> inside 512 arrays", XMLArraysAround(512, "<array/>"), 513},
      {"plain text, () inside 512 arrays", TextArrays(513), 513},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Value> v = ParsePropertyListText(c.input);
    // The optional is dereferenced below, so a refusal has to end the test here.
    ASSERT_TRUE(v.has_value());
    int depth = 0;
    // Points into the value owned by v, which must stay alive and unchanged during the walk.
    const Value* at = &*v;
    // AsArray gives null for any other kind of value, so an unexpected item ends the loop early
    // and shows up as a wrong depth.
    while (const Array* array = at->AsArray()) {
      // Counted before the test for emptiness, so that the empty innermost array is included. For
      // XMLArrays(512) the count reaches 512 in the pass that breaks out.
      ++depth;
      if (array->empty()) break;
      // Guards the call to front below, and makes sure that no array gained a second item.
      ASSERT_EQ(array->size(), 1u);
      at = &array->front();
    }
    EXPECT_EQ(depth, c.arrays);
  }
}

// ---------------------------------------------------------------------------------------------
// Binary property lists are not text

TEST(PropertyListBinary, GivesNoValue) {
  // {"a": "b"} in the binary form: header, three objects, offset table, trailer.
  const std::string binary =
      "bplist00\xD1\x01\x02\x51\x61\x51\x62\x08\x0B\x0D"
      "\0\0\0\0\0\0\x01\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x0F"s;
  // The byte D1 after the header announces a two-byte UTF-8 sequence, but 01 is no continuation
  // byte, so decoding fails there. The s suffix on the literal keeps the NUL bytes of the trailer
  // in the string.
  EXPECT_FALSE(DecodeUTF8Text(binary).has_value());
  // Even handed over as text, it is no property list.
  EXPECT_FALSE(ParsePropertyListText(binary).has_value());
}

// ---------------------------------------------------------------------------------------------
// UTF-8 decoding

struct DecodeCase {
  const char* name;
  std::string bytes;
  // std::nullopt means the bytes must be refused as a whole. An optional is needed because the
  // empty string is itself a valid result, for empty input.
  std::optional<std::string> text;
};

TEST(DecodeUTF8Text, Cases) {
  // The refused sequences lie right next to valid ones. C1 BF would spell U+007F, E0 9F BF U+07FF
  // and F0 8F BF BF U+FFFF, each the last character that a shorter sequence can hold; F4 90 80 80
  // would be U+110000, one past the end of Unicode. One bad byte anywhere refuses the whole text,
  // in contrast to JSONString, which replaces it.
  const std::vector<DecodeCase> cases = {
      {"ASCII", "abc", "abc"},
      {"empty", "", ""},
      {"NUL is valid UTF-8", "a\0b"s, "a\0b"s},
      {"leading BOM dropped", "\xEF\xBB\xBFx", "x"},
      {"only one BOM dropped", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"BOM elsewhere kept", "x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"U+D7FF below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"overlong NUL", "\xC0\x80", std::nullopt},
      {"overlong two-byte", "\xC1\xBF", std::nullopt},
      {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt},
      {"high surrogate", "\xED\xA0\x80", std::nullopt},
      {"low surrogate", "\xED\xBF\xBF", std::nullopt},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"F5 lead byte", "\xF5\x80\x80\x80", std::nullopt},
      {"FF byte", "a\xFF", std::nullopt},
      {"lone continuation byte", "\x80", std::nullopt},
      {"truncated two-byte", "a\xC3", std::nullopt},
      {"truncated three-byte", "\xE2\x82", std::nullopt},
      {"bad continuation", "\xE2\x28\xA1", std::nullopt},
      {"BOM then invalid", "\xEF\xBB\xBF\xC3", std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares two optionals: they are equal if both are empty or both hold the same bytes. A
    // decoder that returned "" in place of a failure would not pass.
    EXPECT_EQ(DecodeUTF8Text(c.bytes), c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Truth values

struct BoolCase {
  const char* name;
  // Built directly with the Make functions and not parsed, so a fault in the parser cannot affect
  // these rows.
  Value value;
  bool expected;
};

TEST(BoolValue, Cases) {
  // The largest unsigned value. Integers are made from a signed 64-bit pattern and a flag, so the
  // cast below stores this one as -1 with the flag true, while the row for -1 has the same bits
  // with the flag false.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The string rows trace one reading: white space, at most one sign, zeros, then the character
  // that decides. In " \t\n+0009" that character is 9, so the result is true; in "0x1" it is x and
  // in "0.5" the point, so both are false although the real number 0.5 is true. After a sign,
  // neither a second sign nor white space is skipped, which makes "+-1" and "- 1" false. Data,
  // containers, dates and UIDs are false even with contents.
  const std::vector<BoolCase> cases = {
      {"true", Value::MakeBoolean(true), true},
      {"false", Value::MakeBoolean(false), false},
      {"integer 0", Value::MakeInteger({0, false}), false},
      {"integer 5", Value::MakeInteger({5, false}), true},
      {"integer -1", Value::MakeInteger({-1, false}), true},
      {"integer 2^64-1", Value::MakeInteger({static_cast<std::int64_t>(max), true}), true},
      {"real 0", Value::MakeReal(0.0), false},
      {"real -0", Value::MakeReal(-0.0), false},
      {"real 0.5", Value::MakeReal(0.5), true},
      {"YES", Value::MakeString("YES"), true},
      {"yes", Value::MakeString("yes"), true},
      {"true string", Value::MakeString("true"), true},
      {"T", Value::MakeString("T"), true},
      {"NO", Value::MakeString("NO"), false},
      {"false string", Value::MakeString("false"), false},
      {"empty string", Value::MakeString(""), false},
      {"default value", Value(), false},
      {"1", Value::MakeString("1"), true},
      {"0", Value::MakeString("0"), false},
      {"9", Value::MakeString("9"), true},
      {"leading zeros then a digit", Value::MakeString("007"), true},
      {"only zeros", Value::MakeString("000"), false},
      {"white space, sign and zeros", Value::MakeString(" \t\n+0009"), true},
      {"minus one", Value::MakeString("-1"), true},
      {"white space then y", Value::MakeString("  y"), true},
      {"Unicode space then Y", Value::MakeString("\xC2\xA0Y"), true},
      {"two signs", Value::MakeString("+-1"), false},
      {"zero then x", Value::MakeString("0x1"), false},
      {"zero point five", Value::MakeString("0.5"), false},
      {"sign then white space", Value::MakeString("- 1"), false},
      {"word", Value::MakeString("abc"), false},
      {"data", Value::MakeData({1}), false},
      {"array", Value::MakeArray({Value::MakeBoolean(true)}), false},
      {"dictionary", Value::MakeDictionary({{"a", Value::MakeBoolean(true)}}), false},
      {"date", Value::MakeDate({2008, 1, 1, 0, 0, 0}), false},
      {"UID", Value::MakeUID({{1, false}}), false},
  };
  for (const BoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoolValue(c.value), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON rendering

struct JSONCase {
  const char* name;
  Value value;
  // The exact text, not passed through Canonical. Spacing, key order and number format are what is
  // being tested, so they must match byte for byte.
  std::string json;
};

TEST(ToJSON, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole reals keep ".0" so that they can be told from integers. Keys are sorted by their bytes:
  // B is 42, a is 61 and é starts with C3, whatever order they were given in. A default Value
  // renders as "", which is why the key row shows empty strings. Of the two control-like
  // characters in the escapes row, 01 is escaped and 7F passes as it is. The date row pads the
  // year to four digits.
  const std::vector<JSONCase> cases = {
      {"whole real keeps a point", Value::MakeReal(1.0), "1.0"},
      {"negative zero", Value::MakeReal(-0.0), "-0.0"},
      {"shortest round trip", Value::MakeReal(0.1), "0.1"},
      {"large exponent", Value::MakeReal(1e300), "1e+300"},
      {"NaN", Value::MakeReal(std::numeric_limits<double>::quiet_NaN()), R"({"$real":"nan"})"},
      {"infinity", Value::MakeReal(inf), R"({"$real":"inf"})"},
      {"negative infinity", Value::MakeReal(-inf), R"({"$real":"-inf"})"},
      {"largest unsigned",
       Value::MakeInteger({static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max()), true}),
       "18446744073709551615"},
      {"smallest signed", Value::MakeInteger({std::numeric_limits<std::int64_t>::min(), false}),
       "-9223372036854775808"},
      {"escapes", Value::MakeString("q\"b\\n\n\x01\x7F\xC3\xA9"s), "\"q\\\"b\\\\n\\n\\u0001\x7F\xC3\xA9\""},
      {"data in lowercase hex", Value::MakeData({0x00, 0xAB, 0xFF}), R"({"$data":"00abff"})"},
      {"date padded", Value::MakeDate({7, 3, 4, 5, 6, 7}), R"({"$date":"0007-03-04T05:06:07Z"})"},
      {"keys in byte order",
       Value::MakeDictionary({{"\xC3\xA9", Value()}, {"a", Value()}, {"B", Value()}}),
       "{\"B\":\"\",\"a\":\"\",\"\xC3\xA9\":\"\"}"},
      {"nested containers",
       Value::MakeArray({Value::MakeDictionary({}), Value::MakeArray({}), Value::MakeBoolean(false)}),
       "[{},[],false]"},
      {"UID", Value::MakeUID({{42, false}}), R"({"$uid":42})"},
  };
  for (const JSONCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJSON(c.value), c.json);
  }
}

// JSONString takes any bytes, whereas DecodeUTF8Text refuses invalid ones. It has no way to fail,
// so what cannot be decoded must be replaced for the output to remain valid JSON.
TEST(JSONString, AnyBytesGiveValidJSON) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"UTF-8 passes", "a\xC3\xA9\xF0\x9F\x93\x84", "\"a\xC3\xA9\xF0\x9F\x93\x84\""},
      {"lone continuation byte", "a\x80" "b", "\"a\\ufffdb\""},
      {"Latin-1 byte", "caf\xE9", "\"caf\\ufffd\""},
      {"cut sequence at the end", "x\xE2\x82", "\"x\\ufffd\\ufffd\""},
      {"overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"NUL and escape", std::string("a\0\x1b", 3), "\"a\\u0000\\u001b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSONString(c.bytes), c.json);
  }
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(Value, CopiesAreIndependentAndMovesLeaveAnEmptyString) {
  // A container inside a container, so that a copy which duplicated just the outer level would
  // still share the inner array.
  Value original = Value::MakeDictionary({{"k", Value::MakeArray({Value::MakeString("x")})}});
  Value copy = original;
  // Replaces the source after the copy was made. If the two shared storage, the checks on the copy
  // would see the change.
  original = Value::MakeInteger({1, false});
  ASSERT_NE(copy.Find("k"), nullptr);
  EXPECT_EQ(ToJSON(copy), R"({"k":["x"]})");

  // The moved-to value must have the full contents, and the source must remain a usable Value: an
  // empty string, the same state as a default Value.
  Value moved = std::move(copy);
  EXPECT_EQ(ToJSON(moved), R"({"k":["x"]})");
  EXPECT_EQ(copy.type(), Value::Type::kString);  // NOLINT(bugprone-use-after-move): checked on purpose
  // Checked before the next line dereferences it.
  ASSERT_NE(copy.AsString(), nullptr);
  EXPECT_EQ(*copy.AsString(), "");
}

// An accessor asked for the wrong kind answers with null and converts nothing, so callers can use
// it as a type test.
TEST(Value, AccessorsAnswerOnlyForTheirKind) {
  const Value dict = Value::MakeDictionary({{"a", Value::MakeBoolean(true)}});
  EXPECT_EQ(dict.AsArray(), nullptr);
  EXPECT_EQ(dict.AsString(), nullptr);
  // A missing key gives null, the same answer that Find gives on a value that is no dictionary.
  EXPECT_EQ(dict.Find("b"), nullptr);
  ASSERT_NE(dict.Find("a"), nullptr);
  // AsBoolean returns a pointer, so it has to be dereferenced. Testing the pointer itself would
  // succeed for a stored false as well.
  EXPECT_TRUE(*dict.Find("a")->AsBoolean());
  // The string equals the key being looked up, to show that Find does not search the contents of a
  // string.
  EXPECT_EQ(Value::MakeString("a").Find("a"), nullptr);
  // An integer is not offered as a real, even though 1 could be represented exactly.
  EXPECT_EQ(Value::MakeInteger({1, false}).AsReal(), nullptr);
}

}  // namespace
}  // namespace psl::plist
