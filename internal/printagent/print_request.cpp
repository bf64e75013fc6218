// Decoding of the print routes' body. Point-of-sale pages already depend on
// how lenient or strict this is, so the rules are fixed:
//   - only the first JSON value counts; whatever follows it is ignored;
//   - keys match fields without regard to case, the last occurrence wins and
//     unknown keys are skipped whatever their value;
//   - null leaves a field as it was, and a top-level null is accepted;
//   - any value of the wrong type (a string or fraction for an integer, a
//     number for a text, a boolean, an object or array) fails the request.
// The body is read with a SAX handler straight into the record, so nothing
// but the fields is ever built.
#include "printagent/print_request.h"

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "printagent/base/unicode.h"

namespace printagent {

namespace {

enum class Field { None, ConnType, Address, Port, PrinterName, DataBase64, PaperWidth, ShopName };

// Upper-cases the key the way the field lookup compares it: ASCII letters,
// plus the four non-ASCII letters that fold onto ASCII ones (long s, Kelvin
// sign, dotted and dotless i), so "ſhop_name" still names the shop.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const base::Rune r = base::decodeRune(key, i);
    i += r.width;
    char32_t c = r.value;
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c == 0x017F) c = 'S';
    if (c == 0x212A) c = 'K';
    if (c == 0x0130 || c == 0x0131) c = 'I';
    base::appendRune(out, c);
  }
  return out;
}

Field fieldForKey(std::string_view key) {
  struct Entry {
    std::string_view folded;
    Field field;
  };
  static constexpr std::array<Entry, 7> kFields{{
      {"CONN_TYPE", Field::ConnType},
      {"ADDRESS", Field::Address},
      {"PORT", Field::Port},
      {"PRINTER_NAME", Field::PrinterName},
      {"DATA_BASE64", Field::DataBase64},
      {"PAPER_WIDTH", Field::PaperWidth},
      {"SHOP_NAME", Field::ShopName},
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

  explicit RequestReader(printRequest& out) : req_(out) {}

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
    return f == Field::None || f == Field::Port || f == Field::PaperWidth;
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

  printRequest& req_;
  int depth_ = 0;
  Field pending_ = Field::None;
};

}  // namespace

base::Result<printRequest> decodePrintRequest(std::string_view body) {
  const base::Error invalid("invalid json");
  // The parser would skip a byte-order mark; a JSON body must not start with one.
  if (body.starts_with("\xEF\xBB\xBF")) return invalid;
  printRequest req;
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

std::optional<std::string> decodeBase64(std::string_view text) {
  static constexpr auto kValues = [] {
    std::array<int, 256> values{};
    values.fill(-1);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return values;
  }();

  std::size_t pos = 0;
  // The next character that is not a line break, or -1 at the end.
  auto next = [&]() -> int {
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
    return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : -1;
  };

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (;;) {
    std::uint32_t quantum = 0;
    int count = 0;  // characters of this quantum before padding
    bool padded = false;
    while (count < 4) {
      const int c = next();
      if (c < 0) {
        if (count == 0) return out;  // clean end between quanta
        return std::nullopt;         // padding is required
      }
      if (c == '=') {
        if (count < 2) return std::nullopt;
        if (count == 2 && next() != '=') return std::nullopt;
        if (next() >= 0) return std::nullopt;  // nothing may follow the padding
        padded = true;
        break;
      }
      const int v = kValues[static_cast<std::size_t>(c)];
      if (v < 0) return std::nullopt;
      quantum = (quantum << 6) | static_cast<std::uint32_t>(v);
      ++count;
    }
    quantum <<= 6 * (4 - count);
    out.push_back(static_cast<char>(quantum >> 16));
    if (count >= 3) out.push_back(static_cast<char>((quantum >> 8) & 0xFF));
    if (count == 4) out.push_back(static_cast<char>(quantum & 0xFF));
    if (padded) return out;
  }
}

}  // namespace printagent
