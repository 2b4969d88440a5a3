// The guard of the lanes exp (exp_guard.h), compiled in the AVX2 build only
// (wide.cpp includes this file).
//
// Why a short list can stand for the whole function: glibc's exp has been
// one algorithm since 2.29 (a table of 2^(i/128), a polynomial of degree 5,
// the same constants), built in two variants that differ only in whether the
// multiply-adds are fused: its resolver takes the FMA build on processors
// with AVX2 and FMA, the SSE2 or AVX build (the same unfused arithmetic)
// elsewhere.  Those are the two variants of exp_lanes.h, and
// tests/testthat/test-exp-lanes.R checks over 10^8 arguments that the chosen
// one gives the library's doubles.  So the guard only needs to tell which
// variant the library is, and that it is one of them at all: the list holds
// arguments on which the two variants round differently, and the edges of
// the range the lanes take.  What it cannot see is an exp that agrees on
// the list and differs elsewhere (a patched or interposed exp, or a future
// glibc that changes the algorithm but not these doubles): the kernel
// values would then be glibc's, not that exp's.
#include "float_mode.h"

#include "exp_guard.h"

#if defined(QUORVALE_LANES_EXP)
#include <gnu/libc-version.h>
#if __GLIBC_PREREQ(2, 33)
#include <sys/platform/x86.h>
#else
#include <cpuid.h>
#endif

#include <cstdlib>
#include <cstring>

QUORVALE_BEGIN_ISA
namespace {

// Arguments on which the fused and the unfused variants give different
// doubles (a few arguments in 10 000 do), drawn uniformly from [-50, 0],
// [-745, 0], [-512, 512] and [-1, 0], the ranges the kernel sees most; then
// the edges of the range 2^-54 <= |x| < 512 and the rounding of k around
// +-ln2/256.
constexpr double guard_arguments[] = {
    -0x1.ab22a47db8079p+4, -0x1.1b8fa4818e7f8p+5, -0x1.6a06b790aa2b1p+5, -0x1.dee021a6de75cp+3,
    -0x1.b69064bb72222p+4, -0x1.e9329017e12bep+1, -0x1.89d3cc9174313p+6, -0x1.5ca54aa03d884p+8,
    -0x1.795ef979bbc6fp+8, -0x1.d9c6ddb766a28p+5, -0x1.12f87c20a78dp+8,  -0x1.1f9222955c636p+8,
    -0x1.34c0759b707a4p+8, -0x1.03459b9485c5ap+8, 0x1.79c22f747b8b6p+8,  -0x1.1f979686d4d6ep+8,
    -0x1.a88fc35c0dd2cp+7, -0x1.388cd2105fdd8p+6, -0x1.97dfca256b9fdp-1, -0x1.f78cb8a349d2fp-1,
    -0x1.6c84ceb37fdccp-2, -0x1.4b186e1609c0dp-1, -0x1.fafb72a680866p-2, -0x1.56ce2718b0edp-5,
    0x1p-54,               -0x1p-54,              0x1.fffffffffffffp+8,  -0x1.fffffffffffffp+8,
    0x1.62e42fefa39efp-9,  -0x1.62e42fefa39efp-9, 1.0,                   -1.0,
};
constexpr int guard_count = sizeof guard_arguments / sizeof guard_arguments[0];
static_assert(guard_count % 4 == 0, "the lanes take every argument of the list");

bool glibc_with_this_exp()
{
    const char* version = gnu_get_libc_version();
    char* end = nullptr;
    const long major = std::strtol(version, &end, 10);
    if (end == version || *end != '.') return false;
    const long minor = std::strtol(end + 1, nullptr, 10);
    return major > 2 || (major == 2 && minor >= 29);
}

// Whether the fused variant may run.  glibc 2.33 and later say, from what
// they found at start-up, whether FMA is usable (and not turned off by
// GLIBC_TUNABLES): a read of its data, where the cpuid instruction takes
// microseconds in a virtual machine.
bool fma_usable()
{
#if __GLIBC_PREREQ(2, 33)
    return CPU_FEATURE_ACTIVE(FMA);
#else
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_FMA) != 0;
#endif
}

// Whether `variant` gives the doubles `want` on the list, bit for bit.  Not
// inlined: GCC would otherwise warn about the variant's tail loop, which the
// list's length leaves empty.
__attribute__((noinline)) bool agrees(void (*variant)(double*, index_t), const double* want)
{
    double got[guard_count];
    std::memcpy(got, guard_arguments, sizeof got);
    variant(got, guard_count);
    return std::memcmp(got, want, sizeof got) == 0;
}

}  // namespace

exp_path guarded_exp_path()
{
    if (!glibc_with_this_exp()) return exp_path::library;
    double want[guard_count];
    for (int k = 0; k < guard_count; ++k) {
        double x = guard_arguments[k];
        // Hide the argument from the compiler, which would otherwise
        // evaluate exp of a constant itself, correctly rounded.
        __asm__("" : "+x"(x));
        want[k] = std::exp(x);
    }
    if (fma_usable() && agrees(exp_lanes_fused, want)) return exp_path::lanes_fused;
    if (agrees(exp_lanes_unfused, want)) return exp_path::lanes_unfused;
    return exp_path::library;
}

QUORVALE_END_ISA

#endif
