// The O(n d^2) end of the reductions: from the pair sums of the centred
// points to the d x d matrix (reduction.h).  The O(n) and O(n d) steps run in
// double-double, so that the only roundings left are those of the pair sums
// within a tile and of the products of X'C (cross_product.h), which are exact
// too where the pair sums are compensated.
#include "float_mode.h"

#include <cmath>

#include "cross_product.h"
#include "reduction_finish.h"

QUORVALE_BEGIN_ISA
namespace {

// The pair and row weights, scaled by sigma: alpha = 2 theta^2 + ... passes
// the largest double from |theta| ~ 9.5e153, where the reduction's value is
// still finite (all off-diagonal kernel values 0, unless points coincide).
// From |theta| = 2^500 every weight and sum is scaled by sigma = 2^-k, exactly
// but for subnormals, and M by 2^k at the end: k = 1000 keeps alpha sigma
// small and K(l, l) sigma a normal number; only from |theta| = 2^1010 does k
// grow with theta, and K(l, l) sigma lose bits.  Below 2^500, sigma = 1 and
// nothing is scaled.
struct scaled_weights {
    dd alpha;
    dd beta;
    double sigma;
    int k;
};

scaled_weights weights_of(double theta)
{
    // beta = 2 theta (theta + 1) and alpha = beta + 1 as hi + lo: in double,
    // theta + 1 and the products would round, and M with them.
    const dd t1 = two_sum(theta, 1.0);
    if (!(std::fabs(theta) >= 0x1p500) || !std::isfinite(theta)) {
        const dd beta = mul(t1, 2.0 * theta);
        return {add(beta, dd{1.0, 0.0}), beta, 1.0, 0};
    }
    const int k = std::max(1000, 2 * std::ilogb(theta) - 1018);
    const int half = k / 2, rest = k - half;
    const dd beta = mul(dd{std::ldexp(t1.hi, -half), std::ldexp(t1.lo, -half)},
                        2.0 * std::ldexp(theta, -rest));
    const double sigma = std::ldexp(1.0, -k);
    return {add(beta, dd{sigma, 0.0}), beta, sigma, k};
}

dd sum_of(const double* hi, const double* lo, index_t n)
{
    dd total{0.0, 0.0};
    for (index_t l = 0; l < n; ++l) total = add(total, dd{hi[l], lo[l]});
    return total;
}

// hi + lo of a block entry as a double-double; where a sum overflowed, its
// low part means nothing and the plain sum in hi stands.
dd settled(double hi, double lo)
{
    if (!std::isfinite(lo)) lo = 0.0;
    return settle(two_sum(hi, lo), hi);
}

// The centring's update (reduction.h): h_l = sigma (K(l, l) + c'_l) +
// sigma alpha skew_l, v = X'h into moments (hi, then lo, d each), and
// returns w = 1'h.
dd centring_moments(const reduction_workspace& w, index_t n, index_t d,
                    const scaled_weights& ws)
{
    const pair_sums& p = w.sums;
    dd total{0.0, 0.0};
    for (index_t l = 0; l < n; ++l) {
        const dd h = add(add(dd{w.weight[l] * ws.sigma, 0.0},
                             mul(dd{p.total[l], p.total_lo[l]}, ws.sigma)),
                         mul(dd{w.skew[l], w.skew_lo[l]}, ws.alpha));
        w.skew[l] = h.hi;
        w.skew_lo[l] = h.lo;
        total = add(total, h);
    }
    for (index_t k = 0; k < d; ++k) {
        const double* x = w.points + k * n;
        dd v{0.0, 0.0};
        for (index_t l = 0; l < n; ++l) v = add(v, mul(dd{w.skew[l], w.skew_lo[l]}, x[l]));
        w.moments[k] = v.hi;
        w.moments[d + k] = v.lo;
    }
    return total;
}

// Rows l0 .. l0+rows-1 and columns k0 .. k0+panel_width-1 of C (hi in B, lo
// in B_lo, n x d) side by side into w.panel, and their low parts; for the
// exact sums also the split halves.  Columns past d are zero.
packed_panel pack_chunk(const reduction_workspace& w, index_t n, index_t d, index_t l0,
                        index_t rows, index_t k0, bool exact)
{
    double* c = w.panel;
    double* c_split = w.panel + panel_width * chunk_rows;
    double* c_lo = w.panel + 2 * panel_width * chunk_rows;
    for (index_t kk = 0; kk < panel_width; ++kk) {
        const index_t k = k0 + kk;
        if (k >= d) {
            for (index_t l = 0; l < rows; ++l)
                c[l * panel_width + kk] = c_lo[l * panel_width + kk] =
                    c_split[l * panel_width + kk] = 0.0;
            continue;
        }
        const double* C = w.sums.B + k * n + l0;
        const double* C_lo = w.sums.B_lo + k * n + l0;
        for (index_t l = 0; l < rows; ++l) {
            c[l * panel_width + kk] = C[l];
            c_lo[l * panel_width + kk] = C_lo[l];
            if (!exact) continue;
            double vh, vl;
            split(C[l], vh, vl);
            c_split[l * panel_width + kk] = vh;
        }
    }
    return packed_panel{c, c_split, c_lo};
}

// What turns an entry of X'C into an entry of M.
struct entry_form {
    index_t d;
    double s;
    double n2;
    bool adds_identity;
    dd identity_value;      // sigma s theta sum(K), on the diagonal
    int unscale;            // M = 2^unscale times the scaled value
    const double* centre;   // nullptr when not centred
    const double* moments;  // v: hi, then lo
    dd weight_total;        // w
};

double entry_of(const entry_form& e, dd xc, index_t j, index_t k)
{
    dd m = xc;
    if (e.centre) {
        const dd vj{e.moments[j], e.moments[e.d + j]}, vk{e.moments[k], e.moments[e.d + k]};
        const double cj = e.centre[j], ck = e.centre[k];
        m = add(m, add(add(mul(vj, ck), mul(vk, cj)), mul(mul(e.weight_total, cj), ck)));
    }
    dd sm = mul(m, e.s);
    if (e.adds_identity && j == k) sm = add(sm, e.identity_value);
    const double v = div(sm, e.n2);
    return std::ldexp(v, e.unscale);  // exact, and v itself when unscale is 0
}

// M's entries j <= k from the product X'C: panel by panel of columns of C,
// and within a panel chunk by chunk of rows, block by block of rows of X'.
// Each entry's terms still come in ascending l, the chunks' sums carried
// from one chunk to the next in w.block_sums.
template <int R, product_sums sums>
void product_to_entries(const reduction_workspace& w, index_t n, const entry_form& e,
                        work_meter& meter, double* M)
{
    constexpr bool exact = sums == product_sums::exact;
    const index_t d = e.d;
    constexpr index_t block = R * panel_width;
    double* sums_hi = w.block_sums;
    double* sums_lo = w.block_sums + panel_width * (d + 2 * panel_width);
    for (index_t k0 = 0; k0 < d; k0 += panel_width) {
        const index_t k1 = std::min(d, k0 + panel_width);
        const index_t blocks = (k1 + R - 1) / R;
        for (index_t t = 0; t < blocks * block; ++t) sums_hi[t] = sums_lo[t] = 0.0;
        for (index_t l0 = 0; l0 < n; l0 += chunk_rows) {
            const index_t rows = std::min(chunk_rows, n - l0);
            const packed_panel pp = pack_chunk(w, n, d, l0, rows, k0, exact);
            for (index_t b = 0; b < blocks; ++b) {
                const double* x[R];
                for (int r = 0; r < R; ++r)
                    x[r] = w.points + std::min(b * R + r, d - 1) * n + l0;
                if constexpr (exact)
                    product_block_exact<R>(x, pp, rows, sums_hi + b * block, sums_lo + b * block);
                else
                    product_block_summed<R>(x, pp, rows, sums_hi + b * block,
                                            sums_lo + b * block);
                meter.add(rows * block * (exact ? 8 : 4));
            }
        }
        for (index_t j = 0; j < k1; ++j)
            for (index_t k = std::max(k0, j); k < k1; ++k) {
                const index_t t = (j / R) * block + (j % R) * panel_width + (k - k0);
                const double m = entry_of(e, settled(sums_hi[t], sums_lo[t]), j, k);
                M[j + k * d] = m;
                M[k + j * d] = m;
            }
    }
}

}  // namespace

void finish_reduction(const reduction_form& f, const reduction_workspace& w,
                      work_meter& meter, double* M)
{
    const index_t n = f.n, d = f.d;
    const scaled_weights ws = weights_of(f.theta);
    const dd minus_beta{-ws.beta.hi, -ws.beta.lo};
    const pair_sums& p = w.sums;

    // sum(K): the diagonal plus the off-diagonal column totals.
    dd kernel_total = sum_of(p.total, p.total_lo, n);
    for (index_t l = 0; l < n; ++l) kernel_total = add(kernel_total, dd{w.weight[l], 0.0});
    if (ws.k) kernel_total = mul(kernel_total, ws.sigma);

    const dd weight_total = w.is_centred ? centring_moments(w, n, d, ws) : dd{0.0, 0.0};

    // Per-point weights g_l = K(l, l) (alpha - beta) - c'_l beta, alpha - beta = 1,
    // stored as hi in weight, lo in total_lo (the totals are not needed again).
    for (index_t l = 0; l < n; ++l) {
        const dd g = add(dd{w.weight[l] * ws.sigma, 0.0},
                         mul(dd{p.total[l], p.total_lo[l]}, minus_beta));
        w.weight[l] = g.hi;
        p.total_lo[l] = g.lo;
    }

    // Rows of C = alpha B + diag(g) X, in place of B.
    for (index_t k = 0; k < d; ++k) {
        double* Bk = p.B + k * n;
        double* Bk_lo = p.B_lo + k * n;
        const double* Xk = w.points + k * n;
        for (index_t l = 0; l < n; ++l) {
            const dd c = add(mul(dd{Bk[l], Bk_lo[l]}, ws.alpha),
                             mul(dd{w.weight[l], p.total_lo[l]}, Xk[l]));
            Bk[l] = c.hi;
            Bk_lo[l] = c.lo;
        }
        meter.add(n * dd_units);
    }

    // M = s X'C / n^2, one triangle then its mirror; the identity term is
    // s theta sum(K) / n^2 on the diagonal, added before the one rounding.
    const bool adds_identity = (f.identity == identity_term::added);
    const entry_form e{d,
                       f.s,
                       static_cast<double>(n * n),
                       adds_identity,
                       adds_identity ? mul(mul(kernel_total, f.s), f.theta) : dd{0.0, 0.0},
                       ws.k,
                       w.is_centred ? w.centre : nullptr,
                       w.moments,
                       weight_total};
    if (p.compensated)
        product_to_entries<exact_rows, product_sums::exact>(w, n, e, meter, M);
    else
        product_to_entries<summed_rows, product_sums::by_pairs>(w, n, e, meter, M);
}

QUORVALE_END_ISA
