// Unevaluated sums hi + lo of two doubles, for the short O(n d^2) stages of
// the reduction where a few extra operations buy about twice the precision.
// Error-free transformations (Knuth's two-sum, Dekker's product): they need
// exact IEEE rounding of every operation, hence float_mode.h (no contraction).
#ifndef QUORVALE_DOUBLE_DOUBLE_H
#define QUORVALE_DOUBLE_DOUBLE_H

#include <cmath>

#include "isa.h"

QUORVALE_BEGIN_ISA

struct dd {
    double hi;
    double lo;
};

// a + b = s + e exactly.
inline dd two_sum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// Dekker's split of a into hi + lo exactly, hi with at most 26 significant
// bits, so that products of the halves are exact; for one double or lane by
// lane.
template <class V>
inline void split(V a, V& hi, V& lo)
{
    constexpr double splitter = 134217729.0;  // 2^27 + 1
    const V c = splitter * a;
    hi = c - (c - a);
    lo = a - hi;
}

// a * b = p + e exactly (barring overflow), by Dekker's splitting.
inline dd two_prod(double a, double b)
{
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

// Where an infinity or NaN enters, the error terms are meaningless (Inf - Inf):
// the plain double result stands instead, so non-finite values propagate as
// in double arithmetic.
inline dd settle(dd r, double plain)
{
    return (std::isfinite(r.hi) && std::isfinite(r.lo)) ? r : dd{plain, 0.0};
}

inline dd add(dd x, dd y)
{
    const dd s = two_sum(x.hi, y.hi);
    const double lo = s.lo + (x.lo + y.lo);
    const double hi = s.hi + lo;
    return settle({hi, lo - (hi - s.hi)}, x.hi + y.hi);
}

// x * b for a double b.
inline dd mul(dd x, double b)
{
    const dd p = two_prod(x.hi, b);
    const double lo = p.lo + x.lo * b;
    const double hi = p.hi + lo;
    return settle({hi, lo - (hi - p.hi)}, x.hi * b);
}

// x * y.
inline dd mul(dd x, dd y)
{
    const dd p = two_prod(x.hi, y.hi);
    const double lo = p.lo + (x.hi * y.lo + x.lo * y.hi);
    const double hi = p.hi + lo;
    return settle({hi, lo - (hi - p.hi)}, x.hi * y.hi);
}

// (x.hi + x.lo) / b rounded to a double.
inline double div(dd x, double b)
{
    const double q = x.hi / b;
    const dd qb = two_prod(q, b);
    const double r = q + ((x.hi - qb.hi) - qb.lo + x.lo) / b;
    return std::isfinite(r) ? r : q;
}

QUORVALE_END_ISA

#endif
