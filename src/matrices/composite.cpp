// The composites (composite.h): each tile of kernel values is computed,
// reduced and dropped.  Tile by tile this does what storing the matrix and
// reduction() do, in the same order, so the results are the same doubles.
#include "float_mode.h"

#include "block_copy.h"
#include "composite.h"
#include "kernel_tile.h"
#include "pair_tile.h"
#include "reduction_finish.h"
#include "reduction_workspace.h"
#include "row_totals.h"

QUORVALE_BEGIN_ISA
namespace {

// Column-major copy of a row-major tile (on a diagonal tile the entries
// j <= i, never read, come along).
void transpose_tile(index_t ni, index_t nj, const double* tile, double* tile_t)
{
    transpose_block(tile, tile_edge, nj, ni, tile_t, tile_edge);
}

template <class Kernel>
void composite(const point_cloud& p, const Kernel& kernel, double theta, double* scratch,
               interrupt_check check, double* M)
{
    const reduction_workspace w = start_reduction(scratch, p.x, p.n, p.d);
    work_meter meter(check);
    for_each_upper_tile(p.n, [&](index_t i0, index_t ni, index_t j0, index_t nj) {
        // The kernel values come from the points as given, as in the stored
        // matrix; the pair sums from the centred ones, as in reduction.
        kernel_tile(p, kernel, i0, ni, j0, nj, w.tile, tile_edge);
        transpose_tile(ni, nj, w.tile, w.tile_t);
        const tile_span span{i0, ni, j0, nj};
        pair_tile(w.points, p.n, p.d, span, tile_values{w.tile, tile_edge, w.tile_t, tile_edge},
                  w.sums);
        add_row_totals_by_columns(span, w.tile_t, tile_edge, w.rows_total, w.sums);
        meter.add(ni * nj * (3 * p.d + exp_units));
    });
    for (index_t l = 0; l < p.n; ++l) w.weight[l] = kernel.diagonal(p, l);
    finish_reduction(reduction_form{p.n, p.d, theta, 1.0, identity_term::added}, w, meter, M);
}

}  // namespace

void composite_fm(const point_cloud& p, double theta, double* scratch,
                  interrupt_check check, double* M)
{
    composite(p, fm_kernel(theta, guarded_exp_path()), theta, scratch, check, M);
}

void composite_fc(const point_cloud& p, double theta, double theta_y, double* scratch,
                  interrupt_check check, double* M)
{
    composite(p, fc_kernel(theta, theta_y, guarded_exp_path()), theta, scratch, check, M);
}

QUORVALE_END_ISA
