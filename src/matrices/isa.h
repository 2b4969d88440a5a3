// The instruction sets the numerical code is compiled for.
//
// Every translation unit of the tile loops is compiled twice on x86-64: for
// the baseline (two-lane SSE2 vectors) and, in wide.cpp, for AVX2
// (four lanes); the entry points choose at run time (dispatch.cpp).  Each
// lane does the same IEEE operations in the same order either way, and no
// multiply-add is fused (float_mode.h), so both give the same doubles.  The
// code of each build lives in its own namespace, so that the inline
// functions of the two builds never stand for one another at link time.
#ifndef QUORVALE_ISA_H
#define QUORVALE_ISA_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && defined(__ELF__) \
    && !defined(QUORVALE_BASELINE_ONLY)
#define QUORVALE_HAVE_WIDE_LANES 1
#endif

#if defined(QUORVALE_WIDE_LANES)
#define QUORVALE_ISA isa_wide
#else
#define QUORVALE_ISA isa_base
#endif

#define QUORVALE_BEGIN_ISA namespace quorvale { namespace QUORVALE_ISA {
#define QUORVALE_END_ISA } }

#endif
