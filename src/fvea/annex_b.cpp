#include "fvea/annex_b.h"

#ifdef __SSE2__
#include <emmintrin.h>
#define LV_ANNEX_B_SSE2 1
#endif

namespace lv::fvea {

size_t FindStartCode(std::span<const uint8_t> data, size_t from) {
  const size_t n = data.size();
  const uint8_t* p = data.data();
  size_t i = from;
#ifdef LV_ANNEX_B_SSE2
  // Pairs of zero bytes are rare in coded video (the encoder escapes
  // them), so whole blocks are ruled out with two compares; only a pair
  // that is found is checked for the 01 after it.
  const __m128i zero = _mm_setzero_si128();
  while (n >= 18 && i <= n - 18) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    unsigned pairs =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, zero), _mm_cmpeq_epi8(next, zero))));
    while (pairs != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(pairs));
      if (p[at + 2] == 1) return at;
      pairs &= pairs - 1;
    }
    i += 16;
  }
#endif
  for (; n >= 3 && i <= n - 3; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return n;
}

}  // namespace lv::fvea
