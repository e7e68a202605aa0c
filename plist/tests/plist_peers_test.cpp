// Rows from the test suites of other property-list readers, read by this one. Each row is an
// input that a source's test gives (written here small, never a copied file) with the value that
// test expects. Where the host reads it otherwise, the row holds the host's reading and names
// what the source expects instead, so that a change towards the common reading shows up here as
// a failure of the host's rule, not as agreement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plist/plist.h"
#include "plist/tests/plist_json.h"

namespace psl::plist {
namespace {

using namespace std::string_literals;

using test::Canonical;
using test::Outcome;

// Where a row comes from. All members point to string literals, so the constants below are
// constexpr and many rows can refer to one of them without copying it.
struct Source {
  const char* repository;
  // Text for the failure message, not a path to open: some entries name two files or add a remark
  // in parentheses, and the test reads nothing from disk.
  const char* file;
  const char* licence;
};

// These rows hold integers on both sides of 2^63: 9223372036854775764 is 2^63 - 44 and
// 9223372036854775852 is 2^63 + 44. As doubles both would round to 2^63; the canonical JSON
// compares their digits as text, so a reader that went through floating point would fail here.
// They also fix that a leading zero does not mean octal (0123 is 123), and that a key element
// inside an array is read as a plain string.
constexpr Source kCPython = {"python/cpython", "Lib/test/test_plistlib.py", "PSF-2.0"};
// The data row shows that base64 groups may cross a line break. Its first line has ten characters,
// so after AAAA and vgAA the third group is made of the AA that ends it and the MA that starts the
// next line; that group gives the bytes 00 03 00. The integer row covers both ends of the expected
// range, from -2^63 (-9223372036854775808) to 2^64 - 1 (18446744073709551615).
constexpr Source kRustXML = {"ebarnard/rust-plist",
                             "src/stream/xml_reader.rs with tests/data/xml.plist", "MIT"};
// The escape rows fix how many digits are taken. \U123 has three and is expected as U+0123, the
// UTF-8 bytes C4 A3; \1 and \12 are octal 1 and 10, the latter a line feed. \UD83D\UDCA9 is a
// surrogate pair for one character, while \UD83D alone makes the whole text a reject. Unquoted
// non-ASCII words are rejected too, although a quoted one is accepted in the strings row near the
// end of the table.
constexpr Source kRustText = {"ebarnard/rust-plist", "src/stream/ascii_reader.rs", "MIT"};
// The data row expects bytes because characters outside the base64 alphabet are skipped and the
// entity is not resolved first. Of its text the letters a, m, p, h, e, l, o remain; amph decodes
// to 6a 6a 61, and the incomplete group elo adds nothing. Resolving the entity before decoding
// would leave only helo and give other bytes. A date of the same characters has no such reading
// and is rejected.
constexpr Source kGoXML = {"DHowett/go-plist", "xml_test.go (InvalidXMLPlists)", "BSD-2-Clause"};
constexpr Source kGoData = {"DHowett/go-plist", "common_data_for_test.go (decoded documents)",
                            "BSD-2-Clause"};
// A block comment left open reads as an empty dictionary, yet an input of no bytes at all, among
// the rows above these, is a reject. The two cases have to stay apart when the handling of empty
// text is changed.
constexpr Source kGoText = {"DHowett/go-plist", "invalid_text_test.go", "BSD-2-Clause"};
// These rows separate emptiness by element: an empty array, key or string is a value, while an
// empty data element rejects the document. They also separate a missing value from a second key: a
// lone key a is a reject, but key a followed by key b reads as a with the string b. A comment
// inside a string is a reject, whereas a CDATA section is kept as text, with the entities in it
// left unresolved.
constexpr Source kJS = {"TooTallNate/plist.js", "test/parse.test.ts", "MIT"};
// In the plain-text form an unquoted number stays a string, so a = 3 is expected as "3" with
// quotes, unlike an integer element in XML. An entry without an equals sign takes its key as its
// value: { a ; } gives a the string a.
constexpr Source kJSText = {"TooTallNate/plist.js", "test/parse-openstep.test.ts", "MIT"};
// libplist's tests read a file in test/data and either must fail or must read back as the same
// value after a round trip; the value is then the file's plain reading.
constexpr Source kLibplist = {"libimobiledevice/libplist", "test/*.test with test/data",
                              "LGPL-2.1-or-later"};

// An aggregate, so each row is a brace list in the order of these members and may leave out the
// last. Inserting or reordering a member would silently shift the strings of the rows, as several
// neighbours accept the same literals.
struct PeerRow {
  // A reference, so it must bind to one of the constants above, which last for the whole run, and
  // not to a temporary. It also makes a row copyable but not assignable, which rules out sorting
  // the table in place.
  const Source& source;
  // Several rows may share one source test: test_invaliddict has four here, and the words after
  // the colon tell them apart in a failure message.
  const char* test;      // the source's test, as it names it
  // A std::string because an input may hold a NUL byte. The row "bplist00\0"s has nine bytes
  // thanks to the s suffix; without it the text would end at the NUL and become bplist00, which
  // another row expects to read as an ordinary string.
  std::string input;     // the bytes of a file
  // Canonicalised before the comparison, so key order and the choice of escapes are free. The
  // spelling of a number is not: the real 3 must be written 3.0 here.
  const char* expected;  // JSON, or nullptr when the text gives no value
  // Empty when the source expects the same; else what it expects instead of the host's reading.
  const char* source_expects = "";
};

// The document that plist.js's parseFixture() wraps around a test's element.
std::string PlistJSFixture(std::string_view body) {
  // The body is inserted as it stands, inside the plist element, so it brings its own element and
  // any escaping. Text after that element, such as the line break that ends the data row's body,
  // lands before the closing plist tag and is part of what is tested.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">" +
         std::string(body) + "</plist>";
}

// The preamble of go-plist's XML documents.
std::string GoXML(std::string_view plist) {
  // Unlike PlistJSFixture this adds no plist element: the argument must contain it, or the
  // document is tested without one. The adjacent literals join at compile time, and the conversion
  // to std::string is there because a literal and a string_view cannot be added.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
         std::string(plist);
}

// Returns the whole table, grouped by source. A new row needs its source constant, the bytes, and
// the value that this reader gives; if the source's own test wants something else, that goes into
// the fifth field, never into expected. A change in the reader that brings it closer to another
// library will therefore fail here until the row is changed on purpose.
const std::vector<PeerRow>& PeerRows() {
  // Built on the first call and kept until the program ends. Some literals are split on purpose: a
  // hex escape takes every hex digit that follows, so in "\xC3\x85" "benraa" the break keeps the b
  // and e of the word out of the escape. The \? escapes keep a run of question marks from forming
  // a trigraph. Raw literals hold backslashes as the reader sees them, while ordinary ones need
  // each doubled.
  static const std::vector<PeerRow> rows = {
      // ---- cpython: TESTDATA was written by Foundation itself.
      {kCPython, "TESTDATA: anEmptyDict, anEmptyList",
       "<plist version=\"1.0\">\n<dict>\n\t<key>anEmptyDict</key>\n\t<dict/>\n"
       "\t<key>anEmptyList</key>\n\t<array/>\n\t<key>anInt</key>\n\t<integer>728</integer>\n"
       "</dict>\n</plist>\n",
       R"({"anEmptyDict":{},"anEmptyList":[],"anInt":728})"},
      {kCPython, "TESTDATA: aBigInt, aBigInt2 (above 2^63), aNegativeBigInt",
       "<dict>\n\t<key>aBigInt</key>\n\t<integer>9223372036854775764</integer>\n"
       "\t<key>aBigInt2</key>\n\t<integer>9223372036854775852</integer>\n"
       "\t<key>aNegativeBigInt</key>\n\t<integer>-80000000000</integer>\n</dict>",
       R"({"aBigInt":9223372036854775764,"aBigInt2":9223372036854775852,"aNegativeBigInt":-80000000000})"},
      {kCPython, "TESTDATA: aDict's strings",
       "<dict>\n\t\t<key>anotherString</key>\n\t\t<string>&lt;hello &amp; 'hi' there!&gt;</string>\n"
       "\t\t<key>aUnicodeValue</key>\n\t\t<string>M\xC3\xA4ssig, Ma\xC3\x9F</string>\n\t</dict>",
       "{\"anotherString\":\"<hello & 'hi' there!>\",\"aUnicodeValue\":\"M\xC3\xA4ssig, Ma\xC3\x9F\"}"},
      {kCPython, "TESTDATA: a unicode key, aDate, aFloat",
       "<dict><key>\xC3\x85" "benraa</key><string>That was a unicode key.</string>"
       "<key>aDate</key><date>2004-10-26T10:33:33Z</date><key>aFloat</key><real>0.5</real></dict>",
       "{\"\xC3\x85" "benraa\":\"That was a unicode key.\","
       R"("aDate":{"$date":"2004-10-26T10:33:33Z"},"aFloat":0.5})"},
      {kCPython, "test_invalidarray: a key inside an array",
       "<plist><array><key>key inside an array</key></array></plist>", R"(["key inside an array"])",
       "ValueError"},
      {kCPython, "test_invalidarray: a key and a real inside an array",
       "<plist><array><key>key inside an array2</key><real>3</real></array></plist>",
       R"(["key inside an array2",3.0])", "ValueError"},
      {kCPython, "test_invaliddict: an element inside a key",
       "<plist><dict><key><true/>k</key><string>compound key</string></dict></plist>", nullptr},
      {kCPython, "test_invaliddict: a key without a value",
       "<plist><dict><key>single key</key></dict></plist>", nullptr},
      {kCPython, "test_invaliddict: a value without a key, in an array",
       "<plist><array><dict><string>missing key</string></dict></array></plist>", nullptr},
      {kCPython, "test_invaliddict: a real where a key belongs",
       "<plist><dict><key>k1</key><string>v1</string><real>5.3</real>"
       "<key>k1</key><key>k2</key><string>double key</string></dict></plist>",
       nullptr},
      {kCPython, "test_integer_notations: 0xa", "<plist><integer>0xa</integer></plist>", "10"},
      {kCPython, "test_integer_notations: 0123 is decimal", "<plist><integer>0123</integer></plist>",
       "123"},
      {kCPython, "test_load_invalid_file", "these are not plist file contents", nullptr},

      // ---- rust-plist
      {kRustXML, "streaming_parser: Lines keep their trailing spaces",
       "<array>\n\t\t<string>It is a tale told by an idiot,     </string>\n"
       "\t\t<string>Full of sound and fury, signifying nothing.</string>\n\t</array>",
       R"(["It is a tale told by an idiot,     ","Full of sound and fury, signifying nothing."])"},
      {kRustXML, "streaming_parser: Data, its quartets running across lines",
       "<data>\n\t\tAAAAvgAAAA\n\t\tMAAAAeAAAA\n\t</data>", R"({"$data":"000000be000000030000001e000000"})"},
      {kRustXML, "streaming_parser: BiggestNumber, SmallestNumber, HexademicalNumber",
       "<dict>\n\t<key>BiggestNumber</key>\n\t<integer>18446744073709551615</integer>\n"
       "\t<key>SmallestNumber</key>\n\t<integer>-9223372036854775808</integer>\n"
       "\t<key>HexademicalNumber</key>\n\t<integer>0xDEADBEEF</integer>\n</dict>",
       R"({"BiggestNumber":18446744073709551615,"SmallestNumber":-9223372036854775808,"HexademicalNumber":3735928559})"},
      {kRustXML, "streaming_parser: the other entries",
       "<dict>\n\t<key>Death</key>\n\t<integer>1564</integer>\n\t<key>Height</key>\n"
       "\t<real>1.6</real>\n\t<key>Birthdate</key>\n\t<date>1981-05-16T11:32:06Z</date>\n"
       "\t<key>Blank</key>\n\t<string></string>\n\t<key>IsTrue</key>\n\t<true/>\n"
       "\t<key>IsNotFalse</key>\n\t<false/>\n\t<key>Pets</key>\n"
       "\t<string>A cat &amp; a dog.</string>\n</dict>",
       R"({"Death":1564,"Height":1.6,"Birthdate":{"$date":"1981-05-16T11:32:06Z"},"Blank":"",)"
       R"("IsTrue":true,"IsNotFalse":false,"Pets":"A cat & a dog."})"},
      {kRustXML, "bad_data (tests/data/xml_error.plist): cut off inside an end tag",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
       "\t<key>Height</key>\n\t<real>1.6</real>\n\t<key>Data</ke\n\tBADNESS",
       nullptr},
      {kRustXML, "entity_error (tests/data/xml_entity_error.plist): references between elements",
       "<plist version=\"1.0\">\n&#32;&amp;\n</plist>\n", nullptr},
      {kRustText, "streaming_sample (tests/data/ascii-sample.plist): comments",
       "{\n   KeyName1 = /* embedded comment */ Value1;\n"
       "   // This should be ignored. Ignored = \"Not in here\"\n"
       "   Key4 = 0.10;  // Line Comment\n"
       "   KeyFive = { Dictionary2Key1 = \"Something\"; };\n}\n",
       R"({"KeyName1":"Value1","Key4":"0.10","KeyFive":{"Dictionary2Key1":"Something"}})"},
      {kRustText, "utf8_strings: non-ASCII unquoted strings",
       "{ names = (L\xC3\xA9" "a, Fran\xC3\xA7ois); }", nullptr,
       R"({"names":["Léa","François"]})"},
      {kRustText, "invalid_utf16_escapes: \\U with three digits", R"({ key1 = "\U123"; })",
       "{\"key1\":\"\xC4\xA3\"}", "an error"},
      {kRustText, "invalid_utf16_escapes: a lone surrogate", R"({ key2 = "\UD83D"; })", nullptr},
      {kRustText, "invalid_octal_escapes: one and two octal digits",
       R"({ key1 = "\1"; key2 = "\12"; })", R"({"key1":"\u0001","key2":"\n"})", "an error"},
      {kRustText, "escaped_sequences_in_strings: key1 to key7",
       R"({ key1 = "va\"lue"; key2 = 'va"lue'; key3 = "va\a\b\f\n\r\t\v\"\nlue"; )"
       R"(key4 = "a\012b"; key5 = "\\UD83D\\UDCA9"; key6 = "\UD83D\UDCA9"; key7 = "\U0080"; })",
       R"({"key1":"va\"lue","key2":"va\"lue","key3":"va\u0007\b\f\n\r\t\u000b\"\nlue",)"
       R"("key4":"a\nb","key5":"\\UD83D\\UDCA9","key6":"💩","key7":"\u0080"})"},
      {kRustText, "escaped_sequences_in_strings: key8, octal 377 (no NeXTSTEP character)",
       R"({ key8 = "\200\377"; })", nullptr, R"({"key8":"\u00a0\ufffd"})"},
      {kRustText, "integers_and_strings: commas between entries, no final ';'",
       "{ name = James, age = 42 }", nullptr, R"({"name":"James","age":42})"},
      {kRustText, "multiple_unquoted_strings", "not a plist", nullptr,
       R"(the strings "not", "a", "plist" (its TODO: an error after the first))"},

      // ---- go-plist
      {kGoXML, "hex prefix without digits", "<plist version=\"1.0\"><integer>0x</integer></plist>",
       nullptr},
      {kGoXML, "unknown element", "<plist><doct><key>helo</key><string></string></doct></plist>",
       nullptr},
      {kGoXML, "data of punctuation and letters", "<plist><data>*@&amp;%#helo</data></plist>",
       R"({"$data":"6a6a61"})", "an error"},
      {kGoXML, "date of punctuation and letters", "<plist><date>*@&amp;%#helo</date></plist>",
       nullptr},
      {kGoXML, "bplist00 handed to the XML reader", "bplist00", R"("bplist00")",
       "an error (a lone word is a plain-text string)"},
      {kGoData, "Hexadecimal Integers",
       GoXML("<plist version=\"1.0\"><array><integer>0x68</integer><integer>0X65</integer>"
             "<integer>0x78</integer><integer>0X69</integer><integer>0x6e</integer>"
             "<integer>0X74</integer><integer>-0x2a</integer></array></plist>"),
       "[104,101,120,105,110,116,-42]"},
      {kGoData, "Octal Integers (treated as Decimal)",
       GoXML("<plist version=\"1.0\"><array><integer>0111</integer><integer>099</integer>"
             "<integer>0116</integer><integer>0105</integer><integer>0110</integer>"
             "<integer>0116</integer><integer>-042</integer></array></plist>"),
       "[111,99,116,105,110,116,-42]"},
      {kGoData, "String containing apostrophe",
       GoXML("<plist version=\"1.0\"><string>&#39;</string></plist>"), R"("'")"},
      {kGoData, "CF Keyed Archiver UIDs (interface{}), those within 32 bits",
       GoXML("<plist version=\"1.0\"><array><dict><key>CF$UID</key><integer>255</integer></dict>"
             "<dict><key>CF$UID</key><integer>65535</integer></dict>"
             "<dict><key>CF$UID</key><integer>16777215</integer></dict>"
             "<dict><key>CF$UID</key><integer>4294967295</integer></dict></array></plist>"),
       R"([{"$uid":255},{"$uid":65535},{"$uid":16777215},{"$uid":4294967295}])"},
      {kGoData, "UTF-8 string, plain-text form", R"(("Hello, ASCII","Hello, \U4e16\U754c",))",
       R"(["Hello, ASCII","Hello, 世界"])"},
      {kGoData, "Funny Characters: octal 310 is NeXTSTEP's diaeresis",
       "{\"\\a\"=\"\\b\";\"\t\r\"=\"\n\";\"\\v\"=\"\\f\";\"\\\\\"=\"\\\"\";\"\\310\"=wat;"
       "\"\\U0100\"=hundred;}",
       "{\"\\u0007\":\"\\b\",\"\\t\\r\":\"\\n\",\"\\u000b\":\"\\f\",\"\\\\\":\"\\\"\","
       "\"\xC2\xA8\":\"wat\",\"\xC4\x80\":\"hundred\"}",
       R"("\310" as "È" (U+00C8))"},
      {kGoData, "Escapes: those of the host",
       R"({ W="\w"; A="\a"; B="\b"; V="\v"; F="\f"; T="\t"; R="\r"; N="\n"; Unicode2="\U00AD"; )"
       R"(Octal1="\033"; })",
       R"({"W":"w","A":"\u0007","B":"\b","V":"\u000b","F":"\f","T":"\t","R":"\r","N":"\n",)"
       R"("Unicode2":"\u00ad","Octal1":"\u001b"})"},
      {kGoData, "Escapes: \\x and lowercase \\u", R"({ Hex1="\xAB"; Unicode1="\u00AC"; })",
       R"({"Hex1":"xAB","Unicode1":"u00AC"})", R"({"Hex1":"«","Unicode1":"¬"})"},
      {kGoData, "Various Truncated Escapes", R"("\x1\u02\U003\4\0057")",
       R"("x1u02\u0003\u0004\u00057")", R"("\u0001\u0002\u0003\u0004\u00057")"},
      {kGoData, "Empty Strings in Arrays", R"((A,,,"",))", nullptr, R"(["A"])"},
      {kGoData, "Legacy Strings File Format (No Dictionary)",
       "\"Key\" = \"Value\";\n\t\t\t\"Key2\" = \"Value2\";", R"({"Key":"Value","Key2":"Value2"})"},
      {kGoData, "Strings File Shortcut Format (No Values)", "\"Key\";\n\t\t\t\"Key2\";",
       R"({"Key":"Key","Key2":"Key2"})"},
      {kGoData, "UTF-8 with BOM", "\xEF\xBB\xBFHello", R"("Hello")"},
      {kGoData, "Empty Text Document", "", nullptr, "{}"},
      // go-plist reads the unquoted 1, 2 and 3 into int fields; the text holds strings.
      {kGoData, "Comments: A, B, C and S",
       "{\n\t\t\t\tA=1 /* A is 1 because it is the first letter */;\n"
       "\t\t\t\tB=2; // B is 2 because comment-to-end-of-line.\n\t\t\t\tC=3;\n"
       "\t\t\t\tS = /not/a/comment/;\n\t\t\t}",
       R"({"A":"1","B":"2","C":"3","S":"/not/a/comment/"})"},
      {kGoData, "Comments: S2, '*' in an unquoted string", "{ S2 = /not*a/*comm*en/t; }", nullptr,
       R"({"S2":"/not*a/*comm*en/t"})"},
      {kGoText, "Unclosed nested array", "{0=(/", nullptr},
      {kGoText, "Missing Equals in Dictionary", R"({"A"A;})", nullptr},
      {kGoText, "Bad Extended Character", "{\xC2\xAC=A;}", nullptr},
      {kGoText, "Garbage after end of non-string", "<ab> cde", nullptr},
      {kGoText, "Truncated block comment", "/* hello", "{}",
       "an error (an open block comment runs to the end; comments only are an empty dictionary)"},

      // ---- plist.js
      {kJS, "should parse a <null> node into a null value", PlistJSFixture("<null/>"), nullptr,
       "null"},
      {kJS, "should parse a string with comments",
       PlistJSFixture("<string>a<!-- comment --> string</string>"), nullptr, R"("a string")"},
      {kJS, "should parse an empty data tag into an empty Uint8Array", PlistJSFixture("<data/>"),
       nullptr, "empty data"},
      {kJS, "should parse a <data> node with newlines into a Uint8Array",
       PlistJSFixture("<data>4pyTIMOgIGxhIG\n1v\nZG\nU=</data>\n"),
       R"({"$data":"e29c9320c3a0206c61206d6f6465"})"},
      {kJS, "should parse an empty array", PlistJSFixture("<array/>"), "[]"},
      {kJS, "should throw if two keys follow each other",
       PlistJSFixture("<dict><key>a</key><key>b</key></dict>"), R"({"a":"b"})", "an error"},
      {kJS, "should parse to empty string if value is missing",
       PlistJSFixture("<dict><key>a</key></dict>"), nullptr, R"({"a":""})"},
      {kJS, "should parse empty <key /> and <string /> tags mixed with real entries (#66)",
       PlistJSFixture("<dict><key /><string /><key>foo</key><string>bar</string></dict>"),
       R"({"":"","foo":"bar"})"},
      // Its other case, a key "__proto__" that must fail, is a guard of JavaScript objects; the
      // host reads that key like any other.
      {kJS, "keys with backslashes aren't literally \"__proto__\"",
       PlistJSFixture(R"(<dict><key>_\_proto_\_</key><dict><key>length</key><string>polluted</string></dict></dict>)"),
       R"({"_\\_proto_\\_":{"length":"polluted"}})"},
      {kJS, "should parse an example \"Xcode-Info.plist\" file: its empty and short arrays",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
       "\t<key>CFBundleIconFiles</key>\n\t<array/>\n\t<key>LSRequiresIPhoneOS</key>\n\t<true/>\n"
       "\t<key>UIRequiredDeviceCapabilities</key>\n\t<array>\n\t\t<string>armv7</string>\n"
       "\t</array>\n\t<key>CFBundleSignature</key>\n\t<string>\?\?\?\?</string>\n</dict>\n</plist>\n",
       R"({"CFBundleIconFiles":[],"LSRequiresIPhoneOS":true,"UIRequiredDeviceCapabilities":["armv7"],)"
       R"("CFBundleSignature":"????"})"},
      {kJS, "should parse a plist file with CDATA content: text around the section is kept",
       "<dict><key>Key</key>\n      <string>\n        <![CDATA[\n        #import &lt;Cocoa/Cocoa.h&gt;\n"
       "]]>\n</string></dict>",
       R"({"Key":"\n        \n        #import &lt;Cocoa/Cocoa.h&gt;\n\n"})"},
      {kJS, "should parse a plist file with XML comments",
       "<plist version=\"1.0\">\n  <dict>\n    <key>CFBundleName</key>\n    <string>Emacs</string>\n\n"
       "    <!-- This should be the emacs version number. -->\n\n"
       "    <key>CFBundleShortVersionString</key>\n    <string>24.3</string>\n  </dict>\n</plist>\n",
       R"({"CFBundleName":"Emacs","CFBundleShortVersionString":"24.3"})"},
      {kJS, "should fail parsing invalid xml plist",
       "<plist version=\"1.0\">\n<dict>\n  <strong>Testing</strong>\n</dict>\n</plist>\n", nullptr},
      {kJS, "should parse binary plist string via parseBinary()", "bplist00\0"s, nullptr},
      {kJSText, "root dict", "{ a = 3; b = 4; }", R"({"a":"3","b":"4"})"},
      {kJSText, "data (hex)", "<a3 1f>", R"({"$data":"a31f"})"},
      {kJSText, "nested dict in array", R"(( a, {inner = "ggg";}, b ))",
       R"(["a",{"inner":"ggg"},"b"])"},
      {kJSText, "missing = in dict", "{ a ; }", R"({"a":"a"})", "an error (Expected '=')"},

      // ---- libplist
      {kLibplist, "amp.test: an entity without ';' in a key",
       "<plist version=\"1.0\">\n<dict>\n    <key>test&amp</key>\n    <string>value</string>\n"
       "</dict>\n</plist>\n",
       nullptr},
      {kLibplist, "invalid_tag.test: '<!' inside a key",
       "<plist version=\"1.0\">\n<dict>\n    <key>test<!test></key>\n    <string>value</string>\n"
       "</dict>\n</plist>\n",
       nullptr},
      {kLibplist, "empty_keys.test: a key holding only a comment",
       "<plist version=\"1.0\">\n<dict>\n    <key><!-- comment --></key>\n"
       "    <string>empty key with comment</string>\n</dict>\n</plist>\n",
       nullptr, R"({"":"empty key with comment"})"},
      {kLibplist, "cdata.test",
       R"x(<plist version="1.0">
<dict>
    <key><![CDATA[cdata&key]]></key>
    <string>string with cdata content: <![CDATA[ !"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~]]> !!!</string>
</dict>
</plist>
)x",
       R"x({"cdata&key":"string with cdata content:  !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~ !!!"})x"},
      {kLibplist, "entities.test: references of one to four UTF-8 bytes, some of its entries",
       "<dict>\n        <key>copyright</key>\n        <string>&#169;</string>\n"
       "        <key>multiple entitites</key>\n        <string>&#x2F20;&#x2F21;&#x2F22;</string>\n"
       "        <key>one byte entity with text before &amp; after</key>\n"
       "        <string>a&#64;z</string>\n"
       "        <key>two-byte utf-8 with text before</key>\n        <string>ab&#xD6;</string>\n"
       "        <key>three byte utf-8 with text after</key>\n        <string>&#65505;xyz</string>\n"
       "        <key>four byte utf-8 with text before &amp; after</key>\n"
       "        <string>abcd&#x1D565;wxyz</string>\n    </dict>",
       R"({"copyright":"©","multiple entitites":"⼠⼡⼢","one byte entity with text before & after":"a@z",)"
       R"("two-byte utf-8 with text before":"abÖ","three byte utf-8 with text after":"￡xyz",)"
       R"("four byte utf-8 with text before & after":"abcd𝕥wxyz"})"},
      {kLibplist, "hex.test",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
       "<integer>0x73709551615</integer>\n</plist>\n",
       "7932961166869"},
      {kLibplist, "dates.test (7.plist)",
       "<dict>\n\t<key>Time3</key>\n\t<date>1869-01-03T08:16:32Z</date>\n\t<key>Time4</key>\n"
       "\t<date>2199-08-20T01:10:11Z</date>\n</dict>",
       R"({"Time3":{"$date":"1869-01-03T08:16:32Z"},"Time4":{"$date":"2199-08-20T01:10:11Z"}})"},
      {kLibplist, "ostep-comments.test (o3.ostep)",
       "(\n\t{\n\t\tAFirstKey = \"A First Value\";\n\t\t// this is the last entry\n\t},\n"
       "\t/*{\n\t\tBFirstKey = \"B First Value\";\n\t},*/\n\t{\n"
       "\t\tCFirstKey = \"C First Value\"; // \"C First Unused Value\";\n"
       "\t\tCSecondKey = /* \"C Second Value\";*/ \"C Second Corrected Value\";\n\t}\n)\n",
       R"([{"AFirstKey":"A First Value"},{"CFirstKey":"C First Value","CSecondKey":"C Second Corrected Value"}])"},
      {kLibplist, "ostep-strings.test (test.strings)",
       "STRINGS_ENTRY = \"Whatever\";\nFOO = \"BAR\";\nBAR = Foo;\nENTRY1 = \"日本語\";\n",
       R"({"STRINGS_ENTRY":"Whatever","FOO":"BAR","BAR":"Foo","ENTRY1":"日本語"})"},
      {kLibplist, "ostep2.test (o2.ostep): a number in the plain-text form",
       R"({ "Keys & \"entities\"" = "hello world & others <nodes> are fun!?'"; )"
       R"("Some Int" = 32434543632; "Some String with Unicode entity" = "Yeah check this: \U1234 !!!"; })",
       R"({"Keys & \"entities\"":"hello world & others <nodes> are fun!?'","Some Int":"32434543632",)"
       R"("Some String with Unicode entity":"Yeah check this: ሴ !!!"})",
       R"("Some Int" as the integer 32434543632)"},
  };
  // Handing out a reference is sound because the table is static; callers read the rows in place.
  return rows;
}

// Takes each row down the path of a real file: bytes are decoded to text, the text is parsed, and
// the value becomes canonical JSON that is compared with the row's. Only expected decides the
// verdict; what the source wants is merely reported.
TEST(PropertyListPeers, TheirRowsReadAsTheHostReadsThem) {
  for (const PeerRow& row : PeerRows()) {
    // Needs a non-null pointer; rows that leave the field out get the empty string, which means
    // that both readers agree.
    const bool differs = row.source_expects[0] != '\0';
    // The trace lasts until the end of this pass of the loop, so a failure below names its own row
    // and no other. It also shows a known difference from the source, which tells a maintainer at
    // once whether a new result is a move towards the source's reading.
    SCOPED_TRACE(std::string(row.source.repository) + " " + row.source.file + " (" +
                 row.source.licence + "): " + row.test +
                 (differs ? std::string("; the source expects ") + row.source_expects : ""));
    // The bytes of a file: decoded (a leading byte-order mark dropped) before they are read.
    const std::optional<std::string> text = DecodeUTF8Text(row.input);
    // Bytes that cannot be decoded and text that gives no value end in the same REJECT, so a null
    // expected covers both and does not tell at which step the input was refused. The row that
    // starts with EF BB BF expects just Hello, which depends on the decoding step having dropped
    // the mark.
    const std::string outcome = text ? Outcome(*text) : "REJECT";
    // EXPECT rather than ASSERT, so one failing row does not hide those after it. Both sides go
    // through Canonical, and a null expected turns into the same word that Outcome uses for a
    // reject.
    EXPECT_EQ(outcome, row.expected ? Canonical(row.expected) : "REJECT") << "input: " << row.input;
  }
}

}  // namespace
}  // namespace psl::plist
