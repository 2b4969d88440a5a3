# Benchmarks of the kernel matrices Afm and Afc.
#
# Run from the repository root with the package installed (make bench).
# For each entry point and size it measures, in process (bench/timing.c:
# buffers made once, median of timed calls, CLOCK_MONOTONIC):
#   own      the entry point alone;
#   exp      a bare loop of the n(n-1)/2 exp calls, the floor of any kernel
#            matrix (bench/reference.c);
#   literal  the kernel formula as plain loops at -O2 (bench/reference.c);
# and at the R level (gc() and a malloc trim before each call):
#   R fn     the user's total through Afm() / Afc();
#   own (R)  the entry point alone again, in the same rounds as R fn;
#   n x n alloc  matrix(0, n, n), the R function's own result allocation;
#   .C noop  .C on a do-nothing routine with the entry point's arguments:
#            the cost of .C copying the n x n output and the inputs;
#   plain R  the same matrix from dist(), exp() and tcrossprod();
# and then counts the R-level allocations of one Afc() call.  Each group is
# timed in interleaved rounds (one call of each per round), so the ratios
# within a group hold even when the machine has a slow spell.

suppressPackageStartupMessages(library(quorvale))
set.seed(1)
options(width = 160)

sizes <- list(c(n = 2000, d = 10), c(n = 4000, d = 3), c(n = 1000, d = 50))
budget <- 0.4   # seconds spent per measurement, roughly
min_rounds <- 5L

## Build the timing routine and the yardsticks into bench/build ------------

build_bench_library <- function(bench = "bench") {
  build <- file.path(bench, "build")
  dir.create(build, showWarnings = FALSE)
  sources <- c("timing.c", "reference.c")
  file.copy(file.path(bench, sources), build, overwrite = TRUE)
  so <- paste0("quorvale_bench", .Platform$dynlib.ext)
  old <- setwd(build)
  on.exit(setwd(old))
  log <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", so, sources), stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(log, "status"))) stop("building the bench library failed:\n",
                                          paste(log, collapse = "\n"))
  dyn.load(normalizePath(so))
}

bench_dll <- build_bench_library()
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
# same result in plain R).  Entries whose symbol is not in the library yet are
# skipped, so a new routine is timed as soon as it is built.

kernel_out <- function(p) matrix(0, p$n, p$n)
result_out <- function(p) matrix(0, p$d, p$d)
kernel_of <- function(p) Afc(p$X, p$y, p$theta, p$theta_y)

entry_points <- list(
  Afm = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, kernel_out(p)),
    literal = "literal_Afm", exp_kernel = "fm",
    r_fn = function(p) Afm(p$X, p$y, p$theta),
    plain_r = function(p) exp(-0.5 * p$theta * as.matrix(dist(p$X))^2) * tcrossprod(p$y)),
  Afc = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, p$theta_y, kernel_out(p)),
    literal = "literal_Afc", exp_kernel = "fc",
    r_fn = function(p) Afc(p$X, p$y, p$theta, p$theta_y),
    plain_r = function(p) exp(-0.5 * (p$theta * as.matrix(dist(p$X))^2 +
                                      p$theta_y * as.matrix(dist(p$y))^2))),
  Mnorm = list(
    args = function(p) list(p$X, kernel_of(p), p$n, p$d, p$theta, p$s, result_out(p))),
  IplusMnorm = list(
    args = function(p) list(p$X, kernel_of(p), p$n, p$d, p$theta, p$s, result_out(p))),
  vecMfmn = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, result_out(p))),
  vecMfcn = list(
    args = function(p) list(p$X, p$y, p$n, p$d, p$theta, p$theta_y, result_out(p)))
)

## Measure -----------------------------------------------------------------

measure_entry <- function(name, e, p) {
  args <- e$args(p)
  out <- length(args)
  targets <- list(own = list(name = name, package = "quorvale", args = args))
  if (!is.null(e$exp_kernel))
    targets$exp <- list(name = "exp_floor", package = bench_dll,
                        args = list(exp_arguments(p, e$exp_kernel), p$n, 0))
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
                  alloc = function() matrix(0, p$n, p$n),
                  noop = dot_c_noop(args))
  if (!is.null(e$plain_r)) r_fns$plain_r <- function() e$plain_r(p)
  if (length(r_fns)) ms <- c(ms, 1000 * r_call_seconds(r_fns))
  pick <- function(what) if (what %in% names(ms)) ms[[what]] else NA
  data.frame(entry = name, n = p$n, d = p$d,
             own = pick("own"), exp = pick("exp"), literal = pick("literal"),
             r_fn = pick("r_fn"), own_r = pick("own_r"), alloc = pick("alloc"), noop = pick("noop"),
             plain_r = pick("plain_r"),
             same_as_literal = if (is.null(e$literal)) NA else
               identical(args[[out]], literal_args[[out]]),
             plain_r_diff = if (is.null(e$plain_r)) NA else
               max(abs(e$plain_r(p) - args[[out]])))
}

present <- Filter(function(name) is.loaded(name, PACKAGE = "quorvale"), names(entry_points))
missing <- setdiff(names(entry_points), present)
spin_up()
rows <- list()
for (size in sizes) {
  p <- make_points(size[["n"]], size[["d"]])
  for (name in present) rows[[length(rows) + 1L]] <- measure_entry(name, entry_points[[name]], p)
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

cat("Times in ms (medians).  own, exp, literal: in-process, in interleaved rounds.\n",
    "R fn, own (R), n x n alloc (matrix(0, n, n)), .C noop, plain R: in interleaved rounds,\n",
    "each call after gc() and a malloc trim (fresh pages for large blocks).\n", sep = "")
print(data.frame(entry = res$entry, n = res$n, d = res$d,
                 own = fmt(res$own), exp = fmt(res$exp), literal = fmt(res$literal),
                 `R fn` = fmt(res$r_fn), `own (R)` = fmt(res$own_r), `n x n alloc` = fmt(res$alloc),
                 `.C noop` = fmt(res$noop), `plain R` = fmt(res$plain_r),
                 `= literal` = res$same_as_literal,
                 `plain R diff` = formatC(res$plain_r_diff, format = "g", digits = 2),
                 check.names = FALSE), row.names = FALSE, right = TRUE)

cat("\nRatios (same run).\n")
print(data.frame(entry = res$entry, n = res$n, d = res$d,
                 `own/exp` = fmt(res$own / res$exp, 2),
                 `literal/own` = fmt(res$literal / res$own, 2),
                 `plainR/Rfn` = fmt(res$plain_r / res$r_fn, 2),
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
if (length(missing))
  cat("\nNot in the library yet (skipped):", paste(missing, collapse = ", "), "\n")
