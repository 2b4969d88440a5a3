/* Test build of the lanes exp (src/matrices/exp_lanes.h): the package's AVX2
 * build of the tile loops, compiled into this test library with a counter of
 * the blocks of four lanes that the lanes exp evaluates, and called
 * directly (the package exports only its six entry points).  Compiled from
 * the package sources by helper-exp-lanes.R. */
#include <cstdint>

namespace {
long long lanes_exp_blocks = 0;
}
#define QUORVALE_LANES_EXP_PROBE(blocks) (lanes_exp_blocks += (blocks))
#include "wide.cpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#if defined(QUORVALE_LANES_EXP)
namespace q = quorvale;
namespace qw = quorvale::isa_wide;

namespace {

const char* path_name(q::exp_path p)
{
    switch (p) {
    case q::exp_path::lanes_fused: return "lanes_fused";
    case q::exp_path::lanes_unfused: return "lanes_unfused";
    default: return "library";
    }
}

std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double of_bits(std::uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

struct splitmix {
    std::uint64_t s;
    std::uint64_t next()
    {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    double uniform() { return (next() >> 11) * 0x1p-53; }  // [0, 1)
    double sign() { return (next() & 1) ? -1.0 : 1.0; }
};

// Arguments where an evaluation of exp goes wrong if anywhere: the ranges
// the kernel sees, every binade, any bit pattern, the ties of the rounding
// of k (odd multiples of ln2/256), the edges of the ranges and of the
// results, and runs of consecutive doubles.
void fill(splitmix& g, int set, double* x, int n)
{
    switch (set) {
    case 0: for (int i = 0; i < n; ++i) x[i] = -745.2 * g.uniform(); break;
    case 1: for (int i = 0; i < n; ++i) x[i] = -50.0 * g.uniform(); break;
    case 2:  // magnitudes log-uniform from 1e-300 to 1e3
        for (int i = 0; i < n; ++i) x[i] = g.sign() * std::pow(10.0, -300.0 + 303.0 * g.uniform());
        break;
    case 3: for (int i = 0; i < n; ++i) x[i] = of_bits(g.next()); break;
    case 4:
        for (int i = 0; i < n; ++i)
            x[i] = g.sign() * std::ldexp(double(g.next() >> 44), -int(g.next() % 40));
        break;
    case 5:  // within 16 ulp of j ln2 / 256
        for (int i = 0; i < n; ++i) {
            const double j = double(std::int64_t(g.next() % 378000) - 189000);
            const double c = j * 0x1.62e42fefa39efp-9;
            x[i] = of_bits(bits(c) + (g.next() % 33) - 16);
        }
        break;
    case 6: {  // within 2e6 ulp of the edges
        static const double edges[] = {0x1p-54, 512.0, 1024.0, 708.39, 709.78, 745.13, 0x1p-1022};
        for (int i = 0; i < n; ++i) {
            const double e = edges[g.next() % 7];
            const double c = of_bits(bits(e) + (g.next() % 4000001) - 2000000);
            x[i] = g.sign() * c;
        }
        break;
    }
    default: {  // a run of consecutive doubles from a random start in [-745.2, 710]
        std::uint64_t b = bits(-745.2 + 1455.2 * g.uniform());
        for (int i = 0; i < n; ++i) x[i] = of_bits(b++);
        break;
    }
    }
}

// The arguments no random draw is sure to meet.
std::vector<double> special_arguments()
{
    std::vector<double> v = {0.0, -0.0, NAN, -NAN, INFINITY, -INFINITY, 0x1p-1074, -0x1p-1074,
                             0x1p-1022, -0x1p-1022, 0x1.fffffffffffffp-1023, 0x1.62e42fefa39efp+9,
                             -0x1.74385446d71c3p+9, 0x1.fffffffffffffp+8, -0x1.fffffffffffffp+8};
    for (int e = -1074; e <= 11; ++e) {
        v.push_back(std::ldexp(1.0, e));
        v.push_back(-std::ldexp(1.0, e));
    }
    while (v.size() % 4) v.push_back(1.0);
    return v;
}

struct tally {
    double checked = 0, fused = 0, unfused = 0;
    std::vector<double> first;  // arguments where the chosen path differs
};

void check_block(const double* x, int n, bool with_fma, q::exp_path chosen, tally& t)
{
    std::vector<double> want(n), fused(x, x + n), unfused(x, x + n);
    for (int i = 0; i < n; ++i) want[i] = std::exp(x[i]);
    if (with_fma) qw::exp_lanes_fused(fused.data(), n);
    qw::exp_lanes_unfused(unfused.data(), n);
    for (int i = 0; i < n; ++i) {
        const bool f = with_fma && bits(fused[i]) != bits(want[i]);
        const bool u = bits(unfused[i]) != bits(want[i]);
        t.fused += f;
        t.unfused += u;
        const bool bad = chosen == q::exp_path::lanes_fused ? f : u;
        if (bad && t.first.size() < 10) t.first.push_back(x[i]);
    }
    t.checked += n;
}

bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx"); }

}  // namespace

extern "C" {

/* The path the guard chooses in this process ("no AVX2" without it). */
SEXP exp_lanes_path(void)
{
    return Rf_mkString(has_avx2() ? path_name(qw::guarded_exp_path()) : "no AVX2");
}

/* Both variants against exp() over `count` arguments from the seed: the
 * arguments checked, those where the fused and where the unfused variant
 * differ (NA for fused without FMA), the first arguments where the chosen
 * variant differs. */
SEXP exp_lanes_agreement(SEXP count, SEXP seed)
{
    const bool with_fma = __builtin_cpu_supports("fma");
    const q::exp_path chosen = qw::guarded_exp_path();
    splitmix g{std::uint64_t(Rf_asReal(seed))};
    tally t;
    const std::vector<double> special = special_arguments();
    check_block(special.data(), int(special.size()), with_fma, chosen, t);
    const int block = 1 << 14;
    std::vector<double> x(block);
    const double total = Rf_asReal(count);
    for (int k = 0; t.checked < total; ++k) {
        fill(g, k % 8, x.data(), block);
        check_block(x.data(), block, with_fma, chosen, t);
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(t.checked));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(with_fma ? t.fused : NA_REAL));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(t.unfused));
    SEXP first = Rf_allocVector(REALSXP, R_xlen_t(t.first.size()));
    SET_VECTOR_ELT(out, 3, first);
    std::copy(t.first.begin(), t.first.end(), REAL(first));
    UNPROTECT(1);
    return out;
}

/* The guard's list of arguments. */
SEXP exp_guard_arguments(void)
{
    SEXP out = Rf_allocVector(REALSXP, qw::guard_count);
    std::copy(qw::guard_arguments, qw::guard_arguments + qw::guard_count, REAL(out));
    return out;
}

/* Afc (composite = 0) or vecMfcn (composite = 1) of the AVX2 build, and the
 * blocks of lanes its exp evaluated: list(result, blocks). */
SEXP exp_lanes_blocks_of(SEXP composite, SEXP X, SEXP y, SEXP theta, SEXP theta_y)
{
    const q::index_t n = Rf_length(y), d = Rf_length(X) / (n ? n : 1);
    const q::point_cloud p{REAL(X), REAL(y), n, d};
    const q::interrupt_check never{[](void*) {}, nullptr};
    const bool is_composite = Rf_asInteger(composite) != 0;
    SEXP result = PROTECT(Rf_allocVector(REALSXP, is_composite ? d * d : n * n));
    lanes_exp_blocks = 0;
    if (is_composite) {
        std::vector<double> scratch(std::size_t(q::reduction_scratch_size(n, d)));
        qw::composite_fc(p, Rf_asReal(theta), Rf_asReal(theta_y), scratch.data(), never,
                         REAL(result));
    } else {
        qw::kernel_matrix_fc(p, Rf_asReal(theta), Rf_asReal(theta_y), never, REAL(result));
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, result);
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(double(lanes_exp_blocks)));
    UNPROTECT(2);
    return out;
}

}  // extern "C"

#else  // no lanes exp in this build of the sources

extern "C" SEXP exp_lanes_path(void) { return Rf_mkString("not built"); }

#endif

extern "C" {

/* The doubles next above x; the bits of x as 16 hexadecimal digits, and
 * back. */
SEXP next_up(SEXP x)
{
    SEXP out = Rf_allocVector(REALSXP, XLENGTH(x));
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) REAL(out)[i] = std::nextafter(REAL(x)[i], INFINITY);
    return out;
}

SEXP bits_hex(SEXP x)
{
    SEXP out = PROTECT(Rf_allocVector(STRSXP, XLENGTH(x)));
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
        std::uint64_t b;
        std::memcpy(&b, REAL(x) + i, sizeof b);
        char s[17];
        std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(b));
        SET_STRING_ELT(out, i, Rf_mkChar(s));
    }
    UNPROTECT(1);
    return out;
}

SEXP of_bits_hex(SEXP s)
{
    SEXP out = Rf_allocVector(REALSXP, XLENGTH(s));
    for (R_xlen_t i = 0; i < XLENGTH(s); ++i) {
        const std::uint64_t b = std::strtoull(CHAR(STRING_ELT(s, i)), nullptr, 16);
        std::memcpy(REAL(out) + i, &b, sizeof b);
    }
    return out;
}

}  // extern "C"
