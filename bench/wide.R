# Many coordinates: own time per n^2 d of Afc, IplusMnorm and vecMfcn from
# d = 3 to d = 500, and vecMfcn against the plain-R way.
#
#   flock /tmp/quorvale-bench.lock Rscript bench/wide.R
#
# Run from the repository root with the package installed.  Own time is
# in-process (bench/timing.c: the routine called through its address on
# buffers made once, median of interleaved rounds).  Plain R is dist(),
# exp() and the reduction's closed form through crossprod(), with the BLAS
# on one thread: the script restarts itself with OPENBLAS_NUM_THREADS=1 (and
# with Debian's OpenBLAS preloaded when R's BLAS is another one and OpenBLAS
# is installed).  Printed: ns per n^2 d; for IplusMnorm and vecMfcn that
# figure at each d over its value at d = 50 (at most 1.5, goal 1.2, for
# d >= 10); and plain R / vecMfcn (at least 2 at every d, goal 4).  About
# a minute.
#
# QUORVALE_BEFORE=path/to/quorvale.so (the shared object of another build,
# e.g. lib/quorvale/libs/quorvale.so installed from an older commit) times
# that build's entry points too, in the same interleaved rounds, so that the
# before/after ratios hold even when the machine is busy with other work.

openblas <- "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3"
if (Sys.getenv("OPENBLAS_NUM_THREADS") != "1") {
  env <- "OPENBLAS_NUM_THREADS=1"
  if (!grepl("openblas", extSoftVersion()[["BLAS"]], ignore.case = TRUE) && file.exists(openblas))
    env <- c(env, paste0("LD_PRELOAD=", openblas))
  script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  quit(status = system2(file.path(R.home("bin"), "Rscript"), script, env = env))
}

suppressPackageStartupMessages(library(quorvale))
source(file.path("tests", "testthat", "helper-reference.R"))
set.seed(1)
options(width = 160)

sizes <- data.frame(n = c(2000, 2000, 2000, 2000, 1000, 1000), d = c(3, 10, 50, 100, 200, 500))
budget <- 1       # seconds per measurement, roughly
plain_rounds <- 3L

# The timing routine of bench/timing.c, built into bench/build.
source(file.path("bench", "bench_library.R"))
timing_dll <- build_bench_library("timing.c", "quorvale_wide_timing")
bench_time <- getNativeSymbolInfo("bench_time", timing_dll)
bench_now <- getNativeSymbolInfo("bench_now", timing_dll)

# The other build, loaded under a name of its own.
before <- Sys.getenv("QUORVALE_BEFORE")
if (nzchar(before)) {
  before_copy <- file.path("bench", "build", paste0("quorvale_before", .Platform$dynlib.ext))
  file.copy(before, before_copy, overwrite = TRUE)
  dyn.load(normalizePath(before_copy))
}

# A double vector written in place must not be shared by the two builds.
fresh_copy <- function(a) if (is.double(a)) a + 0 else a

# Median seconds of each entry point on its own .C argument list (and of the
# other build's, named "<entry>_before", in the same rounds).
own_seconds <- function(calls) {
  targets <- lapply(calls, function(t)
    list(getNativeSymbolInfo(t$name, "quorvale")$address, t$args))
  if (nzchar(before)) {
    old <- lapply(calls, function(t)
      list(getNativeSymbolInfo(t$name, "quorvale_before")$address, lapply(t$args, fresh_copy)))
    names(old) <- paste0(names(calls), "_before")
    targets <- c(targets, old)
  }
  rounds <- 3L
  setNames(as.vector(.Call(bench_time, targets, rounds, budget * length(targets))),
           names(targets))
}

# Median seconds of an R call, each after gc().
r_seconds <- function(f, rounds = plain_rounds) {
  median(replicate(rounds, {
    gc()
    t0 <- .Call(bench_now)
    f()
    .Call(bench_now) - t0
  }))
}

# The kernel from dist(), then the reduction's closed form of the tests
# (reduction_closed_form(), tests/testthat/helper-reference.R).
plain_vecMfcn <- function(X, y, theta, theta_y) {
  A <- exp(-0.5 * (theta * as.matrix(dist(X))^2 + theta_y * as.matrix(dist(y))^2))
  reduction_closed_form(X, A, theta, 1, identity_term = TRUE)
}

rows <- list()
for (r in seq_len(nrow(sizes))) {
  n <- as.integer(sizes$n[r]); d <- as.integer(sizes$d[r])
  X <- matrix(rnorm(n * d), n); y <- rnorm(n)
  theta <- 1 / d; theta_y <- 1
  A <- .C("Afc", X, y, n, d, theta, theta_y, A = double(n * n), PACKAGE = "quorvale")$A
  M <- double(d * d)
  own <- own_seconds(list(
    Afc = list(name = "Afc", args = list(X, y, n, d, theta, theta_y, double(n * n))),
    IplusMnorm = list(name = "IplusMnorm", args = list(X, A, n, d, theta, 1, M)),
    vecMfcn = list(name = "vecMfcn", args = list(X, y, n, d, theta, theta_y, double(d * d)))))
  rm(A)
  plain <- r_seconds(function() plain_vecMfcn(X, y, theta, theta_y))
  per <- 1e9 * own / (as.double(n)^2 * d)
  rows[[r]] <- data.frame(n = n, d = d, Afc = per[["Afc"]], IplusMnorm = per[["IplusMnorm"]],
                          vecMfcn = per[["vecMfcn"]], vecMfcn_ms = 1000 * own[["vecMfcn"]],
                          plain_ms = 1000 * plain)
  if (nzchar(before))
    rows[[r]] <- cbind(rows[[r]], Afc_before = per[["Afc_before"]],
                       IplusMnorm_before = per[["IplusMnorm_before"]],
                       vecMfcn_before = per[["vecMfcn_before"]])
}
res <- do.call(rbind, rows)

cat(sprintf("quorvale at many coordinates  (%s, %s)\n", R.version.string,
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])))
cat(sprintf("BLAS for plain R: %s  (OPENBLAS_NUM_THREADS=%s)\n\n", extSoftVersion()[["BLAS"]],
            Sys.getenv("OPENBLAS_NUM_THREADS")))
at50 <- res[res$d == 50, ]
fmt <- function(x, digits = 2) formatC(x, format = "f", digits = digits)
cat("Own time per n^2 d (ns; medians, in-process), over its value at d = 50,\n",
    "and plain R (dist, exp, closed form) over vecMfcn:\n", sep = "")
print(data.frame(n = res$n, d = res$d,
                 Afc = fmt(res$Afc, 3), IplusMnorm = fmt(res$IplusMnorm, 3),
                 vecMfcn = fmt(res$vecMfcn, 3),
                 `IplusMnorm/d50` = fmt(res$IplusMnorm / at50$IplusMnorm),
                 `vecMfcn/d50` = fmt(res$vecMfcn / at50$vecMfcn),
                 `vecMfcn ms` = fmt(res$vecMfcn_ms, 1), `plain R ms` = fmt(res$plain_ms, 1),
                 `plainR/vecMfcn` = fmt(res$plain_ms / res$vecMfcn_ms),
                 check.names = FALSE), row.names = FALSE, right = TRUE)

if (nzchar(before)) {
  cat("\nThe other build (", before, "), in the same rounds: ns per n^2 d, and its time\n",
      "over this build's:\n", sep = "")
  print(data.frame(n = res$n, d = res$d,
                   Afc = fmt(res$Afc_before, 3), IplusMnorm = fmt(res$IplusMnorm_before, 3),
                   vecMfcn = fmt(res$vecMfcn_before, 3),
                   `Afc before/now` = fmt(res$Afc_before / res$Afc),
                   `IplusMnorm before/now` = fmt(res$IplusMnorm_before / res$IplusMnorm),
                   `vecMfcn before/now` = fmt(res$vecMfcn_before / res$vecMfcn),
                   check.names = FALSE), row.names = FALSE, right = TRUE)
}

wide <- res$d >= 10
flat <- max(c(res$IplusMnorm[wide] / at50$IplusMnorm, res$vecMfcn[wide] / at50$vecMfcn))
faster <- min(res$plain_ms / res$vecMfcn_ms)
verdict <- function(ok, goal) if (goal) "goal met" else if (ok) "target met" else "MISSED"
cat(sprintf("\nLargest ratio to d = 50 at d >= 10: %.2f (<= 1.5, goal 1.2)  %s\n", flat,
            verdict(flat <= 1.5, flat <= 1.2)))
cat(sprintf("Smallest plain R / vecMfcn: %.2f (>= 2, goal 4)  %s\n", faster,
            verdict(faster >= 2, faster >= 4)))
