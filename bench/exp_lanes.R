# The lanes exp (src/matrices/exp_lanes.h): own time of Afc, vecMfcn and
# vecMfmn against the build before it and against n(n-1)/2 calls of the C
# library's exp, and the time of sdr() with the dimension estimated.
#
#   R_LIBS=lib OPENBLAS_NUM_THREADS=1 QUORVALE_BEFORE_LIB=build/old-lib \
#     Rscript bench/exp_lanes.R
#
# Run from the repository root with the package installed (make install);
# QUORVALE_BEFORE_LIB is the library of the build to compare with
# (R CMD INSTALL --library=build/old-lib on a checkout of the older commit).
# Own time is in-process (bench/timing.c: each routine called through its
# address on buffers made once, one call of each per round, interleaved,
# medians).  The exp calls take the very arguments of Afc's pairs (theta =
# 1/d, theta_y = 1, rnorm points), one call each in a C loop.  sdr() (n =
# 2000, p = 5, B = 100, sequential) runs in child processes, old and new
# builds alternately, `sdr_rounds` each.  Timings on a shared machine: the
# ratios are what holds, since both builds see the same load.
#
# One run (AMD EPYC, load average about 49 on 15 cores; README, "The lanes
# exp", has the table): Afc / exp calls 0.64 at n = 2000, d = 10 (1.36
# before); vecMfcn before/now 1.80, 1.25, 1.02 at d = 10, 50, 500 (vecMfmn
# 1.77, 1.29, 1.01); sdr() 1.44 s against 2.83 s.  With the mirror of
# the kernel matrices streamed (load average about 10): Afc / exp calls
# 0.63 (1.41 before the lanes); vecMfcn before/now 1.79, 1.16, 1.01
# (vecMfmn 1.73, 1.15, 1.03); sdr() 1.46 s against 2.75 s.
if (Sys.getenv("OPENBLAS_NUM_THREADS") != "1") stop("run with OPENBLAS_NUM_THREADS=1")
before_lib <- Sys.getenv("QUORVALE_BEFORE_LIB")
if (!nzchar(before_lib)) stop("set QUORVALE_BEFORE_LIB to the library of the older build")
suppressPackageStartupMessages(library(quorvale))
source(file.path("bench", "bench_library.R"))
dll <- build_bench_library(c("timing.c", "exp_calls.c"), "quorvale_exp_lanes_timing")
bench_time <- getNativeSymbolInfo("bench_time", dll)
before_so <- file.path("bench", "build", paste0("quorvale_before", .Platform$dynlib.ext))
file.copy(file.path(before_lib, "quorvale", "libs", paste0("quorvale", .Platform$dynlib.ext)),
          before_so, overwrite = TRUE)
dyn.load(normalizePath(before_so))
options(width = 160)
set.seed(1)
budget <- 2
sdr_rounds <- as.integer(Sys.getenv("QUORVALE_SDR_ROUNDS", "3"))

address <- function(name, dll) getNativeSymbolInfo(name, dll)$address
rows <- list()
for (size in list(c(2000, 10), c(2000, 50), c(1000, 500))) {
  n <- as.integer(size[1]); d <- as.integer(size[2])
  X <- matrix(rnorm(n * d), n); y <- rnorm(n)
  theta <- 1 / d; theta_y <- 1
  # Afc's arguments of exp, pair by pair, in the order of the formula.
  upper <- upper.tri(diag(n))
  r2 <- as.matrix(dist(X))^2
  dy <- outer(y, y, "-")
  args_exp <- ((theta * r2 + (theta_y * dy) * dy) * -0.5)[upper]
  rm(r2, dy, upper)
  calls <- list(
    Afc = list("Afc", list(X, y, n, d, theta, theta_y, double(n * n))),
    vecMfcn = list("vecMfcn", list(X, y, n, d, theta, theta_y, double(d * d))),
    vecMfmn = list("vecMfmn", list(X, y, n, d, theta, double(d * d))))
  targets <- list(exp_calls = list(address("bench_exp_calls", dll),
                                   list(args_exp, length(args_exp), double(length(args_exp)))))
  for (k in names(calls)) {
    targets[[k]] <- list(address(calls[[k]][[1]], "quorvale"), calls[[k]][[2]])
    targets[[paste0(k, "_before")]] <- list(address(calls[[k]][[1]], "quorvale_before"),
                                            lapply(calls[[k]][[2]], function(a) if (is.double(a)) a + 0 else a))
  }
  s <- .Call(bench_time, targets, 5L, budget * length(targets))
  names(s) <- names(targets)
  rows[[length(rows) + 1]] <- data.frame(
    n = n, d = d, rounds = attr(s, "rounds"), exp_calls_ms = 1000 * s[["exp_calls"]],
    Afc_ms = 1000 * s[["Afc"]], Afc_before_ms = 1000 * s[["Afc_before"]],
    `Afc/exp` = s[["Afc"]] / s[["exp_calls"]], `Afc before/exp` = s[["Afc_before"]] / s[["exp_calls"]],
    `vecMfcn before/now` = s[["vecMfcn_before"]] / s[["vecMfcn"]],
    `vecMfmn before/now` = s[["vecMfmn_before"]] / s[["vecMfmn"]],
    vecMfcn_ms = 1000 * s[["vecMfcn"]], vecMfmn_ms = 1000 * s[["vecMfmn"]],
    check.names = FALSE)
}
cat(sprintf("The lanes exp  (%s, %s; OPENBLAS_NUM_THREADS=%s)\n", R.version.string,
            sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
            Sys.getenv("OPENBLAS_NUM_THREADS")))
cat("Own times (medians of interleaved rounds, ms) and ratios; before =", before_lib, "\n")
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

# sdr() with the dimension estimated, in child processes, builds alternating.
child <- tempfile(fileext = ".R")
writeLines(c(
  "suppressPackageStartupMessages(library(quorvale, lib.loc = commandArgs(TRUE)[1]))",
  "set.seed(3); n <- 2000; p <- 5",
  "X <- matrix(rnorm(n * p), n); y <- X[, 1] + 0.5 * X[, 2]^2 + 0.2 * rnorm(n)",
  "t0 <- proc.time()[['elapsed']]; fit <- sdr(x = X, y = y, B = 100, seed = 1, method = \"kernel\")",
  "cat(proc.time()[['elapsed']] - t0, fit$dimension, '\\n')"), child)
now_lib <- dirname(find.package("quorvale"))
sdr_time <- function(lib) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(child, lib), stdout = TRUE,
                 env = "OPENBLAS_NUM_THREADS=1")
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}
times <- t(replicate(sdr_rounds, c(now = sdr_time(now_lib)[1], before = sdr_time(before_lib)[1])))
cat(sprintf("\nsdr(n = 2000, p = 5, B = 100, dimension estimated, sequential): %.2f s now, %.2f s before (medians of %d), before/now %.2f\n",
            median(times[, "now"]), median(times[, "before"]), sdr_rounds,
            median(times[, "before"]) / median(times[, "now"])))
