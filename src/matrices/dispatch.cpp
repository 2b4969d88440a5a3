// Chooses, call by call, between the baseline build of the tile loops and
// the AVX2 build (isa.h): the processor is asked each time, since the
// library keeps no state.  Both give the same doubles.
#include "float_mode.h"

#include "composite.h"
#include "kernel_matrix.h"
#include "reduction.h"

#if defined(QUORVALE_HAVE_WIDE_LANES)
#include <cpuid.h>
#endif

namespace quorvale {

#if defined(QUORVALE_HAVE_WIDE_LANES)
namespace {

// AVX2 instructions, and an operating system that saves the 256-bit registers
// (bits 1 and 2 of XCR0), asked the same way on every x86-64 system.
bool wide_lanes()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

}  // namespace

#define QUORVALE_DISPATCH(call) (wide_lanes() ? isa_wide::call : isa_base::call)
#else
#define QUORVALE_DISPATCH(call) (isa_base::call)
#endif

void kernel_matrix_fm(const point_cloud& p, double theta, interrupt_check check, double* A)
{
    QUORVALE_DISPATCH(kernel_matrix_fm(p, theta, check, A));
}

void kernel_matrix_fc(const point_cloud& p, double theta, double theta_y,
                      interrupt_check check, double* A)
{
    QUORVALE_DISPATCH(kernel_matrix_fc(p, theta, theta_y, check, A));
}

void reduction(const reduction_form& f, const double* X, const double* A, double* scratch,
               interrupt_check check, double* M)
{
    QUORVALE_DISPATCH(reduction(f, X, A, scratch, check, M));
}

void composite_fm(const point_cloud& p, double theta, double* scratch, interrupt_check check,
                  double* M)
{
    QUORVALE_DISPATCH(composite_fm(p, theta, scratch, check, M));
}

void composite_fc(const point_cloud& p, double theta, double theta_y, double* scratch,
                  interrupt_check check, double* M)
{
    QUORVALE_DISPATCH(composite_fc(p, theta, theta_y, scratch, check, M));
}

}  // namespace quorvale
