/*
 * Checks the print body decoder and the base64 decoders against tables of inputs, with OpenSSL's
 * EVP encoder and decoder as the reference for long texts. Each JSON row is decoded once and
 * compared either field by field or by its exact failure text. Each base64 text goes through
 * decodeBase64 first and then through decodeBase64To over its own buffer, so both entry points
 * must agree. Both decodePrintRequest and the in-place base64 call rewrite their input, so the
 * loops decode a fresh copy or leave the destructive call for last. The tests share no state; each
 * builds its own bytes and encoded text.
 */
#include "printagent/app/print_request.h"

#include "printagent/app/base64.h"
#include "printagent/app/base64_blocks.h"
#include "printagent/base/strings.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <optional>
#include <string>

namespace printagent::app {
namespace {

// What a decoded printRequest should hold, with its own copy of the data text.
struct Fields {
  // The defaults match those of printRequest, empty texts and zeros, so a default Fields describes
  // a request in which no key set anything.
  std::string ConnType;
  std::string Address;
  std::int64_t Port = 0;
  std::string PrinterName;
  std::string DataBase64;
  std::int64_t PaperWidth = 0;
  std::string ShopName;
};

// One row of the table: a body with either the fields it must give or the fault it must name. Rows
// that decode leave detail empty, and rows that fail pass {} for want.
struct JsonCase {
  const char* name;
  // A std::string because some rows are assembled at run time, such as the one with 10000 nested
  // brackets.
  std::string body;
  bool ok;
  Fields want;         // compared only when ok
  std::string detail;  // why not, for the developer: data.detail of "invalid json"
};

// Builds the expected fields in order of how often rows set them, not in struct order: the printer
// name comes last. A row for a USB printer "X" therefore has to spell out paper 0 and an empty
// shop before it.
Fields req(std::string conn, std::string addr, std::int64_t port, std::string data = "",
                 std::int64_t paper = 0, std::string shop = "", std::string printer = "") {
  Fields r;
  r.ConnType = std::move(conn);
  r.Address = std::move(addr);
  r.Port = port;
  r.PrinterName = std::move(printer);
  r.DataBase64 = std::move(data);
  r.PaperWidth = paper;
  r.ShopName = std::move(shop);
  return r;
}

// 57 bytes per 76 characters, as mail-style encoders wrap base64.
std::string wrapAt76(const std::string& text, const char* lineBreak) {
  std::string out;
  // The break goes in front of every piece but the first, so the text never ends in one: 76
  // characters stay a single line, 77 give one break, and an empty text stays empty.
  for (std::size_t i = 0; i < text.size(); i += 76) {
    if (i > 0) out += lineBreak;
    // substr clamps the last piece: 400 characters give five lines of 76 and a last one of 20.
    out += text.substr(i, 76);
  }
  return out;
}

// A base64 text as a JSON string from PHP: "/" escaped as "\/", and a line
// break escaped as "\n" every 76 columns.
std::string phpEscaped(const std::string& base64) {
  std::string out;
  // Wrapping comes before escaping, so the 76 columns count base64 characters; a line holding "/"
  // is longer in the JSON body. Each escape takes two bytes there and decodes to one, so the
  // decoder can unescape such a text within its own place.
  for (const char c : wrapAt76(base64, "\n")) {
    if (c == '/') out += "\\/";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

TEST(DecodePrintRequest, FollowsTheLenientButTypedRules) {
  std::string job;
  // Since 7 is odd, the products run through all 256 byte values before repeating. The text is
  // also sure to hold a "/" for phpEscaped: i = 36 starts a group of three with 252 (0xFC), whose
  // upper six bits are 63, the last letter of the alphabet.
  for (int i = 0; i < 300; ++i) job.push_back(static_cast<char>(i * 7));
  // Four characters for every started group of three bytes: 300 bytes give 400 characters, and one
  // byte would give 4. EVP_EncodeBlock also writes a NUL after them, which lands on the string's
  // own terminator.
  std::string jobBase64(4 * ((job.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(jobBase64.data()),
                  reinterpret_cast<const unsigned char*>(job.data()), static_cast<int>(job.size()));

  // Offsets in the details count from 0 in the body as sent: in {"port":1,} the value is at 8, the
  // comma at 9 and the offending brace at 10. A type failure names the field by its documented key
  // and has no offset, even when the body spelled the key in capitals.
  const JsonCase cases[] = {
      {"all fields", R"({"conn_type":"lan","address":"10.0.0.9","port":9101,"printer_name":"P","data_base64":"QQ==","paper_width":58,"shop_name":"S"})",
       true, req("lan", "10.0.0.9", 9101, "QQ==", 58, "S", "P")},
      {"empty object", "{}", true, req("", "", 0)},
      {"keys in capitals", R"({"CONN_TYPE":"usb","DATA_BASE64":"QQ==","Printer_Name":"X"})", true,
       req("usb", "", 0, "QQ==", 0, "", "X")},
      {"unicode letters folding onto ascii", "{\"\xC5\xBFhop_name\":\"long s\",\"pr\xC4\xB1nter_name\":\"dotless\"}", true,
       req("", "", 0, "", 0, "long s", "dotless")},
      {"unknown keys of any type", R"({"job":12,"meta":{"port":"x","a":[1,{"b":null}]},"tags":["a"],"flag":true,"f":1.5,"address":"h"})",
       true, req("", "h", 0)},
      {"last occurrence wins across spellings", R"({"address":"a","ADDRESS":"b","Address":"c","port":1,"PORT":2})", true,
       req("", "c", 2)},
      {"null keeps the earlier value", R"({"address":"a","address":null,"port":7,"port":null})", true, req("", "a", 7)},
      {"null alone leaves the field empty", R"({"address":null,"port":null})", true, req("", "", 0)},
      {"top-level null", "null", true, req("", "", 0)},
      {"whitespace around", " \r\n\t{\"port\":3} \n", true, req("", "", 3)},
      {"trailing garbage after the object", R"({"port":4} not json at all {)", true, req("", "", 4)},
      {"second object ignored", R"({"port":4}{"port":5})", true, req("", "", 4)},
      {"negative port kept", R"({"port":-5})", true, req("", "", -5)},
      {"int64 extremes", R"({"port":9223372036854775807,"paper_width":-9223372036854775808})", true,
       req("", "", INT64_MAX, "", INT64_MIN)},
      {"integer overflow under unknown key", R"({"n":99999999999999999999999,"port":1})", true, req("", "", 1)},
      {"escaped strings", R"({"shop_name":"caf\u00e9 \"A\" \\ \/ \b\f\n\r\t"})", true,
       req("", "", 0, "", 0, "caf\xC3\xA9 \"A\" \\ / \b\f\n\r\t")},
      {"escaped key", R"({"\u0070ort":5})", true, req("", "", 5)},
      {"surrogate pair", R"({"shop_name":"\ud83d\ude00"})", true, req("", "", 0, "", 0, "\xF0\x9F\x98\x80")},
      {"high surrogate cut off", R"({"address":"127.0.0.1","data_base64":"AQID","order_note":"Table 4 \ud83d","shop_name":"Table 4 \ud83d"})",
       true, req("", "127.0.0.1", 0, "AQID", 0, "Table 4 \xEF\xBF\xBD")},
      {"low surrogate alone, high before a letter", R"({"shop_name":"\ude00x\ud83d\u0041"})", true,
       req("", "", 0, "", 0, "\xEF\xBF\xBDx\xEF\xBF\xBD" "A")},
      {"invalid UTF-8 bytes", "{\"shop_name\":\"caf\xE9 \xFF\",\"x\":\"\xC0\"}", true,
       req("", "", 0, "", 0, "caf\xEF\xBF\xBD \xEF\xBF\xBD")},
      {"invalid UTF-8 in data_base64 after escapes", "{\"data_base64\":\"\\/\xFF\xFF\xFF\"}", true,
       req("", "", 0, "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"data_base64 split at 76 columns, PHP escapes", R"({"data_base64":")" + phpEscaped(jobBase64) + R"("})", true,
       req("", "", 0, wrapAt76(jobBase64, "\n"))},
      {"deeply nested unknown value", R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + R"(,"port":1})",
       true, req("", "", 1)},
      {"huge float under an unknown key", R"({"x":1e-999,"port":1})", true, req("", "", 1)},

      {"empty body", "", false, {}, "empty body"},
      {"only whitespace", "  \n", false, {}, "empty body"},
      {"plain text", "print this please", false, {}, "invalid character 'p' at 0, expected an object"},
      {"top-level string", R"("abc")", false, {}, "expected a JSON object at 0"},
      {"top-level number", "42", false, {}, "expected a JSON object at 0"},
      {"top-level bool", "true", false, {}, "expected a JSON object at 0"},
      {"top-level array", R"([{"port":1}])", false, {}, "expected a JSON object at 0"},
      {"string port", R"({"port":"9100"})", false, {}, "port: expected an integer"},
      {"fraction port", R"({"port":9100.5})", false, {}, "port: expected an integer"},
      {"whole fraction port", R"({"port":9100.0})", false, {}, "port: expected an integer"},
      {"exponent port", R"({"port":1e3})", false, {}, "port: expected an integer"},
      {"string paper width", R"({"paper_width":"58"})", false, {}, "paper_width: expected an integer"},
      {"port above int64", R"({"port":9223372036854775808})", false, {}, "port: integer out of range"},
      {"port below int64", R"({"port":-9223372036854775809})", false, {}, "port: integer out of range"},
      {"number for a text field", R"({"address":192})", false, {}, "address: expected a string"},
      {"bool for a text field", R"({"conn_type":true})", false, {}, "conn_type: expected a string"},
      {"bool for an integer field", R"({"port":false})", false, {}, "port: expected an integer"},
      {"object for a known field", R"({"address":{"host":"a"}})", false, {}, "address: expected a string"},
      {"array for a known field", R"({"data_base64":["QQ=="]})", false, {}, "data_base64: expected a string"},
      {"empty array for a known field in capitals", R"({"PORT":[]})", false, {}, "port: expected an integer"},
      {"wrong type after a good value", R"({"port":1,"port":"2"})", false, {}, "port: expected an integer"},
      {"unterminated object", R"({"port":1)", false, {}, "unexpected end of input, expected ',' or '}'"},
      {"syntax error inside the object", R"({"port":1,})", false, {}, "invalid character '}' at 10, expected a key"},
      {"single quotes", R"({'port':1})", false, {}, R"(invalid character "'" at 1, expected a key)"},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, {}, "invalid byte 0xEF at 0, expected an object"},
      {"comment", "/* c */{}", false, {}, "invalid character '/' at 0, expected an object"},
      {"float overflowing to infinity under an unknown key", R"({"x":[1e999]})", false, {}, "number out of range at 6"},
      {"bad escape", R"({"x":"\q"})", false, {}, "invalid escape at 6"},
      {"short unicode escape", R"({"x":"\u12G4"})", false, {}, "invalid escape at 6"},
      {"high surrogate before a bad escape", R"({"x":"\ud83d\u12"})", false, {}, "invalid escape at 12"},
      {"raw control character in a string", "{\"x\":\"a\tb\"}", false, {}, "invalid byte 0x09 in a string at 7"},
      {"leading zero", R"({"x":[01]})", false, {}, "invalid character '1' at 7, expected ',' or ']'"},
      {"unterminated string", R"({"address":"abc)", false, {}, "unexpected end of input in a string"},
      {"unclosed nested value", R"({"x":[{"a":1})", false, {}, "unexpected end of input, expected ',' or ']'"},
      {"mismatched brackets", R"({"x":[1}})", false, {}, "invalid character '}' at 7, expected ',' or ']'"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding unescapes strings over themselves and may append to the body, so it needs a
    // modifiable copy. The copy must also outlive the comparisons below, because got->DataBase64
    // is a view into it.
    std::string body = c.body;
    const auto got = decodePrintRequest(body);
    // Fatal, because the lines below read either the error or the value, and only one of them
    // exists. A mismatch here ends the whole test, so later rows are not run.
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      // The full text carries the wrapper's prefix while the cause holds the bare fault: an empty
      // body gives "invalid json: empty body" with the cause "empty body".
      EXPECT_EQ(got.error().text(), "invalid json: " + c.detail);
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ(got.error().cause()->text(), c.detail);
      continue;
    }
    EXPECT_EQ(got->ConnType, c.want.ConnType);
    EXPECT_EQ(got->Address, c.want.Address);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->PrinterName, c.want.PrinterName);
    // This also covers data that outgrew its place. In the row with "\/" and three 0xFF bytes, the
    // escape leaves 1 byte written for 2 read; the first bad byte needs 3 more, and 1 + 3 exceeds
    // the 3 read by then. The text moves to a spill buffer and ends up appended to the body, where
    // the view must find it.
    EXPECT_EQ(got->DataBase64, c.want.DataBase64);
    EXPECT_EQ(got->PaperWidth, c.want.PaperWidth);
    EXPECT_EQ(got->ShopName, c.want.ShopName);
  }
}

TEST(DecodeBase64, StandardAlphabetWithRequiredPadding) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7));
  // OpenSSL's encoder as an independent reference.
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));

  // One base64 text with the bytes it must give, or nullopt and the fault. Rows that decode leave
  // fault empty, which the loop checks too.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
    std::string fault;  // why not, when want is nullopt
  };
  // Fault offsets count every character of the text, line breaks included, so the data in
  // "QQ==\nQ" is reported at 5. Missing padding is reported at the text's length. In "QR==" the
  // letters are 010000 and 010001: the first eight bits, 01000001, are "A", and the four left over
  // are dropped although one of them is set.
  const Case cases[] = {
      {"one byte", "QQ==", "A"},
      {"two bytes", "QUI=", "AB"},
      {"three bytes", "QUJD", "ABC"},
      {"binary with + and /", "+/8A", std::string("\xFB\xFF\x00", 3)},
      {"long text", encoded, bytes},
      {"split by LF every 76", wrapAt76(encoded, "\n"), bytes},
      {"split by CRLF every 76", wrapAt76(encoded, "\r\n"), bytes},
      {"line breaks anywhere, padding included", "\r\nQ\nQ\r=\n=\r\n", "A"},
      {"unused low bits tolerated", "QR==", "A"},
      {"empty gives no bytes", "", ""},
      {"only line breaks give no bytes", "\r\n\n", ""},
      {"unpadded", "QQ", std::nullopt, "missing padding at 2"},
      {"half padded", "QQ=", std::nullopt, "missing padding at 3"},
      {"unpadded three", "QUI", std::nullopt, "missing padding at 3"},
      {"single character", "Q", std::nullopt, "missing padding at 1"},
      {"padding only", "====", std::nullopt, "unexpected padding at 0"},
      {"padding too early", "Q===", std::nullopt, "unexpected padding at 1"},
      {"data after padding", "QQ==QQ==", std::nullopt, "data after padding at 4"},
      {"data after padding and a break", "QQ==\nQ", std::nullopt, "data after padding at 5"},
      {"spaces", "QU JD", std::nullopt, "invalid character ' ' at 2"},
      {"trailing space", "QUJD ", std::nullopt, "invalid character ' ' at 4"},
      {"tab", "QUJD\t", std::nullopt, "invalid byte 0x09 at 4"},
      {"url-safe minus", "-_8A", std::nullopt, "invalid character '-' at 0"},
      {"url-safe underscore", "QUJ_", std::nullopt, "invalid character '_' at 3"},
      {"non-ascii", "QUJ\xC3\xA9", std::nullopt, "invalid byte 0xC3 at 3"},
      {"nul byte", std::string("QU\0D", 4), std::nullopt, "invalid byte 0x00 at 2"},
      {"one padding character, then data", "QQ=A", std::nullopt, "invalid character 'A' at 3"},
      {"a bad character after a long valid run", encoded + "-AAA", std::nullopt,
       "invalid character '-' at " + std::to_string(encoded.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBase64(c.text), c.want);
    // Source and destination are the same buffer here. That can work because four characters
    // become at most three bytes, so the output need not overtake the unread input.
    std::string inPlace = c.text;
    std::string fault;
    const auto n = decodeBase64To(inPlace, inPlace.data(), &fault);
    ASSERT_EQ(n.has_value(), c.want.has_value());
    if (n) {
      // Only the first *n bytes are output; the string keeps its old length, with leftovers behind
      // them.
      EXPECT_EQ(inPlace.substr(0, *n), *c.want);
    }
    // On success this expects an empty string, so the decoder must leave fault alone when it has
    // nothing to report.
    EXPECT_EQ(fault, c.fault);
  }
}

// This program's decoder: the portable loop alone, or with the processor's
// blocks where it has them (AVX2 on x86-64).
constexpr bool kPortableOnly = MARVEK_BASE64_PORTABLE_ONLY;

TEST(DecodeBase64, WholeBlocksOnTheBuiltPath) {
  const std::string block(32, 'A');
  // One block of 32 characters holds 32 * 3 / 4 = 24 bytes, the size of out.
  std::string out(24, '\x01');
  const std::size_t taken = decodeBase64Blocks(reinterpret_cast<const unsigned char*>(block.data()), block.size(),
                                               out.data());
  if (kPortableOnly) {
    EXPECT_EQ(taken, 0u) << "the portable program must not decode in blocks";
  } else {
    // Both counts are valid in this build, since a processor without the needed instructions takes
    // no block. The line printed below tells which path the rest of the run exercised.
    EXPECT_TRUE(taken == 0 || taken == 32) << taken;
    std::printf("base64 blocks on this processor: %s\n", taken ? "yes" : "no");
  }
  // Every length up to several blocks, and a long text: exactly OpenSSL's
  // bytes, decoded into a new string and in place.
  std::string bytes;
  // The factor 131 is odd, so each run of 256 bytes holds every value once; adding i / 256 shifts
  // each run by one, so no two of the 12 runs are alike and a block decoded from the wrong place
  // would show.
  for (int i = 0; i < 3 * 1024; ++i) bytes.push_back(static_cast<char>(i * 131 + i / 256));
  // Steps through every size from 0 to 120, which is 160 characters or five blocks of 32, with
  // every kind of padding and tail. After that it goes on with 247, 501, 1009 and 2025; the next,
  // 4057, is past the 3072 bytes available.
  for (std::size_t size = 0; size <= bytes.size(); size = size < 120 ? size + 1 : size * 2 + 7) {
    const std::string want = bytes.substr(0, size);
    std::string text(4 * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(want.data()),
                    static_cast<int>(size));
    SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(text.size()) + " characters");
    // This must come before the in-place call, which overwrites text.
    EXPECT_EQ(decodeBase64(text), want);
    const auto n = decodeBase64To(text, text.data());
    ASSERT_TRUE(n.has_value());
    // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both strings, up
    // to 2025 bytes of binary.
    EXPECT_TRUE(text.substr(0, *n) == want);
  }
}

// Long texts are decoded 32 characters at a time where the processor
// allows: every byte value in places across and between blocks must still
// decode as OpenSSL decodes it, or be refused.
TEST(DecodeBase64, EveryByteAnywhereInALongText) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 11 + 3));
  // 300 is a multiple of 3, so the 400 characters carry no padding and the last one, at 399, is
  // data like the others.
  std::string encoded(400, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The positions are the edges of the first block (0 and 31), places inside it, the start and end
  // of the second (32 and 63), one in the middle of a later block, and the last character. 400 is
  // 12 * 32 + 16, so 399 lies in the tail after the last whole block.
  for (const std::size_t at : {0u, 1u, 17u, 31u, 32u, 63u, 200u, 399u}) {
    for (int value = 0; value < 256; ++value) {
      // Starts again from the intact encoding, since the in-place decode below destroys text on
      // each round.
      std::string text = encoded;
      text[at] = static_cast<char>(value);
      std::optional<std::string> want;
      // The view's length leaves out the literal's terminator, so the value 0 is not found and
      // counts as a byte to refuse.
      if (kAlphabet.find(static_cast<char>(value)) != std::string_view::npos) {
        want = std::string(300, '\0');
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(want->data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      } else if (value == '=' && at == text.size() - 1) {
        // The last byte is 299 * 11 + 3, which is 220 modulo 256 or 11011100. Its top two bits
        // stay behind as unused bits of the character before the padding, so this case also relies
        // on such bits being tolerated.
        want = bytes.substr(0, bytes.size() - 1);  // padding: the last quantum holds two bytes
      }
      SCOPED_TRACE("byte " + std::to_string(value) + " at " + std::to_string(at));
      ASSERT_EQ(decodeBase64(text), want);
      // A line break is skipped rather than refused, but here it replaces a letter: 399 remain,
      // not a multiple of 4, so the text still fails, for missing padding. That is why breaks,
      // like a misplaced "=", are left out of the check for a named byte.
      const bool lineBreak = value == '\r' || value == '\n';
      std::string fault;
      const auto n = decodeBase64To(text, text.data(), &fault);
      ASSERT_EQ(n.has_value(), want.has_value());
      // A byte outside the alphabet is named where it stands, also when
      // blocks before it were decoded over the text already.
      if (!want && value != '=' && !lineBreak) {
        ASSERT_EQ(fault, "invalid " + base::byteText(static_cast<unsigned char>(value)) + " at " + std::to_string(at));
      }
      if (n) {
        ASSERT_EQ(text.substr(0, *n), *want);
      }
    }
  }
}

}  // namespace
}  // namespace printagent::app
