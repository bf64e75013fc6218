// AVX2: each byte classified by range (A-Z, a-z, 0-9, +, /), shifted to its
// six-bit value, then four values packed into three bytes by two
// multiply-adds and a shuffle. Used only when the processor has AVX2.
#include <immintrin.h>

#include "printagent/app/base64_blocks.h"

namespace printagent::app {

namespace {

__attribute__((target("avx2"))) __m256i inRange(__m256i c, char low, char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), c));
}

// Six-bit values of 32 characters; false when any is not in the alphabet.
// Bytes from 0x80 up compare as negative and fall in no range.
__attribute__((target("avx2"))) bool sixBitValues(__m256i c, __m256i& values) {
  const __m256i upper = inRange(c, 'A', 'Z');
  const __m256i lower = inRange(c, 'a', 'z');
  const __m256i digit = inRange(c, '0', '9');
  const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
  const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(_mm256_or_si256(digit, plus), slash));
  if (_mm256_movemask_epi8(valid) != -1) return false;
  __m256i shift = _mm256_and_si256(upper, _mm256_set1_epi8(-'A'));
  shift = _mm256_or_si256(shift, _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a')));
  shift = _mm256_or_si256(shift, _mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')));
  shift = _mm256_or_si256(shift, _mm256_and_si256(plus, _mm256_set1_epi8(62 - '+')));
  shift = _mm256_or_si256(shift, _mm256_and_si256(slash, _mm256_set1_epi8(63 - '/')));
  values = _mm256_add_epi8(c, shift);
  return true;
}

__attribute__((target("avx2"))) std::size_t decodeAVX2(const unsigned char* in, std::size_t n, char* out) {
  std::size_t pos = 0;
  std::size_t o = 0;
  while (n - pos >= 32) {
    __m256i values;
    if (!sixBitValues(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + pos)), values)) break;
    // Pairs of values into 12 bits, pairs of those into 24; each 32-bit
    // lane then holds its three bytes in reverse order.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(
        quads, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i packed = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    // 24 bytes exactly: the 8 after them may be input not yet read.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o + 16), _mm256_extracti128_si256(packed, 1));
    pos += 32;
    o += 24;
  }
  return pos;
}

}  // namespace

std::size_t decodeBase64Blocks(const unsigned char* in, std::size_t n, char* out) {
  static const bool hasAVX2 = __builtin_cpu_supports("avx2");
  return hasAVX2 ? decodeAVX2(in, n, out) : 0;
}

}  // namespace printagent::app
