// The library's exported entry points, in R's .C calling form: every argument
// arrives as a pointer to the first element of an integer or double vector.
// Each one reads its scalars, refuses sizes that cannot describe its arrays
// by writing nothing, and hands plain values to the operation of the same
// name in boundary/ (host_operations.h), which runs it under matrices/.
#include "quorvale.h"

#include <climits>

#include "boundary/host_operations.h"

// The six names the library exports; the link step exports nothing else
// (tools/quorvale.map on ELF, tools/quorvale.exp on Mach-O).  On Windows the
// DLL's exports are the ones quorvale-win.def lists.
#if defined(_WIN32)
#define QUORVALE_EXPORT
#else
#define QUORVALE_EXPORT __attribute__((visibility("default")))
#endif

using quorvale::identity_term;
using quorvale::point_cloud;
using quorvale::reduction_form;

namespace {

// The caller's arrays are R vectors, whose lengths (n*d for X, d*d for M and
// n*n for a kernel matrix) are at most INT_MAX; sizes beyond that, or
// negative ones, cannot describe them.
bool fits(long long length) { return length <= INT_MAX; }

bool sizes_describe_arrays(const int* n, const int* d)
{
    const long long nn = *n, dd = *d;
    return nn >= 0 && dd >= 0 && fits(nn * dd) && fits(dd * dd);
}

bool sizes_describe_arrays_with_kernel(const int* n, const int* d)
{
    const long long nn = *n;
    return sizes_describe_arrays(n, d) && fits(nn * nn);
}

}  // namespace

extern "C" {

QUORVALE_EXPORT void Afm(const double* X, const double* y, const int* n, const int* d,
                         const double* theta, double* A)
{
    if (!sizes_describe_arrays_with_kernel(n, d)) return;
    quorvale::host::kernel_matrix_fm(point_cloud{X, y, *n, *d}, *theta, A);
}

QUORVALE_EXPORT void Afc(const double* X, const double* y, const int* n, const int* d,
                         const double* theta, const double* theta_y, double* A)
{
    if (!sizes_describe_arrays_with_kernel(n, d)) return;
    quorvale::host::kernel_matrix_fc(point_cloud{X, y, *n, *d}, *theta, *theta_y, A);
}

QUORVALE_EXPORT void Mnorm(const double* X, const double* A, const int* n, const int* d,
                           const double* theta, const double* s, double* M)
{
    if (!sizes_describe_arrays_with_kernel(n, d)) return;
    quorvale::host::reduction(reduction_form{*n, *d, *theta, *s, identity_term::omitted}, X, A,
                              M);
}

QUORVALE_EXPORT void IplusMnorm(const double* X, const double* A, const int* n, const int* d,
                                const double* theta, const double* s, double* M)
{
    if (!sizes_describe_arrays_with_kernel(n, d)) return;
    quorvale::host::reduction(reduction_form{*n, *d, *theta, *s, identity_term::added}, X, A,
                              M);
}

QUORVALE_EXPORT void vecMfmn(const double* X, const double* y, const int* n, const int* d,
                             const double* theta, double* M)
{
    if (!sizes_describe_arrays(n, d)) return;
    quorvale::host::composite_fm(point_cloud{X, y, *n, *d}, *theta, M);
}

QUORVALE_EXPORT void vecMfcn(const double* X, const double* y, const int* n, const int* d,
                             const double* theta, const double* theta_y, double* M)
{
    if (!sizes_describe_arrays(n, d)) return;
    quorvale::host::composite_fc(point_cloud{X, y, *n, *d}, *theta, *theta_y, M);
}

}  // extern "C"
