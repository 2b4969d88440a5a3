# Benchmarks of the kernel matrices Afm and Afc, the reductions Mnorm and
# IplusMnorm, and the composites vecMfmn and vecMfcn.
#
# Run from the repository root with the package installed (make bench).
# For each entry point and size it measures, in process (bench/timing.c:
# buffers made once, median of timed calls, CLOCK_MONOTONIC):
#   own      the entry point alone;
#   exp      a bare loop of the n(n-1)/2 exp calls, the floor of any kernel
#            matrix and so of the composites (bench/reference.c);
#   literal  the routine as plain loops at -O2 (bench/reference.c): the
#            kernel formula, the reduction's steps as they read, and the
#            composites as the literal chain through an n x n block;
# and at the R level (gc() and a malloc trim before each call):
#   R fn     the user's total through the package's R function;
#   own (R)  the entry point alone again, in the same rounds as R fn;
#   n x n alloc  matrix(0, n, n), the kernel functions' result allocation;
#   .C noop  .C on a do-nothing routine with the entry point's arguments:
#            the cost of .C copying the arguments and the output;
#   plain R  the same result in plain R: dist(), exp() and tcrossprod() for
#            the kernels; for the reductions the closed form
#            (a X'AX - b X'diag(A1)X) s/n^2 + diag(sum(A) s theta/n^2) through
#            crossprod() on an A already in memory; for the composites the
#            kernel from dist() followed by that closed form;
# and then counts the R-level allocations of one Afc() call.  Each group is
# timed in interleaved rounds (one call of each per round), so the ratios
# within a group hold even when the machine has a slow spell.
#
# Then: IplusMnorm own time over n x d with own/(n^2 d); vecMfcn own time over
# n at d = 10 with own/exp; and the normwise accuracy of IplusMnorm, the plain-R
# closed form and the literal loop against a double-double reference
# (tests/testthat/exact_reduction.c, through the tests' helper-exact.R).
#
# Plain R uses whatever BLAS R loads (printed in the header); run with
# OPENBLAS_NUM_THREADS=1 to keep an OpenBLAS single-threaded.  The long runs
# (peak memory of vecMfcn at n = 20000, time and memory at n = 100000) are in
# bench/memory.R: run it on its own (Rscript bench/memory.R), or set
# QUORVALE_BENCH_MEMORY=1 to have this script run it at the end.

suppressPackageStartupMessages(library(quorvale))
# The references the tests use: reduction_closed_form() (helper-reference.R),
# reduction_exact() and normwise_error() (helper-exact.R).
for (helper in c("helper-reference.R", "helper-exact.R"))
  source(file.path("tests", "testthat", helper))
set.seed(1)
options(width = 160)

sizes <- list(c(n = 2000, d = 10), c(n = 4000, d = 3), c(n = 1000, d = 50))
budget <- 0.4   # seconds spent per measurement, roughly
min_rounds <- 5L

## Build the timing routine and the yardsticks into bench/build ------------

source(file.path("bench", "bench_library.R"))
bench_dll <- build_bench_library(c("timing.c", "reference.c"), "quorvale_bench")
address <- function(name, package) getNativeSymbolInfo(name, package)$address
bench_now <- getNativeSymbolInfo("bench_now", bench_dll)
bench_time <- getNativeSymbolInfo("bench_time", bench_dll)
bench_trim <- getNativeSymbolInfo("bench_trim", bench_dll)

## Helpers named after what they measure -----------------------------------

# Median seconds of compiled routines, each called on its own argument list
# (vectors written in place), timed in interleaved rounds.  `targets` is a
# named list of list(name, package, args).
native_seconds <- function(targets, rounds = min_rounds, seconds = budget * length(targets)) {
  calls <- lapply(targets, function(t) list(address(t$name, t$package), t$args))
  setNames(as.vector(.Call(bench_time, calls, rounds, seconds)), names(targets))
}

# Median seconds of R calls (a named list of functions), timed in interleaved
# rounds.  Before each call: gc() and a trim of the malloc heap, so that every
# call starts from the same state, its large blocks fresh pages as in a first
# call, whatever ran before it.  A function marked self_timed() returns its
# own seconds.
r_call_seconds <- function(fs) {
  once <- function(f) {
    gc()
    .Call(bench_trim)
    if (isTRUE(attr(f, "self_timed"))) return(f())
    t0 <- .Call(bench_now)
    f()
    .Call(bench_now) - t0
  }
  first <- vapply(fs, once, 0)
  rounds <- max(3L, min(15L, ceiling(2 * budget * length(fs) / sum(first))))
  times <- cbind(first, replicate(rounds - 1L, vapply(fs, once, 0)))
  apply(times, 1, median)
}
self_timed <- function(f) structure(f, self_timed = TRUE)

# A call of .C on a do-nothing routine with the entry point's arguments.
dot_c_noop <- function(args) {
  noop <- getNativeSymbolInfo(paste0("noop_", length(args)), bench_dll)
  function() do.call(.C, c(list(noop), args, NAOK = TRUE))
}

# Keeps the processor busy for about `seconds` on the exp floor, so that the
# first measurement does not run at a lower clock than the others.
spin_up <- function(seconds = 2) {
  n <- 2000L
  invisible(.Call(bench_time, list(list(address("exp_floor", bench_dll),
                                        list(-abs(rnorm(2 * n)), n, 0))), 1L, seconds))
}

# Points with d coordinates, one value each, and precisions of typical size.
make_points <- function(n, d)
  list(X = matrix(rnorm(n * d), n), y = rnorm(n), n = as.integer(n), d = as.integer(d),
       theta = 1 / d, theta_y = 1, s = 1)

# 2n exp arguments of the kernel at random pairs of points (for exp_floor).
exp_arguments <- function(p, kernel) {
  i <- sample(p$n, 2 * p$n, TRUE)
  j <- sample(p$n, 2 * p$n, TRUE)
  r <- rowSums((p$X[i, , drop = FALSE] - p$X[j, , drop = FALSE])^2)
  dy <- p$y[i] - p$y[j]
  switch(kernel, fm = -0.5 * p$theta * r, fc = -0.5 * (p$theta * r + p$theta_y * dy^2))
}

## What to time ------------------------------------------------------------
# One entry per routine: `args` builds its .C argument list (output last);
# optional: `literal` (yardstick in bench/reference.c), `exp_kernel` (the exp
# floor to judge it by), `r_fn` (the package's R function) and `plain_r` (the
# same result in plain R).

kernel_out <- function(p) matrix(0, p$n, p$n)
result_out <- function(p) matrix(0, p$d, p$d)
kernel_of <- function(p) Afc(p$X, p$y, p$theta, p$theta_y)

# The plain-R kernels; the reduction's plain-R form is the tests'
# reduction_closed_form() (valid for a symmetric A).
plain_fc_kernel <- function(p)
  exp(-0.5 * (p$theta * as.matrix(dist(p$X))^2 + p$theta_y * as.matrix(dist(p$y))^2))
plain_fm_kernel <- function(p)
  exp(-0.5 * p$theta * as.matrix(dist(p$X))^2) * tcrossprod(p$y)

# Literal loops are run only up to this many inner steps (a few tenths of a
# second each); beyond it their column is left empty.
literal_max_steps <- 2e8
literal_steps <- function(name, p) {
  pairs <- p$n * (p$n - 1) / 2
  if (name %in% c("Afm", "Afc")) pairs * p$d else pairs * p$d * (p$d + 1) / 2
}

entry_points <- list(
  Afm = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, kernel_out(p)),
    literal = "literal_Afm", exp_kernel = "fm",
    r_fn = function(p) Afm(p$X, p$y, p$theta), alloc = TRUE,
    plain_r = plain_fm_kernel),
  Afc = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, p$theta_y, kernel_out(p)),
    literal = "literal_Afc", exp_kernel = "fc",
    r_fn = function(p) Afc(p$X, p$y, p$theta, p$theta_y), alloc = TRUE,
    plain_r = plain_fc_kernel),
  Mnorm = list(
    kernel = TRUE,
    args = function(p) list(p$X, p$A, p$n, p$d, p$theta, p$s, result_out(p)),
    plain_r = function(p) reduction_closed_form(p$X, p$A, p$theta, p$s, identity_term = FALSE)),
  IplusMnorm = list(
    kernel = TRUE,
    args = function(p) list(p$X, p$A, p$n, p$d, p$theta, p$s, result_out(p)),
    literal = "literal_IplusMnorm",
    r_fn = function(p) IplusMnorm(p$X, p$A, p$theta, p$s),
    plain_r = function(p) reduction_closed_form(p$X, p$A, p$theta, p$s, identity_term = TRUE)),
  vecMfmn = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, result_out(p)),
    literal = "literal_vecMfmn", exp_kernel = "fm",
    plain_r = function(p) reduction_closed_form(p$X, plain_fm_kernel(p), p$theta, 1, identity_term = TRUE)),
  vecMfcn = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, p$theta_y, result_out(p)),
    literal = "literal_vecMfcn", exp_kernel = "fc",
    r_fn = function(p) vecMfcn(p$X, p$y, p$theta, p$theta_y),
    plain_r = function(p) reduction_closed_form(p$X, plain_fc_kernel(p), p$theta, 1, identity_term = TRUE))
)

## Measure -----------------------------------------------------------------

measure_entry <- function(name, e, p) {
  if (isTRUE(e$kernel) && is.null(p$A)) p$A <- kernel_of(p)
  args <- e$args(p)
  out <- length(args)
  targets <- list(own = list(name = name, package = "quorvale", args = args))
  if (!is.null(e$exp_kernel))
    targets$exp <- list(name = "exp_floor", package = bench_dll,
                        args = list(exp_arguments(p, e$exp_kernel), p$n, 0))
  if (!is.null(e$literal) && literal_steps(name, p) > literal_max_steps) e$literal <- NULL
  if (!is.null(e$literal)) {
    literal_args <- args
    literal_args[[out]] <- args[[out]] * 0  # same inputs, an output of its own
    targets$literal <- list(name = e$literal, package = bench_dll, args = literal_args)
  }
  ms <- 1000 * native_seconds(targets)
  # The R-level calls, with the entry point alone once more in the same
  # rounds so that its share of the total compares like with like.
  r_fns <- list()
  if (!is.null(e$r_fn))
    r_fns <- list(r_fn = function() e$r_fn(p),
                  own_r = self_timed(function() native_seconds(targets["own"], 1L, 0)),
                  alloc = if (isTRUE(e$alloc)) function() matrix(0, p$n, p$n),
                  noop = dot_c_noop(args))
  r_fns <- Filter(Negate(is.null), r_fns)
  if (!is.null(e$plain_r)) r_fns$plain_r <- function() e$plain_r(p)
  if (length(r_fns)) ms <- c(ms, 1000 * r_call_seconds(r_fns))
  pick <- function(what) if (what %in% names(ms)) ms[[what]] else NA
  data.frame(entry = name, n = p$n, d = p$d,
             own = pick("own"), exp = pick("exp"), literal = pick("literal"),
             r_fn = pick("r_fn"), own_r = pick("own_r"), alloc = pick("alloc"), noop = pick("noop"),
             plain_r = pick("plain_r"),
             same_as_literal = if (is.null(e$literal)) NA else
               identical(args[[out]], literal_args[[out]]),
             literal_rdiff = if (is.null(e$literal)) NA else
               relative_difference(literal_args[[out]], args[[out]]),
             plain_r_diff = if (is.null(e$plain_r)) NA else
               max(abs(e$plain_r(p) - args[[out]])))
}

# max |a - b| / max |b|
relative_difference <- function(a, b) max(abs(a - b)) / max(abs(b))

spin_up()
rows <- list()
for (size in sizes) {
  p <- make_points(size[["n"]], size[["d"]])
  p$A <- kernel_of(p)
  for (name in names(entry_points)) rows[[length(rows) + 1L]] <- measure_entry(name, entry_points[[name]], p)
}
res <- do.call(rbind, rows)

## Allocations of one Afc() call -------------------------------------------

# Allocations of at least half an n x n matrix made while f() runs, as
# (bytes, call stack) pairs, from R's memory profiler.
large_allocations <- function(f, n) {
  threshold <- 4 * n * n
  if (!capabilities("profmem")) {
    before <- gc(reset = TRUE)
    f()
    peak <- gc()["Vcells", "max used"] - before["Vcells", "used"]
    return(data.frame(bytes = 8 * peak, stack = "(no memory profiling: gc peak above start)"))
  }
  log <- tempfile()
  Rprofmem(log, threshold = threshold)
  f()
  Rprofmem(NULL)
  lines <- grep("^[0-9]+ :", readLines(log), value = TRUE)
  unlink(log)
  data.frame(bytes = as.numeric(sub(" :.*", "", lines)),
             stack = sub(" f large_allocations$", "",
                         trimws(gsub('"', "", sub("^[0-9]+ :", "", lines)))))
}

## Report ------------------------------------------------------------------

fmt <- function(x, digits = 1) ifelse(is.na(x), "-", formatC(x, format = "f", digits = digits))
cat(sprintf("quorvale benchmarks  (%s, %s; bench C flags: %s)\n\n", R.version.string,
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
            system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CFLAGS"), stdout = TRUE)))
cat(sprintf("BLAS for plain R: %s  (OPENBLAS_NUM_THREADS=%s)\n\n", extSoftVersion()[["BLAS"]],
            Sys.getenv("OPENBLAS_NUM_THREADS", "unset")))

cat("Times in ms (medians).  own, exp, literal: in-process, in interleaved rounds.\n",
    "R fn, own (R), n x n alloc (matrix(0, n, n)), .C noop, plain R: in interleaved rounds,\n",
    "each call after gc() and a malloc trim (fresh pages for large blocks).\n", sep = "")
print(data.frame(entry = res$entry, n = res$n, d = res$d,
                 own = fmt(res$own), exp = fmt(res$exp), literal = fmt(res$literal),
                 `R fn` = fmt(res$r_fn), `own (R)` = fmt(res$own_r), `n x n alloc` = fmt(res$alloc),
                 `.C noop` = fmt(res$noop), `plain R` = fmt(res$plain_r),
                 `= literal` = res$same_as_literal,
                 `literal rdiff` = formatC(res$literal_rdiff, format = "g", digits = 2),
                 `plain R diff` = formatC(res$plain_r_diff, format = "g", digits = 2),
                 check.names = FALSE), row.names = FALSE, right = TRUE)

cat("\nRatios (same run).\n")
print(data.frame(entry = res$entry, n = res$n, d = res$d,
                 `own/exp` = fmt(res$own / res$exp, 2),
                 `literal/own` = fmt(res$literal / res$own, 2),
                 `plainR/Rfn` = fmt(res$plain_r / res$r_fn, 2),
                 `own/plainR` = fmt(res$own / res$plain_r, 3),
                 `own/total` = fmt(res$own_r / res$r_fn, 2),
                 `alloc/total` = fmt(res$alloc / res$r_fn, 2),
                 `noop/total` = fmt(res$noop / res$r_fn, 2),
                 check.names = FALSE), row.names = FALSE, right = TRUE)

target <- res[res$entry == "Afc" & res$n == 2000 & res$d == 10, ]
if (nrow(target) == 1L)
  cat(sprintf(paste0("\nTargets at Afc n = 2000, d = 10:  own/exp %.2f (<= 1.5, goal 1.15);",
                     "  literal/own %.2f (>= 1.5, goal 2);  plainR/Rfn %.2f (>= 2, goal 4)\n"),
              target$own / target$exp, target$literal / target$own, target$plain_r / target$r_fn))

n <- 2000L
p <- make_points(n, 10)
big <- large_allocations(function() Afc(p$X, p$y, p$theta, p$theta_y), n)
cat(sprintf("\nR-level allocations of >= %.0f MB in one Afc() call at n = %d (n x n = %.0f bytes): %d\n",
            4 * n * n / 1e6, n, 8 * n * n, nrow(big)))
for (k in seq_len(nrow(big))) cat(sprintf("  %10.0f bytes  from %s\n", big$bytes[k], big$stack[k]))
cat(sprintf("  of which n x n-sized: %d\n", sum(big$bytes >= 8 * n * n)))

row_of <- function(entry, n, d) res[res$entry == entry & res$n == n & res$d == d, ]
verdict <- function(x, target, goal, below = TRUE) {
  if (is.na(x)) return("not measured")
  met <- function(t) if (below) x <= t else x >= t
  if (met(goal)) "goal met" else if (met(target)) "target met" else "MISSED"
}
target_line <- function(label, x, target, goal, below = TRUE, digits = 2)
  cat(sprintf("  %-34s %8s  (%s %s, goal %s)  %s\n", label, fmt(x, digits),
              if (below) "<=" else ">=", target, goal, verdict(x, target, goal, below)))
r <- row_of("IplusMnorm", 2000, 10)
if (nrow(r) == 1L) {
  cat("\nTargets at IplusMnorm n = 2000, d = 10:\n")
  target_line("literal/own", r$literal / r$own, 20, 50, below = FALSE, 1)
  target_line("own/plain R total", r$own / r$plain_r, 0.5, 0.25, digits = 3)
}
r <- row_of("vecMfcn", 2000, 10)
if (nrow(r) == 1L) {
  cat("Targets at vecMfcn n = 2000, d = 10:\n")
  target_line("own/exp", r$own / r$exp, 2.5, 1.5)
  target_line("literal chain/own", r$literal / r$own, 10, 25, below = FALSE, 1)
  target_line("plain R/own", r$plain_r / r$own, 10, 25, below = FALSE, 1)
}
r <- row_of("vecMfcn", 4000, 3)
if (nrow(r) == 1L) {
  cat("Target at vecMfcn n = 4000, d = 3:\n")
  target_line("own/exp", r$own / r$exp, 2.5, 1.3)
}

## Scaling ------------------------------------------------------------------

cat("\nIplusMnorm own time over n and d (ms, medians; ns per n^2 d = own/(n^2 d)):\n")
grid <- expand.grid(d = c(2, 10, 50), n = c(1000, 2000, 4000))
grid$own <- NA
for (i in seq_len(nrow(grid))) {
  p <- make_points(grid$n[i], grid$d[i])
  p$A <- kernel_of(p)
  grid$own[i] <- 1000 * native_seconds(list(own = list(
    name = "IplusMnorm", package = "quorvale", args = entry_points$IplusMnorm$args(p))))
}
print(data.frame(n = grid$n, d = grid$d, own = fmt(grid$own, 2),
                 `ns/(n^2 d)` = fmt(1e6 * grid$own / (grid$n^2 * grid$d), 3),
                 check.names = FALSE), row.names = FALSE, right = TRUE)

cat("\nvecMfcn own time over n at d = 10 (ms, medians; exp loop up to n = 10000):\n")
scale_n <- c(1000, 2000, 5000, 10000, 20000)
sc <- do.call(rbind, lapply(scale_n, function(n) {
  p <- make_points(n, 10)
  targets <- list(own = list(name = "vecMfcn", package = "quorvale",
                             args = entry_points$vecMfcn$args(p)))
  if (n <= 10000)
    targets$exp <- list(name = "exp_floor", package = bench_dll,
                        args = list(exp_arguments(p, "fc"), p$n, 0))
  ms <- 1000 * native_seconds(targets, rounds = if (n >= 10000) 3L else min_rounds)
  data.frame(n = n, own = ms[["own"]], exp = if ("exp" %in% names(ms)) ms[["exp"]] else NA)
}))
print(data.frame(n = sc$n, d = 10, own = fmt(sc$own), exp = fmt(sc$exp),
                 `own/exp` = fmt(sc$own / sc$exp, 2),
                 `ns/(n^2 d)` = fmt(1e6 * sc$own / (sc$n^2 * 10), 3),
                 check.names = FALSE), row.names = FALSE, right = TRUE)

## Accuracy of IplusMnorm ---------------------------------------------------

cat("\nIplusMnorm accuracy: max|M - exact| / max|exact| against double-double precision\n",
    "(A: kernel from Afc, or symmetric random with mixed signs; s = 1).\n", sep = "")
cases <- expand.grid(theta = c(0.7, 3), d = c(4, 10), n = c(64, 300, 1000),
                     A = c("Afc", "mixed"), stringsAsFactors = FALSE)
cases <- cases[!(cases$n == 1000 & cases$d == 4), ]
acc <- do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
  cs <- cases[i, ]
  p <- make_points(cs$n, cs$d)
  if (cs$A == "Afc") A <- Afc(p$X, p$y, cs$theta, 1) else {
    A <- matrix(rnorm(cs$n^2), cs$n)
    A <- A + t(A)
  }
  exact <- reduction_exact(p$X, A, cs$theta, 1, identity_term = TRUE)
  lit <- .C("literal_IplusMnorm", p$X, A, p$n, p$d, cs$theta, 1, M = result_out(p),
            PACKAGE = "quorvale_bench")$M
  data.frame(n = cs$n, d = cs$d, theta = cs$theta, A = cs$A,
             library = normwise_error(IplusMnorm(p$X, A, cs$theta), exact),
             `plain R` = normwise_error(reduction_closed_form(p$X, A, cs$theta, 1, identity_term = TRUE), exact),
             literal = normwise_error(lit, exact), check.names = FALSE)
}))
acc[c("library", "plain R", "literal")] <-
  lapply(acc[c("library", "plain R", "literal")], formatC, format = "e", digits = 1)
print(acc, row.names = FALSE, right = TRUE)

## The long runs ------------------------------------------------------------

if (nzchar(Sys.getenv("QUORVALE_BENCH_MEMORY"))) {
  cat("\n")
  status <- system2(file.path(R.home("bin"), "Rscript"), file.path("bench", "memory.R"))
  if (status != 0) cat("bench/memory.R failed with status", status, "\n")
}
