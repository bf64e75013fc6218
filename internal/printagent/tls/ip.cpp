#include "printagent/tls/ip.h"

#include <algorithm>
#include <cstddef>

#include "printagent/base/strings.h"

namespace printagent::tls {

namespace {

constexpr std::array<unsigned char, 12> kIPv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view text) {
  std::array<unsigned char, 4> out{};
  for (std::size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    int value = 0;
    while (digits < text.size() && isDigit(text[digits]) && digits < 3) {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text.front() == '0') return std::nullopt;  // leading zeros are ambiguous (octal)
    out[part] = static_cast<unsigned char>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<IPAddress> parseIPv6(std::string_view text) {
  IPAddress out(16, 0);
  std::size_t filled = 0;
  std::optional<std::size_t> ellipsis;  // where "::" stands

  if (text.substr(0, 2) == "::") {
    ellipsis = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && base::hexDigitValue(text[digits]) >= 0) {
      value = value * 16 + static_cast<unsigned>(base::hexDigitValue(text[digits]));
      if (++digits > 4) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;

    if (digits < text.size() && text[digits] == '.') {
      // An IPv4 tail fills the last four bytes.
      if ((!ellipsis && filled != 12) || filled + 4 > 16) return std::nullopt;
      const auto v4 = parseIPv4(text);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      text = {};
      break;
    }

    if (filled + 2 > 16) return std::nullopt;
    out[filled] = static_cast<unsigned char>(value >> 8);
    out[filled + 1] = static_cast<unsigned char>(value);
    filled += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;

    if (text.front() != ':' || text.size() == 1) return std::nullopt;
    text.remove_prefix(1);
    if (text.front() == ':') {
      if (ellipsis) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
    }
  }

  if (filled < 16) {
    if (!ellipsis) return std::nullopt;
    // Move the groups after "::" to the end and zero the gap.
    const std::size_t tail = filled - *ellipsis;
    std::copy_backward(out.begin() + static_cast<std::ptrdiff_t>(*ellipsis),
                       out.begin() + static_cast<std::ptrdiff_t>(filled), out.end());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(*ellipsis),
              out.end() - static_cast<std::ptrdiff_t>(tail), 0);
  } else if (ellipsis) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

std::optional<IPAddress> parseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  const auto v4 = parseIPv4(text);
  if (!v4) return std::nullopt;
  return IPAddress(v4->begin(), v4->end());
}

std::optional<std::array<unsigned char, 4>> ipv4Of(const IPAddress& ip) {
  std::array<unsigned char, 4> out{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return out;
  }
  if (ip.size() == 16 && std::equal(kIPv4MappedPrefix.begin(), kIPv4MappedPrefix.end(), ip.begin())) {
    std::copy(ip.begin() + 12, ip.end(), out.begin());
    return out;
  }
  return std::nullopt;
}

IPAddress certificateForm(const IPAddress& ip) {
  if (const auto v4 = ipv4Of(ip)) return IPAddress(v4->begin(), v4->end());
  return ip;
}

bool sameIP(const IPAddress& a, const IPAddress& b) { return certificateForm(a) == certificateForm(b); }

std::string formatIPv4(const std::array<unsigned char, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace printagent::tls
