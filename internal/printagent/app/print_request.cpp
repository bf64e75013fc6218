// Decoding of the print routes' body. Point-of-sale pages already depend on
// how lenient or strict this is, so the rules are fixed:
//   - only the first JSON value counts; whatever follows it is ignored;
//   - keys match fields without regard to case, the last occurrence wins and
//     unknown keys are skipped whatever their value (but must be JSON);
//   - null leaves a field as it was, and a top-level null is accepted;
//   - any value of the wrong type (a string or fraction for an integer, a
//     number for a text, a boolean, an object or array) fails the request;
//   - text is taken the way browsers send it: an unpaired surrogate escape
//     and a byte that is not UTF-8 each become U+FFFD.
// The schema is flat, so a small scanner reads the body in one pass and
// builds nothing but the fields. Strings are unescaped over themselves;
// data_base64, megabytes of base64, is never copied.
#include "printagent/app/print_request.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "printagent/base/strings.h"
#include "printagent/base/unicode.h"

namespace printagent::app {

// ASCII letters, plus the four non-ASCII letters that fold onto ASCII ones
// (long s, Kelvin sign, dotted and dotless i), so "ſhop_name" still names
// the shop.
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

namespace {

enum class Field { None, ConnType, Address, Port, PrinterName, DataBase64, PaperWidth, ShopName, QueueSeconds };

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
  // No field name is longer than 13 letters of at most 3 bytes each.
  if (key.size() > 39) return Field::None;
  const std::string folded = foldKey(key);
  for (const Entry& e : kFields) {
    if (e.folded == folded) return e.field;
  }
  return Field::None;
}

bool isTextField(Field f) {
  return f == Field::ConnType || f == Field::Address || f == Field::PrinterName || f == Field::DataBase64 ||
         f == Field::ShopName;
}

bool isIntegerField(Field f) { return f == Field::Port || f == Field::PaperWidth || f == Field::QueueSeconds; }

// The JSON key a failure names, as the API documents it.
const char* keyOf(Field f) {
  switch (f) {
    case Field::ConnType: return "conn_type";
    case Field::Address: return "address";
    case Field::Port: return "port";
    case Field::PrinterName: return "printer_name";
    case Field::DataBase64: return "data_base64";
    case Field::PaperWidth: return "paper_width";
    case Field::ShopName: return "shop_name";
    case Field::QueueSeconds: return "queue_seconds";
    case Field::None: break;
  }
  return "";
}

// What a field of this kind expects, for the failure's text.
std::string typeFailure(Field f) {
  return std::string(keyOf(f)) + (isIntegerField(f) ? ": expected an integer" : ": expected a string");
}

// Non-zero when any of the 8 bytes ends a plain run of string text: a
// quote, a backslash, a control character or a non-ASCII byte. Each
// subtraction sets the high bit of a byte that was below its bound (0 after
// the XOR, 0x20 for control characters); a borrow can only mark a byte
// after one already marked, so "any" is exact.
std::uint64_t specialBytes(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t below = ((x ^ (ones * '"')) - ones) | ((x ^ (ones * '\\')) - ones) | (x - ones * 0x20);
  return (below & ~x & highs) | (x & highs);
}

bool isSpecialByte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first byte in [p, end) that ends a plain run, or end.
char* findSpecial(char* p, const char* end) {
  // 32 bytes a step: one branch for four words keeps a long base64 run fast.
  while (end - p >= 32) {
    std::uint64_t x[4];
    std::memcpy(x, p, 32);
    if (specialBytes(x[0]) | specialBytes(x[1]) | specialBytes(x[2]) | specialBytes(x[3])) break;
    p += 32;
  }
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (specialBytes(x)) break;
    p += 8;
  }
  while (p < end && !isSpecialByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

class Scanner {
 public:
  explicit Scanner(std::string& body) : body_(body), p_(body.data()), end_(body.data() + body.size()) {}

  bool decode(printRequest& req) {
    skipSpace();
    if (p_ == end_) return fail("empty body");
    if (literal("null")) return true;  // whatever follows is ignored
    if (*p_ != '{') {
      // Another JSON value is named as such; anything else is no JSON at all.
      const bool otherValue = std::string_view("[\"-0123456789tf").find(*p_) != std::string_view::npos;
      return otherValue ? failAt("expected a JSON object") : expected("an object");
    }
    ++p_;
    skipSpace();
    if (consume('}')) return finish(req);
    for (;;) {
      std::string_view key;
      if (!readKey(key)) return false;
      const Field field = fieldForKey(key);
      skipSpace();
      if (!consume(':')) return expected("':'");
      skipSpace();
      if (!readField(field, req)) return false;
      skipSpace();
      if (consume('}')) return finish(req);
      if (!consume(',')) return expected("',' or '}'");
      skipSpace();
    }
  }

  // Why decode failed: the first fault found, with the body offset (counted
  // from 0) where it is.
  const std::string& failure() const { return failure_; }

 private:
  // The value of one top-level key, into its field when it names one.
  bool readField(Field field, printRequest& req) {
    if (p_ == end_) return expected("a value");
    switch (*p_) {
      case '"': {
        std::string_view text;
        if (!readString(text)) return false;
        if (field == Field::None) return true;
        if (!isTextField(field)) return fail(typeFailure(field));
        if (field == Field::DataBase64) {
          req.DataBase64Given = true;
          data_ = text;
          dataSpilled_ = lastSpilled_;
          if (dataSpilled_) spilledData_.swap(scratch_);
          return true;
        }
        // A spilled string is the field already: moved, not copied.
        textField(field, req) = lastSpilled_ ? std::move(scratch_) : std::string(text);
        return true;
      }
      case 'n': return readLiteral("null");  // leaves the field as it was
      case 't':
      case 'f':
        if (field != Field::None) return fail(typeFailure(field));
        return readLiteral(*p_ == 't' ? "true" : "false");
      case '{':
      case '[':
        if (field != Field::None) return fail(typeFailure(field));
        return skipValue();
      default: {
        Number n;
        if (!readNumber(n)) return false;
        if (field == Field::None) return n.kind != Number::Float || n.finite || fail(n.failure);
        if (!isIntegerField(field) || (n.kind == Number::Float && !n.integral)) return fail(typeFailure(field));
        if (n.kind != Number::Signed) return fail(std::string(keyOf(field)) + ": integer out of range");
        (field == Field::Port ? req.Port : field == Field::PaperWidth ? req.PaperWidth : req.QueueSeconds) = n.value;
        return true;
      }
    }
  }

  std::string& textField(Field f, printRequest& req) {
    switch (f) {
      case Field::ConnType: return req.ConnType;
      case Field::Address: return req.Address;
      case Field::PrinterName: return req.PrinterName;
      default: return req.ShopName;
    }
  }

  bool finish(printRequest& req) {
    if (dataSpilled_) {
      // Grown by replacement characters: it lives on at the body's end.
      const std::size_t at = body_.size();
      body_.append(spilledData_);
      req.DataBase64 = std::string_view(body_).substr(at);
    } else {
      req.DataBase64 = data_;
    }
    return true;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A literal where one must stand.
  bool readLiteral(std::string_view word) {
    return literal(word) || failAt("invalid literal, expected " + std::string(word));
  }

  bool readKey(std::string_view& key) {
    if (p_ == end_ || *p_ != '"') return expected("a key");
    return readString(key);
  }

  // Records the first fault; always false, so a failing step can return it.
  bool fail(std::string what) {
    if (failure_.empty()) failure_ = std::move(what);
    return false;
  }

  std::size_t offsetOf(const char* at) const { return static_cast<std::size_t>(at - body_.data()); }

  // "<what> at <offset>" for the fault at p_.
  bool failAt(const std::string& what) { return fail(what + " at " + std::to_string(offsetOf(p_))); }

  // The byte at p_ where something else had to be.
  bool expected(const char* what) {
    if (p_ == end_) return fail(std::string("unexpected end of input, expected ") + what);
    return fail(describeByte(static_cast<unsigned char>(*p_)) + " at " + std::to_string(offsetOf(p_)) +
                ", expected " + what);
  }

  static std::string describeByte(unsigned char c) { return "invalid " + base::byteText(c); }

  // Any JSON value, nested to any depth, checked and thrown away. A stack
  // of open containers instead of recursion, so deep nesting cannot
  // exhaust the thread's stack.
  bool skipValue() {
    std::vector<bool> open;  // true for an array
    for (;;) {
      skipSpace();
      if (p_ == end_) return expected("a value");
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        skipSpace();
        if (consume(c == '{' ? '}' : ']')) {
          if (!afterValue(open)) return false;
        } else {
          open.push_back(c == '[');
          if (c == '{' && !readMember()) return false;
          continue;
        }
      } else if (!skipScalar() || !afterValue(open)) {
        return false;
      }
      if (open.empty()) return true;
    }
  }

  // After a value inside open containers: closes what ends here and stops
  // before the next value (past its key in an object), or when all closed.
  bool afterValue(std::vector<bool>& open) {
    while (!open.empty()) {
      skipSpace();
      if (consume(',')) return open.back() || readMember();
      if (!consume(open.back() ? ']' : '}')) return expected(open.back() ? "',' or ']'" : "',' or '}'");
      open.pop_back();
    }
    return true;
  }

  // A nested object's key and colon.
  bool readMember() {
    skipSpace();
    std::string_view key;
    if (!readKey(key)) return false;
    skipSpace();
    return consume(':') || expected("':'");
  }

  bool skipScalar() {
    std::string_view text;
    Number n;
    switch (*p_) {
      case '"': return readString(text);
      case 'n': return readLiteral("null");
      case 't': return readLiteral("true");
      case 'f': return readLiteral("false");
      default: return readNumber(n) && (n.kind != Number::Float || n.finite || fail(n.failure));
    }
  }

  struct Number {
    enum Kind { Signed, Unsigned, Float } kind = Signed;  // Unsigned: above the int64 range
    std::int64_t value = 0;
    bool finite = true;     // for Float
    bool integral = false;  // for Float: written as an integer, but beyond 64 bits
    std::string failure;    // why a non-finite number is refused
  };

  // A JSON number. Integers that fit in 64 bits stay integers; the rest is
  // a float, and a float that overflows to infinity is refused.
  bool readNumber(Number& n) {
    const char* start = p_;
    if (p_ == end_ || (*p_ != '-' && (*p_ < '0' || *p_ > '9'))) return expected("a value");
    const bool negative = consume('-');
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++p_;
      return true;
    };
    const auto invalid = [&] { return fail("invalid number at " + std::to_string(offsetOf(start))); };
    if (!consume('0') && !digits()) return invalid();
    const char* intEnd = p_;
    bool fraction = false;
    if (consume('.')) {
      if (!digits()) return invalid();
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!consume('+')) consume('-');
      if (!digits()) return invalid();
      fraction = true;
    }
    if (!fraction && integerValue(start + (negative ? 1 : 0), intEnd, negative, n)) return true;
    n.kind = Number::Float;
    n.integral = !fraction;
    const std::string text(start, static_cast<std::size_t>(p_ - start));
    n.finite = std::isfinite(std::strtod(text.c_str(), nullptr));
    if (!n.finite) n.failure = "number out of range at " + std::to_string(offsetOf(start));
    return true;
  }

  static bool integerValue(const char* p, const char* end, bool negative, Number& n) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    for (; p != end; ++p) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      if (magnitude > (kMax - d) / 10) return false;
      magnitude = magnitude * 10 + d;
    }
    constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
      if (magnitude > kInt64Max + 1) return false;
      n.kind = Number::Signed;
      n.value = magnitude == kInt64Max + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
      return true;
    }
    n.kind = magnitude > kInt64Max ? Number::Unsigned : Number::Signed;
    n.value = static_cast<std::int64_t>(magnitude);
    return true;
  }

  // A string at p_, unescaped over itself in the body; text views it. Only
  // replacement characters for invalid bytes can outgrow the original, and
  // then the string continues in scratch_ and text views that.
  bool readString(std::string_view& text) {
    if (!consume('"')) return expected("a string");
    char* const start = p_;
    char* r = findSpecial(p_, end_);
    lastSpilled_ = false;
    if (r != end_ && *r == '"') {
      text = std::string_view(start, r - start);
      p_ = r + 1;
      return true;
    }
    char* w = r;
    bool spilled = false;
    // Writes bytes for input that ends at r (already consumed).
    auto emit = [&](const char* bytes, std::size_t n) {
      if (!spilled) {
        if (w + n <= r) {
          std::memmove(w, bytes, n);
          w += n;
          return;
        }
        spilled = true;
        // Room for the worst the rest can grow into (a bad byte becomes
        // three), so a long string is not copied again and again as it grows.
        scratch_.clear();
        scratch_.reserve(static_cast<std::size_t>(w - start) + n + 3 * static_cast<std::size_t>(stringEnd(r) - r));
        scratch_.append(start, w);
      }
      scratch_.append(bytes, n);
    };
    for (;;) {
      if (r == end_) return fail("unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(*r);
      if (c == '"') {
        text = spilled ? std::string_view(scratch_) : std::string_view(start, w - start);
        lastSpilled_ = spilled;
        p_ = r + 1;
        return true;
      }
      if (c < 0x20) return fail(describeByte(c) + " in a string at " + std::to_string(offsetOf(r)));
      char buf[4];
      if (c == '\\') {
        const char* escape = r;
        const char32_t rune = readEscape(r);
        if (rune == kBadEscape) return fail("invalid escape at " + std::to_string(offsetOf(escape)));
        if (rune < 0x80 && !spilled) {
          *w++ = static_cast<char>(rune);  // "\/" and "\n" in base64: the common case
        } else {
          emit(buf, base::encodeRune(rune, buf));
        }
      } else if (c >= 0x80) {
        const base::Rune rune = base::decodeRune(std::string_view(r, end_ - r), 0);
        const char* from = r;
        r += rune.width;
        if (rune.width == 1) {
          emit(buf, base::encodeRune(base::kReplacementChar, buf));
        } else {
          emit(from, rune.width);
        }
      } else {
        const char* from = r;
        r = findSpecial(r, end_);
        emit(from, r - from);
      }
    }
  }

  static constexpr char32_t kBadEscape = 0xFFFFFFFF;

  // Where the string that continues at r ends: its closing quote, or end_.
  const char* stringEnd(const char* r) const {
    while (r < end_ && *r != '"') r += *r == '\\' ? 2 : 1;
    return std::min<const char*>(r, end_);
  }

  // The escape at r (a backslash), advancing r past it.
  char32_t readEscape(char*& r) {
    if (end_ - r < 2) return kBadEscape;
    const char kind = r[1];
    r += 2;
    switch (kind) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'u': break;
      default: return kBadEscape;
    }
    const char32_t unit = readHex4(r);
    if (unit == kBadEscape) return kBadEscape;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return base::kReplacementChar;  // a low half alone
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    // A high half: only a low half escaped right after completes it;
    // anything else is read on its own.
    if (end_ - r >= 6 && r[0] == '\\' && r[1] == 'u') {
      char* after = r + 2;
      const char32_t low = readHex4(after);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = after;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
    }
    return base::kReplacementChar;
  }

  char32_t readHex4(char*& r) {
    if (end_ - r < 4) return kBadEscape;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = base::hexDigitValue(r[i]);
      if (h < 0) return kBadEscape;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    r += 4;
    return v;
  }

  std::string& body_;
  char* p_;
  char* end_;
  std::string scratch_;  // a string that outgrew its place
  std::string failure_;
  bool lastSpilled_ = false;  // the last string read is in scratch_
  std::string_view data_;
  bool dataSpilled_ = false;
  std::string spilledData_;
};

}  // namespace

base::Result<printRequest> decodePrintRequest(std::string& body) {
  printRequest req;
  Scanner scanner(body);
  if (!scanner.decode(req)) return base::Error::wrap("invalid json", base::Error(scanner.failure()));
  return req;
}

}  // namespace printagent::app
