#include "printagent/app/job_id.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>

namespace printagent::app {

namespace {

// The 64 URL-safe characters in ASCII order, so ids compare as their bytes.
constexpr char kURLSafe[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

}  // namespace

std::string NewJobID() {
  std::array<unsigned char, 12> bytes{};
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  if (RAND_bytes(bytes.data() + 6, 6) != 1) {
    // Never seen in practice; the time and the device still keep ids apart.
    std::random_device device;
    for (std::size_t i = 6; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(device());
  }
  // Six bits a character, most significant first: 16 characters that sort
  // as the time does.
  std::string id;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) id += kURLSafe[(group >> shift) & 0x3F];
  }
  return id;
}

}  // namespace printagent::app
