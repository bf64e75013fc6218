// The print routes' first decoder, kept only as the oracle of the
// differential fuzz target: a SAX reader over nlohmann-json. It refuses
// unpaired surrogate escapes and invalid UTF-8, which the agent now
// replaces with U+FFFD; the fuzz target repairs its input for it first.
//
// Its rules, which the agent keeps: point-of-sale pages already depend on
// how lenient or strict this is, so the rules are fixed:
//   - only the first JSON value counts; whatever follows it is ignored;
//   - keys match fields without regard to case, the last occurrence wins and
//     unknown keys are skipped whatever their value;
//   - null leaves a field as it was, and a top-level null is accepted;
//   - any value of the wrong type (a string or fraction for an integer, a
//     number for a text, a boolean, an object or array) fails the request.
// The body is read with a SAX handler straight into the record, so nothing
// but the fields is ever built.
#include "oracle/print_request_v1.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "printagent/base/unicode.h"

namespace printagent::oracle {

namespace {

enum class Field { None, ConnType, Address, Port, PrinterName, DataBase64, PaperWidth, ShopName, QueueSeconds };

// A field's letter in upper case, or 0: the character is an ASCII letter,
// or its simple upper- or lowercase mapping in the Unicode data (ICU's, not
// the agent's own code) is one, so "ſhop_name" still names the shop.
char fieldLetter(UChar32 c) {
  for (const UChar32 mapped : {c, u_toupper(c), u_tolower(c)}) {
    if ((mapped >= 'a' && mapped <= 'z') || (mapped >= 'A' && mapped <= 'Z')) {
      return static_cast<char>(mapped & ~0x20);
    }
  }
  return 0;
}

// The key as the field lookup compares it: each character that stands for
// a letter becomes that upper-case letter, any other stays as it is.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const base::Rune r = base::decodeRune(key, i);
    i += r.width;
    const char letter = fieldLetter(static_cast<UChar32>(r.value));
    if (letter != 0) {
      out += letter;
    } else {
      base::appendRune(out, r.value);
    }
  }
  return out;
}

Field fieldForKey(std::string_view key) {
  struct Entry {
    std::string_view folded;
    Field field;
  };
  static constexpr std::array<Entry, 8> kFields{{
      {"CONN_TYPE", Field::ConnType},
      {"ADDRESS", Field::Address},
      {"PORT", Field::Port},
      {"PRINTER_NAME", Field::PrinterName},
      {"DATA_BASE64", Field::DataBase64},
      {"PAPER_WIDTH", Field::PaperWidth},
      {"SHOP_NAME", Field::ShopName},
      {"QUEUE_SECONDS", Field::QueueSeconds},
  }};
  const std::string folded = foldKey(key);
  for (const Entry& e : kFields) {
    if (e.folded == folded) return e.field;
  }
  return Field::None;
}

// Receives the parser's events. Depth 0 is outside the document, 1 inside the
// top-level object; anything deeper belongs to an unknown key and is skipped.
// Returning false stops the parse and fails the request.
class RequestReader {
 public:
  using json = nlohmann::json;

  explicit RequestReader(RequestV1& out) : req_(out) {}

  // A null leaves the field as it was; as the whole document it is accepted.
  bool null() {
    consume();
    return true;
  }
  bool boolean(bool) { return inDocument() && consume() == Field::None; }
  bool number_integer(json::number_integer_t v) { return inDocument() && setInteger(consume(), v); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!inDocument()) return false;
    const Field f = consume();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return f == Field::None;
    return setInteger(f, static_cast<std::int64_t>(v));
  }
  // A fraction or an exponent never fills an integer field.
  bool number_float(json::number_float_t, const json::string_t&) { return inDocument() && consume() == Field::None; }
  bool string(json::string_t& v) {
    if (!inDocument()) return false;
    const Field f = consume();
    if (f == Field::None) return true;
    std::string* target = textField(f);
    if (target == nullptr) return false;  // a text for an integer field
    *target = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(/*isArray=*/false); }
  bool start_array(std::size_t) { return open(/*isArray=*/true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) pending_ = fieldForKey(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // False for a scalar that is the whole document: that is not an object.
  bool inDocument() const { return depth_ > 0; }

  // The field that the value now arriving fills: the one named by the last
  // top-level key, or None for unknown keys and anything nested deeper.
  Field consume() {
    if (depth_ != 1) return Field::None;
    const Field f = pending_;
    pending_ = Field::None;
    return f;
  }

  bool setInteger(Field f, std::int64_t v) {
    if (f == Field::Port) req_.Port = v;
    if (f == Field::PaperWidth) req_.PaperWidth = v;
    if (f == Field::QueueSeconds) req_.QueueSeconds = v;
    return f == Field::None || f == Field::Port || f == Field::PaperWidth || f == Field::QueueSeconds;
  }

  std::string* textField(Field f) {
    switch (f) {
      case Field::ConnType: return &req_.ConnType;
      case Field::Address: return &req_.Address;
      case Field::PrinterName: return &req_.PrinterName;
      case Field::DataBase64: return &req_.DataBase64;
      case Field::ShopName: return &req_.ShopName;
      default: return nullptr;
    }
  }

  bool open(bool isArray) {
    if (depth_ == 0 && isArray) return false;           // the document must be an object
    if (consume() != Field::None) return false;         // no field holds an object or array
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  RequestV1& req_;
  int depth_ = 0;
  Field pending_ = Field::None;
};

}  // namespace

base::Result<RequestV1> decodePrintRequestV1(std::string_view body) {
  const base::Error invalid("invalid json");
  // The parser would skip a byte-order mark; a JSON body must not start with one.
  if (body.starts_with("\xEF\xBB\xBF")) return invalid;
  RequestV1 req;
  RequestReader reader(req);
  try {
    if (!nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, /*strict=*/false)) {
      return invalid;
    }
  } catch (const std::exception&) {
    return invalid;
  }
  return req;
}

}  // namespace printagent::oracle
