// The reduction and the composites take one scratch block from R's allocator
// per call, before anything is written to M, and release it before they
// return, also when R abandons the call at one of its interrupt checks.  The
// kernel matrices need none.
#include "host_operations.h"

#include "host_call.h"
#include "matrices/composite.h"
#include "matrices/kernel_matrix.h"

namespace quorvale {
namespace host {
namespace {

// Runs work(scratch) on a reduction's scratch for n points in d coordinates.
// With d == 0 the d x d result has no entry: nothing is computed, no scratch
// is taken, and M is not written.  This is the one place that says so; the
// code under matrices/ is only ever called with d >= 1.
template <class Work>
void with_reduction_scratch(index_t n, index_t d, Work& work)
{
    if (d == 0) return;
    run_with_scratch(reduction_scratch_size(n, d), work);
}

}  // namespace

void kernel_matrix_fm(const point_cloud& p, double theta, double* A)
{
    quorvale::kernel_matrix_fm(p, theta, host_interrupts(), A);
}

void kernel_matrix_fc(const point_cloud& p, double theta, double theta_y, double* A)
{
    quorvale::kernel_matrix_fc(p, theta, theta_y, host_interrupts(), A);
}

void reduction(const reduction_form& f, const double* X, const double* A, double* M)
{
    auto work = [&](double* scratch) {
        quorvale::reduction(f, X, A, scratch, host_interrupts(), M);
    };
    with_reduction_scratch(f.n, f.d, work);
}

void composite_fm(const point_cloud& p, double theta, double* M)
{
    auto work = [&](double* scratch) {
        quorvale::composite_fm(p, theta, scratch, host_interrupts(), M);
    };
    with_reduction_scratch(p.n, p.d, work);
}

void composite_fc(const point_cloud& p, double theta, double theta_y, double* M)
{
    auto work = [&](double* scratch) {
        quorvale::composite_fc(p, theta, theta_y, scratch, host_interrupts(), M);
    };
    with_reduction_scratch(p.n, p.d, work);
}

}  // namespace host
}  // namespace quorvale
