// exp four lanes at a time, the same double as the C library's exp where that
// is glibc's exp (2.29 and later) on x86-64: its algorithm, operation for
// operation, in AVX2, in the two variants glibc ships (exp_guard.cpp says
// which one a call takes, and why it can be trusted).
//
// The algorithm, for 2^-54 <= |x| < 512 (other lanes: the library's exp):
// with N = 128, k = round(x N / ln 2) and r = x - k ln2 / N (|r| <= ln2/256),
//   exp(x) = 2^(k/N) exp(r) = scale (1 + tail) exp(r)
//          ~ scale + scale (tail + r + C2 r^2 + C3 r^3 + C4 r^4 + C5 r^5),
// where 2^(k/N) = 2^(k div N) H (1 + tail) with H and tail from the table of
// 2^(i/N) (exp_table.h) and scale = 2^(k div N) H built from its bits.  The
// rounding of k comes from adding Shift = 1.5 * 2^52: the sum's low bits are
// k.  ln 2 / N is split into hi + lo, hi with trailing zeros so that k * hi
// is exact.  The fused variant (glibc compiled for FMA, which its resolver
// picks on processors with AVX2 and FMA) rounds each multiply-add once; the
// unfused one (its SSE2 and AVX builds) rounds every operation.  The
// translation unit does not contract (float_mode.h), so only the fused
// intrinsics fuse, and only in the fused variant.
#ifndef QUORVALE_EXP_LANES_H
#define QUORVALE_EXP_LANES_H

#include <cmath>
#include <cstdint>

#include "isa.h"
#include "points.h"

#if defined(QUORVALE_WIDE_LANES) && defined(QUORVALE_HAVE_WIDE_LANES) && defined(__GLIBC__) \
    && !defined(__APPLE__)
#define QUORVALE_LANES_EXP 1
#endif

#if defined(QUORVALE_LANES_EXP)
#include <immintrin.h>

#include "exp_table.h"

// A test build counts the blocks of four lanes the vector code evaluates
// (tests/testthat/exp_lanes_check.cpp); the package itself counts nothing.
#ifndef QUORVALE_LANES_EXP_PROBE
#define QUORVALE_LANES_EXP_PROBE(blocks) ((void) 0)
#endif

// Outside QUORVALE_BEGIN_ISA, each function names its own target: the fused
// variant needs FMA, the unfused one must not have it (clang would fuse
// under -ffp-contract=fast whatever the pragmas say; GCC keeps to its
// fp-contract=off pragma either way).
#define QUORVALE_FUSED_TARGET __attribute__((target("avx2,fma"), always_inline))
#if defined(__clang__)
#define QUORVALE_UNFUSED_TARGET __attribute__((target("avx2,no-fma"), always_inline))
#else
#define QUORVALE_UNFUSED_TARGET __attribute__((target("avx2"), always_inline))
#endif

namespace quorvale {
namespace isa_wide {
namespace exp_lanes_detail {

constexpr double inv_ln2_n = 0x1.71547652b82fep0 * 128;  // N / ln 2, rounded
constexpr double shift = 0x1.8p52;
constexpr double neg_ln2_hi_n = -0x1.62e42fefa0000p-8;  // -(ln 2 / N) as hi + lo
constexpr double neg_ln2_lo_n = -0x1.cf79abc9e3b3ap-47;
// The polynomial of exp(r) - 1 - r on |r| <= ln2/256, from r^2 on.
constexpr double c2 = 0x1.ffffffffffdbdp-2;
constexpr double c3 = 0x1.555555555543cp-3;
constexpr double c4 = 0x1.55555cf172b91p-5;
constexpr double c5 = 0x1.1111167a4d017p-7;

// The lanes outside 2^-54 <= |x| < 512 (zeros, tiny and huge arguments,
// Inf, NaN), as a mask of all-ones lanes.  On the bits of |x|, which order
// like |x|.
QUORVALE_UNFUSED_TARGET inline __m256d off_range(__m256d x)
{
    const __m256i ax = _mm256_and_si256(_mm256_castpd_si256(x),
                                        _mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256i below = _mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3c90000000000000), ax);
    const __m256i above = _mm256_cmpgt_epi64(ax, _mm256_set1_epi64x(0x407fffffffffffff));
    return _mm256_castsi256_pd(_mm256_or_si256(below, above));
}

// The table's {tail, sbits} of k mod N for each lane, k the low bits of ki.
// Four 16-byte loads: faster here than two gathers.
struct table_entries {
    __m256d tail;
    __m256i sbits;
};

QUORVALE_UNFUSED_TARGET inline __m128i pair(long long at)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(exp_table + at));
}

QUORVALE_UNFUSED_TARGET inline table_entries look_up(__m256i ki)
{
    const __m256i j = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
    const __m128i lo = _mm256_castsi256_si128(j), hi = _mm256_extracti128_si256(j, 1);
    const __m256i a = _mm256_set_m128i(pair(_mm_cvtsi128_si64(hi)), pair(_mm_cvtsi128_si64(lo)));
    const __m256i b =
        _mm256_set_m128i(pair(_mm_extract_epi64(hi, 1)), pair(_mm_extract_epi64(lo, 1)));
    return {_mm256_castsi256_pd(_mm256_unpacklo_epi64(a, b)), _mm256_unpackhi_epi64(a, b)};
}

// 2^(k div N) H: the table's sbits plus k in the exponent field (k << 45 is
// (k div N) << 52 plus the index bits the table entry took off).
QUORVALE_UNFUSED_TARGET inline __m256d scale_of(__m256i sbits, __m256i ki)
{
    return _mm256_castsi256_pd(_mm256_add_epi64(sbits, _mm256_slli_epi64(ki, 45)));
}

QUORVALE_UNFUSED_TARGET inline __m256d set(double v) { return _mm256_set1_pd(v); }

QUORVALE_FUSED_TARGET inline __m256d exp_block_fused(__m256d x)
{
    const __m256d kds = _mm256_fmadd_pd(x, set(inv_ln2_n), set(shift));
    const __m256i ki = _mm256_castpd_si256(kds);
    const __m256d kd = _mm256_sub_pd(kds, set(shift));
    const __m256d r =
        _mm256_fmadd_pd(kd, set(neg_ln2_lo_n), _mm256_fmadd_pd(kd, set(neg_ln2_hi_n), x));
    const table_entries t = look_up(ki);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p23 = _mm256_fmadd_pd(r, set(c3), set(c2));
    const __m256d p45 = _mm256_fmadd_pd(r, set(c5), set(c4));
    const __m256d b = _mm256_fmadd_pd(p23, r2, _mm256_add_pd(t.tail, r));
    const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), p45, b);
    const __m256d scale = scale_of(t.sbits, ki);
    return _mm256_fmadd_pd(scale, tmp, scale);
}

QUORVALE_UNFUSED_TARGET inline __m256d exp_block_unfused(__m256d x)
{
    const __m256d kds = _mm256_add_pd(_mm256_mul_pd(x, set(inv_ln2_n)), set(shift));
    const __m256i ki = _mm256_castpd_si256(kds);
    const __m256d kd = _mm256_sub_pd(kds, set(shift));
    const __m256d r = _mm256_add_pd(_mm256_add_pd(x, _mm256_mul_pd(kd, set(neg_ln2_hi_n))),
                                    _mm256_mul_pd(kd, set(neg_ln2_lo_n)));
    const table_entries t = look_up(ki);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d p23 = _mm256_add_pd(set(c2), _mm256_mul_pd(r, set(c3)));
    const __m256d p45 = _mm256_add_pd(set(c4), _mm256_mul_pd(r, set(c5)));
    const __m256d b = _mm256_add_pd(_mm256_add_pd(t.tail, r), _mm256_mul_pd(r2, p23));
    const __m256d tmp = _mm256_add_pd(b, _mm256_mul_pd(_mm256_mul_pd(r2, r2), p45));
    const __m256d scale = scale_of(t.sbits, ki);
    return _mm256_add_pd(scale, _mm256_mul_pd(scale, tmp));
}

}  // namespace exp_lanes_detail

// r[t] = exp(r[t]) for t < n, four at a time.  The lanes off the range
// keep their argument and take the library's exp after each chunk of 64
// values, as do the last n mod 4: with no call inside it, the loop keeps its
// constants in registers.
#define QUORVALE_EXP_LANES_LOOP(block)                                            \
    const index_t whole = n - n % 4;                                              \
    index_t t = 0;                                                                \
    while (t < whole) {                                                           \
        const index_t start = t, end = whole - t > 64 ? t + 64 : whole;           \
        std::uint64_t off = 0;                                                    \
        for (; t < end; t += 4) {                                                 \
            const __m256d x = _mm256_loadu_pd(r + t);                             \
            const __m256d skip = exp_lanes_detail::off_range(x);                  \
            _mm256_storeu_pd(r + t, _mm256_blendv_pd(exp_lanes_detail::block(x), x, skip)); \
            off |= std::uint64_t(_mm256_movemask_pd(skip)) << (t - start);        \
        }                                                                         \
        QUORVALE_LANES_EXP_PROBE((end - start) / 4);                              \
        for (; off != 0; off &= off - 1) {                                        \
            const index_t l = start + __builtin_ctzll(off);                       \
            r[l] = std::exp(r[l]);                                                \
        }                                                                         \
    }                                                                             \
    for (; t < n; ++t) r[t] = std::exp(r[t]);

__attribute__((target("avx2,fma"))) inline void exp_lanes_fused(double* r, index_t n)
{
    QUORVALE_EXP_LANES_LOOP(exp_block_fused)
}

#if defined(__clang__)
__attribute__((target("avx2,no-fma")))
#else
__attribute__((target("avx2")))
#endif
inline void exp_lanes_unfused(double* r, index_t n)
{
    QUORVALE_EXP_LANES_LOOP(exp_block_unfused)
}

#undef QUORVALE_EXP_LANES_LOOP

}  // namespace isa_wide
}  // namespace quorvale

#endif  // QUORVALE_LANES_EXP

#endif
