// The scratch block of a reduction cut into its parts, and the choice of the
// centre (reduction.h).
#include "float_mode.h"

#include <cmath>

#include "compensated_sums.h"
#include "reduction_workspace.h"

QUORVALE_BEGIN_ISA
namespace {

// c_k = the mean of column k where every X(l, k) - c_k is exact and the
// points lie on one side of 0 (|X(l, k) - c_k| < |c_k|), else 0: X - 1c' is
// then exactly the centred cloud, and the identity in reduction.h exact.  Far
// from the origin relative to their spread the points lie within a factor 2
// of their mean, and every difference is exact (Sterbenz).  Nearer, centring
// gains little, and its update's rounding came out larger than the
// cancellation it saves (accuracy table of the tests, against quadruple
// precision).
bool choose_centre(const double* X, index_t n, index_t d, double* centred, double* c)
{
    bool any = false;
    for (index_t k = 0; k < d; ++k) {
        const double* x = X + k * n;
        double total = 0.0;
        for (index_t l = 0; l < n; ++l) total += x[l];
        const double ck = total / static_cast<double>(n);
        bool far = std::isfinite(ck) && ck != 0.0;
        for (index_t l = 0; l < n && far; ++l) {
            const dd t = two_sum(x[l], -ck);
            far = (t.lo == 0.0) && std::fabs(t.hi) < std::fabs(ck);
        }
        c[k] = far ? ck : 0.0;
        any = any || far;
    }
    if (any)
        for (index_t k = 0; k < d; ++k)
            for (index_t l = 0; l < n; ++l) centred[l + k * n] = X[l + k * n] - c[k];
    return any;
}

}  // namespace

reduction_workspace start_reduction(double* scratch, const double* X, index_t n, index_t d)
{
    reduction_workspace w;
    double* p = scratch;
    w.sums.B = p;            p += n * d;
    w.sums.B_lo = p;         p += n * d;
    double* centred = p;     p += n * d;
    w.sums.total = p;        p += n;
    w.sums.total_lo = p;     p += n;
    w.skew = p;              p += n;
    w.skew_lo = p;           p += n;
    w.weight = p;            p += n;
    w.panel = p;             p += 3 * chunk_rows * panel_width;
    w.block_sums = p;        p += 2 * panel_width * (d + 2 * panel_width);
    w.centre = p;            p += d;
    w.moments = p;           p += 2 * d;
    w.sums.cols_total = p;   p += tile_edge;
    w.tile = p;              p += tile_edge * tile_edge;
    w.tile_t = p;            p += tile_edge * tile_edge;
    w.sums.packed = p;       p += packed_rows_size;
    w.rows_total = p;
    w.sums.compensated = compensated_pair_sums(n);
    for (index_t t = 0; t < 2 * n * d; ++t) scratch[t] = 0.0;
    for (index_t t = 0; t < 4 * n; ++t) w.sums.total[t] = 0.0;  // totals and skew
    // The tiles are copied whole, unused entries of diagonal tiles included.
    for (index_t t = 0; t < 2 * tile_edge * tile_edge; ++t) w.tile[t] = 0.0;
    w.is_centred = choose_centre(X, n, d, centred, w.centre);
    w.points = w.is_centred ? centred : X;
    return w;
}

QUORVALE_END_ISA
