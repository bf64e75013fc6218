// Table-driven: four lookup tables hold each character's six bits already
// shifted into place, so a whole quantum is four loads and three ORs, and
// one test of the invalid bit says whether all four were alphabet
// characters. Line breaks and padding leave that fast loop for a careful
// one that reads a single quantum, then come back. Where the processor
// allows, whole blocks of 32 characters go first (base64_blocks).
#include "printagent/app/base64.h"

#include "printagent/app/base64_blocks.h"

#include <array>
#include <cstdint>

#include "printagent/base/strings.h"

namespace printagent::app {

namespace {

constexpr std::uint32_t kInvalid = 1u << 24;

using Table = std::array<std::uint32_t, 256>;

constexpr Table shiftedTable(int shift) {
  Table t{};
  t.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  }
  return t;
}

constexpr Table kD0 = shiftedTable(18);
constexpr Table kD1 = shiftedTable(12);
constexpr Table kD2 = shiftedTable(6);
constexpr Table kD3 = shiftedTable(0);

}  // namespace

std::optional<std::size_t> decodeBase64To(std::string_view text, char* out, std::string* fault) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  std::size_t o = 0;

  // Described at once: the failing character is past every byte written so
  // far, so in-place decoding has not overwritten it yet.
  auto failAt = [&](const char* what, std::size_t at) -> std::optional<std::size_t> {
    if (fault) *fault = std::string(what) + " at " + std::to_string(at);
    return std::nullopt;
  };
  auto invalid = [&](std::size_t at) { return failAt(("invalid " + base::byteText(in[at])).c_str(), at); };

  // The next character that is not a line break, or -1 at the end.
  auto next = [&]() -> int {
    while (pos < n && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    return pos < n ? in[pos++] : -1;
  };

  for (;;) {
    const std::size_t blocks = decodeBase64Blocks(in + pos, n - pos, out + o);
    pos += blocks;
    o += blocks / 4 * 3;
    // Whole quanta without breaks or padding. Every input byte is read
    // before its output is written, so decoding in place is safe.
    while (pos + 4 <= n) {
      const std::uint32_t q = kD0[in[pos]] | kD1[in[pos + 1]] | kD2[in[pos + 2]] | kD3[in[pos + 3]];
      if (q & kInvalid) break;
      out[o] = static_cast<char>(q >> 16);
      out[o + 1] = static_cast<char>(q >> 8);
      out[o + 2] = static_cast<char>(q);
      pos += 4;
      o += 3;
    }

    // One quantum, character by character.
    std::uint32_t quantum = 0;
    int count = 0;  // characters of this quantum before padding
    bool padded = false;
    while (count < 4) {
      const int c = next();
      if (c < 0) {
        if (count == 0) return o;            // clean end between quanta
        return failAt("missing padding", n);  // padding is required
      }
      if (c == '=') {
        if (count < 2) return failAt("unexpected padding", pos - 1);
        if (count == 2) {
          const int second = next();
          if (second < 0) return failAt("missing padding", n);
          if (second != '=') return invalid(pos - 1);
        }
        if (next() >= 0) return failAt("data after padding", pos - 1);  // nothing may follow the padding
        padded = true;
        break;
      }
      const std::uint32_t v = kD3[static_cast<std::size_t>(c)];
      if (v & kInvalid) return invalid(pos - 1);
      quantum = (quantum << 6) | v;
      ++count;
    }
    // The bits that padding leaves unused are ignored, not refused.
    quantum <<= 6 * (4 - count);
    out[o++] = static_cast<char>(quantum >> 16);
    if (count >= 3) out[o++] = static_cast<char>(quantum >> 8);
    if (count == 4) out[o++] = static_cast<char>(quantum);
    if (padded) return o;
  }
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const auto n = decodeBase64To(text, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace printagent::app
