// The tile loops compiled a second time, for AVX2 (four-lane vectors): the
// kernel matrices, the reduction of a stored matrix and the composites, and
// the guard of their lanes exp (exp_guard.cpp).  The
// entry points choose this build or the baseline one at run time (isa.h,
// dispatch.cpp).  Off x86-64 this translation unit is empty.
#define QUORVALE_WIDE_LANES  // read by isa.h, so before float_mode.h
#include "float_mode.h"        // first of the headers, as in every numerical unit
#if defined(QUORVALE_HAVE_WIDE_LANES)
#include "kernel_matrix.cpp"
#include "reduction_workspace.cpp"
#include "reduction.cpp"
#include "reduction_finish.cpp"
#include "composite.cpp"
#include "exp_guard.cpp"
#endif
