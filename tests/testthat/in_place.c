/* Test harness: calls an entry point of the library on R's own vectors, in
 * place, as a C caller would; .C would hand the entry point copies and drop
 * them when the call fails.  Also lowers this process's address-space limit,
 * so that the next large allocation fails as it would on a full machine. */
#include <R.h>
#include <Rinternals.h>
#include <sys/resource.h>

typedef void (*entry6)(void *, void *, void *, void *, void *, void *);
typedef void (*entry7)(void *, void *, void *, void *, void *, void *, void *);

static void *data_of(SEXP v)
{
    return TYPEOF(v) == INTSXP ? (void *) INTEGER(v) : (void *) REAL(v);
}

SEXP call_in_place(SEXP symbol, SEXP args)
{
    DL_FUNC f = R_ExternalPtrAddrFn(symbol);
    void *p[7];
    int k = length(args);
    for (int i = 0; i < k && i < 7; i++) p[i] = data_of(VECTOR_ELT(args, i));
    if (k == 6) ((entry6) f)(p[0], p[1], p[2], p[3], p[4], p[5]);
    else if (k == 7) ((entry7) f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    else error("an entry point takes 6 or 7 arguments");
    return R_NilValue;
}

/* Sets the soft limit on the address space to `bytes` (Inf: as it was). */
SEXP limit_address_space(SEXP bytes)
{
    struct rlimit r;
    getrlimit(RLIMIT_AS, &r);
    double b = asReal(bytes);
    r.rlim_cur = R_FINITE(b) ? (rlim_t) b : r.rlim_max;
    if (setrlimit(RLIMIT_AS, &r) != 0) error("setrlimit failed");
    return R_NilValue;
}

/* The bytes the C library's allocator holds for the process's live
 * blocks (in its arenas and mapped on their own), freed ones not counted:
 * what a leak raises, whatever the allocator keeps resident for reuse.
 * NA where the C library does not say (not glibc 2.33 or later). */
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
SEXP heap_in_use(void)
{
    struct mallinfo2 m = mallinfo2();
    return ScalarReal((double) m.uordblks + (double) m.hblkhd);
}
#else
SEXP heap_in_use(void)
{
    return ScalarReal(NA_REAL);
}
#endif
