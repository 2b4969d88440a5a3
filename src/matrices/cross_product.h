// The product X'C of the reduction's last stage (n x d by n x d, only the
// entries j <= k), in register blocks of M.
//
// A block holds rows j = the given columns of X and the panel_width columns
// k of C packed side by side (cp[l*panel_width + kk] = C(l, k0 + kk)), its
// lanes running across k: each lane is one entry of M, and it sums its
// terms over l = 0 .. n-1 in ascending order whatever the lane width, so the
// two-lane and four-lane builds give the same doubles.
//
// Two ways to sum, both giving M's entries as hi + lo and both taking in the
// low parts of C:
// - by pairs: the products of two consecutive l, rounded, added in double,
//   and their sum joined to hi + lo without rounding (two-sum), so that a
//   term of n rounds like one of two;
// - exactly: each product split into p + e (Dekker) and every term joined on
//   its own, as if in twice the precision, for the sizes where the pair sums
//   are compensated too.
// Measured against quadruple precision on the accuracy table of the tests
// (five seeds), pairs fell behind the closed form evaluated in R no more
// often than the double-double finish they replace (one to three cases of
// about 45 at n = 300 and 1000); plain runs of 8 terms joined to hi + lo fell
// behind where the double-double finish had not (n = 300, d = 30: 1.2 times
// the closed form's error), and every term joined on its own gained nothing
// over pairs at 1.4 times their cost.
#ifndef QUORVALE_CROSS_PRODUCT_H
#define QUORVALE_CROSS_PRODUCT_H

#include "block_sizes.h"
#include "compensated_sums.h"

QUORVALE_BEGIN_ISA

// The loops over a block's rows and vectors are unrolled whole, so that its
// sums stay in registers (-O2 alone keeps them in memory).
#define QUORVALE_UNROLLED _Pragma("GCC unroll 16")

// The two ways to sum a block above, as the finish chooses them.
enum class product_sums { by_pairs, exact };

// Rows of a block: its sums and their low parts fill eight vector registers
// (the exact sums spill some of their operands).
constexpr int summed_rows = 4 / (panel_width / lane_width);
constexpr int exact_rows = summed_rows;
static_assert(panel_width / lane_width <= 4 && exact_rows >= 1, "a block has rows");

// A packed chunk of rows of C (2 or 3 x 16 KiB) stays in the first-level
// cache while the blocks of rows of X' pass over it.
static_assert(chunk_rows % 2 == 0, "the sums by pairs pair the same rows in every chunk");

// The packed panel of rows l0 .. l0+chunk_rows-1 and columns
// k0 .. k0+panel_width-1 of C = hi + lo (n x d each): values, the high
// halves of their Dekker splits, low parts.  Columns past d are zero.
struct packed_panel {
    const double* c;
    const double* c_split;
    const double* c_lo;
};

// A block's sums so far, hi and lo (R x panel_width, row-major), to and from
// the registers that carry them through its rows.
template <int R>
__attribute__((always_inline)) inline void load_block_sums(
    const double* out_hi, const double* out_lo, lanes (&hi)[R][panel_width / lane_width],
    lanes (&lo)[R][panel_width / lane_width])
{
    QUORVALE_UNROLLED
    for (int r = 0; r < R; ++r)
        QUORVALE_UNROLLED
        for (int v = 0; v < panel_width / lane_width; ++v) {
            hi[r][v] = load_lanes(out_hi + r * panel_width + v * lane_width);
            lo[r][v] = load_lanes(out_lo + r * panel_width + v * lane_width);
        }
}

template <int R>
__attribute__((always_inline)) inline void store_block_sums(
    const lanes (&hi)[R][panel_width / lane_width], const lanes (&lo)[R][panel_width / lane_width],
    double* out_hi, double* out_lo)
{
    QUORVALE_UNROLLED
    for (int r = 0; r < R; ++r)
        QUORVALE_UNROLLED
        for (int v = 0; v < panel_width / lane_width; ++v) {
            store_lanes(out_hi + r * panel_width + v * lane_width, hi[r][v]);
            store_lanes(out_lo + r * panel_width + v * lane_width, lo[r][v]);
        }
}

// Shape: x[r] points at a column of X, rows l0 .. l0+count-1 of it, r < R;
// the panel holds the same rows of C; hi and lo are R x panel_width,
// row-major, the sums so far, to which the rows' terms are added.  Sums
// exactly: hi + lo += x (c + c_lo) term by term, the product x c split
// exactly, x c_lo rounded into the low part.
template <int R>
inline void product_block_exact(const double* const* x, const packed_panel& p, index_t count,
                                double* __restrict out_hi, double* __restrict out_lo)
{
    constexpr int nv = panel_width / lane_width;
    lanes hi[R][nv], lo[R][nv];
    load_block_sums<R>(out_hi, out_lo, hi, lo);
    for (index_t l = 0; l < count; ++l) {
        const index_t o = l * panel_width;
        lanes c[nv], ch[nv], cl[nv], clo[nv];
        QUORVALE_UNROLLED
        for (int v = 0; v < nv; ++v) {
            c[v] = load_lanes(p.c + o + v * lane_width);
            ch[v] = load_lanes(p.c_split + o + v * lane_width);
            cl[v] = c[v] - ch[v];
            clo[v] = load_lanes(p.c_lo + o + v * lane_width);
        }
        QUORVALE_UNROLLED
        for (int r = 0; r < R; ++r) {
            const double xl = x[r][l];
            double xh, xt;
            split(xl, xh, xt);
            const lanes X = splat(xl), XH = splat(xh), XT = splat(xt);
            QUORVALE_UNROLLED
            for (int v = 0; v < nv; ++v) {
                add_exact_product(c[v], ch[v], cl[v], X, XH, XT, hi[r][v], lo[r][v]);
                lo[r][v] = lo[r][v] + clo[v] * X;
            }
        }
    }
    store_block_sums<R>(hi, lo, out_hi, out_lo);
}

// The same shape, by pairs: x_l c_l + x_{l+1} c_{l+1} rounded, then joined to
// hi + lo; x c_lo of the pair rounded into the low part.  An odd last term
// joins on its own (so count is even but for the last rows of X).
template <int R>
inline void product_block_summed(const double* const* x, const packed_panel& p, index_t count,
                                 double* __restrict out_hi, double* __restrict out_lo)
{
    constexpr int nv = panel_width / lane_width;
    lanes hi[R][nv], lo[R][nv];
    load_block_sums<R>(out_hi, out_lo, hi, lo);
    index_t l = 0;
    for (; l + 1 < count; l += 2) {
        const index_t o = l * panel_width;
        lanes c0[nv], c1[nv], clo0[nv], clo1[nv];
        QUORVALE_UNROLLED
        for (int v = 0; v < nv; ++v) {
            c0[v] = load_lanes(p.c + o + v * lane_width);
            c1[v] = load_lanes(p.c + o + panel_width + v * lane_width);
            clo0[v] = load_lanes(p.c_lo + o + v * lane_width);
            clo1[v] = load_lanes(p.c_lo + o + panel_width + v * lane_width);
        }
        QUORVALE_UNROLLED
        for (int r = 0; r < R; ++r) {
            const lanes X0 = splat(x[r][l]), X1 = splat(x[r][l + 1]);
            QUORVALE_UNROLLED
            for (int v = 0; v < nv; ++v) {
                add_to_lanes<low_part::added>(hi[r][v], lo[r][v], X0 * c0[v] + X1 * c1[v],
                                              X0 * clo0[v] + X1 * clo1[v]);
            }
        }
    }
    for (; l < count; ++l) {
        const index_t o = l * panel_width;
        QUORVALE_UNROLLED
        for (int r = 0; r < R; ++r) {
            const lanes X = splat(x[r][l]);
            QUORVALE_UNROLLED
            for (int v = 0; v < nv; ++v) {
                add_to_lanes<low_part::added>(hi[r][v], lo[r][v],
                                              X * load_lanes(p.c + o + v * lane_width),
                                              X * load_lanes(p.c_lo + o + v * lane_width));
            }
        }
    }
    store_block_sums<R>(hi, lo, out_hi, out_lo);
}

QUORVALE_END_ISA

#endif
