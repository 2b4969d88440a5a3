// Floating-point mode and instruction set of the numerical translation units.
//
// Include this first, before any other header, so that every function in the
// translation unit, inlined library code included, is compiled the same way.
//
// Kernel entries must be the very doubles of their formula: a multiply and an
// add are never fused into one rounding (on ARM64, and on x86-64 built with
// FMA, the compiler would otherwise contract them).  The hot loops are written
// to be vectorised across independent pairs; -O2 alone vectorises few of them,
// so the loop vectoriser is asked for here rather than with a build flag.
// Neither option reorders or reassociates floating-point arithmetic.
// wide.cpp defines QUORVALE_WIDE_LANES before including this: its
// functions are compiled for AVX2 (not FMA), see isa.h.
#ifndef QUORVALE_FLOAT_MODE_H
#define QUORVALE_FLOAT_MODE_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#if defined(QUORVALE_WIDE_LANES)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#endif
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "tree-vectorize", "vect-cost-model=dynamic")
#if defined(QUORVALE_WIDE_LANES)
#pragma GCC target("avx2")
#endif
#endif

#include "isa.h"

#endif
