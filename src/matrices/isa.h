// The instruction sets the numerical code is compiled for.
//
// Every translation unit of the tile loops is compiled twice on x86-64: for
// the baseline (two-lane SSE2 vectors) and, in wide.cpp, for AVX2
// (four lanes); the entry points choose at run time (dispatch.cpp).  Each
// lane does the same IEEE operations in the same order either way, and no
// multiply-add is fused (float_mode.h), so both give the same doubles.  The
// code of each build lives in its own namespace, so that the inline
// functions of the two builds never stand for one another at link time.
// GCC and clang compile functions for AVX2 on request on every x86-64
// object format (ELF, Mach-O and PE), so the AVX2 build exists on all.
#ifndef QUORVALE_ISA_H
#define QUORVALE_ISA_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) \
    && !defined(QUORVALE_BASELINE_ONLY)
#define QUORVALE_HAVE_WIDE_LANES 1
#endif

// Between QUORVALE_BEGIN_ISA and QUORVALE_END_ISA, and only there, functions
// are compiled for their build's instruction set: the standard headers and
// the code shared by the two builds stay baseline code in every object, so
// that whichever copy of a weak symbol the linker keeps runs on any x86-64.
// clang also loses FMA there: with -ffp-contract=fast (which -ffast-math and
// -Ofast imply) it fuses a multiply and an add wherever the target has FMA,
// whatever the pragmas of float_mode.h say.  (On ARM64, where FMA is part of
// the base instruction set, clang 14 offers no way to refuse it from the
// source; GCC's pragma holds everywhere.)
#if defined(QUORVALE_WIDE_LANES)
#define QUORVALE_ISA isa_wide
#if defined(__clang__)
#define QUORVALE_TARGET_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,no-fma\"))), apply_to = function)")
#define QUORVALE_TARGET_END _Pragma("clang attribute pop")
#else
#define QUORVALE_TARGET_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define QUORVALE_TARGET_END _Pragma("GCC pop_options")
#endif
#else
#define QUORVALE_ISA isa_base
#if defined(__clang__) && defined(__x86_64__)
#define QUORVALE_TARGET_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"no-fma\"))), apply_to = function)")
#define QUORVALE_TARGET_END _Pragma("clang attribute pop")
#else
#define QUORVALE_TARGET_BEGIN
#define QUORVALE_TARGET_END
#endif
#endif

#define QUORVALE_BEGIN_ISA namespace quorvale { namespace QUORVALE_ISA { QUORVALE_TARGET_BEGIN
#define QUORVALE_END_ISA QUORVALE_TARGET_END } }

// An operation's declarations, inside namespace quorvale: once for the
// processor at hand (the functions of dispatch.cpp) and once in each build's
// namespace (the functions those forward to).
#define QUORVALE_DECLARE_IN_EACH_BUILD(declarations) \
    declarations namespace isa_base { declarations } namespace isa_wide { declarations }

#endif
