/*
 * In-process timing of routines in R's .C calling form.
 *
 * Every argument of such a routine is a pointer to the first element of an
 * integer or double vector, so one caller serves them all: it is handed each
 * routine's address with a list of R vectors, made once by the caller and
 * reused by every timed call, and calls the routine with their data
 * pointers, dispatching on the number of arguments as .C itself does.
 * Outputs are written in place into those vectors, so they can be read back
 * after the timing.
 */
#include <stdlib.h>
#include <time.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#define MAX_ARGS 8

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
}

typedef void (*fn3)(void *, void *, void *);
typedef void (*fn4)(void *, void *, void *, void *);
typedef void (*fn5)(void *, void *, void *, void *, void *);
typedef void (*fn6)(void *, void *, void *, void *, void *, void *);
typedef void (*fn7)(void *, void *, void *, void *, void *, void *, void *);
typedef void (*fn8)(void *, void *, void *, void *, void *, void *, void *, void *);

static void call_routine(DL_FUNC f, void **p, int nargs)
{
    switch (nargs) {
    case 3: ((fn3) f)(p[0], p[1], p[2]); break;
    case 4: ((fn4) f)(p[0], p[1], p[2], p[3]); break;
    case 5: ((fn5) f)(p[0], p[1], p[2], p[3], p[4]); break;
    case 6: ((fn6) f)(p[0], p[1], p[2], p[3], p[4], p[5]); break;
    case 7: ((fn7) f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6]); break;
    case 8: ((fn8) f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]); break;
    }
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *) a, y = *(const double *) b;
    return (x > y) - (x < y);
}

/* Seconds on the monotonic clock, for timing R calls with finer steps than
 * proc.time(). */
SEXP bench_now(void)
{
    return ScalarReal(now_seconds());
}

/* Returns the free memory at the top of the malloc heap to the system, so
 * that the next large blocks are fresh pages, whatever ran before. */
SEXP bench_trim(void)
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return R_NilValue;
}

/* Data pointers of a list of double and integer vectors, in order. */
static int routine_arguments(SEXP args, void **p)
{
    if (TYPEOF(args) != VECSXP) error("args must be a list");
    int nargs = length(args);
    if (nargs < 3 || nargs > MAX_ARGS)
        error("%d arguments: only 3 to %d are supported", nargs, MAX_ARGS);
    for (int a = 0; a < nargs; a++) {
        SEXP v = VECTOR_ELT(args, a);
        if (TYPEOF(v) == REALSXP) p[a] = REAL(v);
        else if (TYPEOF(v) == INTSXP) p[a] = INTEGER(v);
        else error("argument %d is neither a double nor an integer vector", a + 1);
    }
    return nargs;
}

static double median_of(double *x, int m)
{
    qsort(x, m, sizeof(double), compare_doubles);
    return m % 2 ? x[m / 2] : 0.5 * (x[m / 2 - 1] + x[m / 2]);
}

/*
 * bench_time(targets, min_rounds, budget): targets is a list of
 * list(address, args).  Times the targets in interleaved rounds, one call of
 * each per round, so that a slow spell of the machine falls on all of them
 * alike.  One untimed warm-up round, then max(min_rounds, budget / warm-up
 * round) rounds, at most 101.  Returns the median seconds of each target,
 * with the number of rounds as attribute "rounds".
 */
SEXP bench_time(SEXP targets, SEXP min_rounds, SEXP budget)
{
    if (TYPEOF(targets) != VECSXP || length(targets) < 1)
        error("targets must be a non-empty list");
    int nt = length(targets);
    DL_FUNC *f = (DL_FUNC *) R_alloc(nt, sizeof(DL_FUNC));
    void **p = (void **) R_alloc((size_t) nt * MAX_ARGS, sizeof(void *));
    int *nargs = (int *) R_alloc(nt, sizeof(int));
    for (int t = 0; t < nt; t++) {
        SEXP target = VECTOR_ELT(targets, t);
        if (TYPEOF(target) != VECSXP || length(target) != 2)
            error("target %d must be list(address, args)", t + 1);
        SEXP address = VECTOR_ELT(target, 0);
        if (TYPEOF(address) != EXTPTRSXP) error("target %d: address is not an external pointer", t + 1);
        f[t] = R_ExternalPtrAddrFn(address);
        if (f[t] == NULL) error("target %d: null routine address", t + 1);
        nargs[t] = routine_arguments(VECTOR_ELT(target, 1), p + (size_t) t * MAX_ARGS);
    }

    double t0 = now_seconds();
    for (int t = 0; t < nt; t++) call_routine(f[t], p + (size_t) t * MAX_ARGS, nargs[t]);
    double warm = now_seconds() - t0;

    double want = asReal(budget) / (warm > 1e-9 ? warm : 1e-9);
    int rounds = asInteger(min_rounds);
    if (want > rounds) rounds = want > 101 ? 101 : (int) want;
    double *times = (double *) R_alloc((size_t) nt * rounds, sizeof(double));
    for (int r = 0; r < rounds; r++)
        for (int t = 0; t < nt; t++) {
            t0 = now_seconds();
            call_routine(f[t], p + (size_t) t * MAX_ARGS, nargs[t]);
            times[(size_t) t * rounds + r] = now_seconds() - t0;
        }

    SEXP out = PROTECT(allocVector(REALSXP, nt));
    for (int t = 0; t < nt; t++) REAL(out)[t] = median_of(times + (size_t) t * rounds, rounds);
    setAttrib(out, install("rounds"), ScalarInteger(rounds));
    UNPROTECT(1);
    return out;
}
