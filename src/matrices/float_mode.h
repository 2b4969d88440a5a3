// Floating-point mode of the numerical translation units (their instruction
// sets: isa.h).
//
// Every numerical translation unit includes this first, before any other
// header, so that every function in it, the inline library code it
// instantiates included, is compiled the same way.  Only a macro may come
// before it: wide.cpp defines QUORVALE_WIDE_LANES there, which isa.h (at the
// end of this header) reads to choose the instruction set.
//
// IEEE arithmetic whatever flags the user builds R packages with.  The
// compensated sums take the rounding error of each addition as the exact
// (a - s) + b of two_sum(), kernel entries must be the very doubles of their
// formula, and NaN and Inf must travel through to the result.  So here, for
// the whole translation unit:
//  - a multiply and an add are never fused into one rounding (on ARM64, and
//    on x86-64 built with FMA, compilers contract them by default);
//  - -ffast-math and -Ofast (in ~/.R/Makevars, say) are switched off: no
//    reassociation (which would cancel two_sum's error term to zero), no
//    reciprocals, signed zeros kept, and no assumption that NaN and Inf never
//    occur (which folds std::isfinite to true): GCC's optimize pragma and
//    clang's float_control(precise) undo those options for every function
//    that follows.  (clang 14 takes float_control on x86 only; elsewhere it
//    can be told not to reassociate, but not to keep NaN and Inf.)  Neither
//    withdraws the macros that -ffast-math defines, so that is done by hand
//    before the library headers read them: glibc's
//    <math.h> would otherwise declare exp with vector variants, and GCC's
//    vectoriser would call that approximate vector exp in the kernel loops.
// The hot loops are written to be vectorised across independent pairs; -O2
// alone vectorises few of them, so the loop vectoriser is asked for here
// rather than with a build flag.  Neither option reorders or reassociates
// floating-point arithmetic.
#ifndef QUORVALE_FLOAT_MODE_H
#define QUORVALE_FLOAT_MODE_H

#if defined(__clang__)
#if defined(__x86_64__) || defined(__i386__)
#pragma float_control(precise, on)
#else
#pragma clang fp reassociate(off)
#if defined(__FAST_MATH__)
#warning "quorvale: clang keeps -ffast-math's fused multiply-adds and its finite-math assumption on this target; results may differ from those of other builds"
#endif
#endif
#pragma clang fp contract(off)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("no-fast-math", "fp-contract=off", "tree-vectorize", \
                     "vect-cost-model=dynamic")
#endif
#undef __FAST_MATH__
#undef __FINITE_MATH_ONLY__
#define __FINITE_MATH_ONLY__ 0

#include "isa.h"

#endif
