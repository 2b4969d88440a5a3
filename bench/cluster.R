# The package's parallel work on a batch scheduler against one process,
# run on the one-node Slurm of tools/local-slurm.sh:
#
#   R_LIBS=$PWD/lib sh tools/local-slurm.sh Rscript bench/cluster.R [sdr|composite]...
#
# sdr: sdr() at n = 2000, p = 5, B = 100 (the dimension estimated: the
#   bootstrap and the permutation test), sequential and on Slurm with the
#   plan's default workers (100) and latencies, and with workers = 14;
# composite: vecMfcn(blocks = 13) at n = 40000, d = 10 on Slurm with the
#   defaults and with the latencies lowered (scheduler.latency = 0.1,
#   future.wait.interval = 0.1; options(quorvale.future_overhead = 0.3) to
#   match), against one sequential call (blocks = 1), with 14 forked workers
#   beside them.
# scaling: vecMfcn(blocks = 13) at d = 10 and n = 20000, 40000, 80000, one
#   run each: one sequential call, Slurm with the defaults, Slurm with the
#   latencies lowered (as above) -- the n from which Slurm pays.
# Wall seconds, the median of BENCH_REPS runs (3), ratios to the sequential run
# in the same run, and whether each result is identical() to the
# sequential one.  The load average is printed: the machine is shared.
suppressPackageStartupMessages({
  library(quorvale)
  library(future)
})
what <- commandArgs(trailingOnly = TRUE)
if (!length(what)) what <- c("sdr", "composite", "scaling")
if (Sys.getenv("QUORVALE_SLURM") != "1") stop("run under tools/local-slurm.sh")
options(future.cache.path = Sys.getenv("R_FUTURE_CACHE_PATH"))
template <- system.file("templates", "slurm.tmpl", package = "quorvale")
if (!nzchar(template)) template <- file.path("inst", "templates", "slurm.tmpl")  # older builds
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))  # runs per median
cores <- parallelly::availableCores()
local_workers <- max(1L, min(14L, cores - 1L))

timed <- function(label, expr_fn, reference = NULL) {
  times <- numeric(reps)
  for (r in seq_len(reps)) times[r] <- system.time(value <- expr_fn())[["elapsed"]]
  list(label = label, seconds = median(times), value = value,
       same = if (!is.null(reference)) identical(value, reference) else NA)
}
report <- function(title, runs) {
  cat(sprintf("\n%s (load average %s; %d cores)\n", title,
              paste(readLines("/proc/loadavg", warn = FALSE), collapse = ""), cores))
  base <- runs[[1]]$seconds
  for (r in runs)
    cat(sprintf("  %-58s %8.2f s  %6.2f x  identical: %s\n", r$label, r$seconds,
                r$seconds / base, if (is.na(r$same)) "-" else r$same))
}

if ("sdr" %in% what) {
  set.seed(1)
  n <- 2000
  p <- 5
  X <- matrix(rnorm(n * p), n)
  y <- X[, 1] / (0.5 + (X[, 2] + 1.5)^2) + 0.2 * rnorm(n)
  fit <- function() unclass(sdr(method = "kernel", x = X, y = y, B = 100, seed = 1))[
    c("directions", "M", "criterion", "permutation", "dimension")]
  plan(sequential)
  runs <- list(timed("sequential", fit))
  ref <- runs[[1]]$value
  plan(future.batchtools::batchtools_slurm, template = template)
  runs[[2]] <- timed(sprintf("Slurm, default workers (%d)", nbrOfWorkers()), fit, ref)
  plan(future.batchtools::batchtools_slurm, template = template, workers = 14)
  runs[[3]] <- timed("Slurm, workers = 14", fit, ref)
  plan(multicore, workers = local_workers)
  runs[[4]] <- timed(sprintf("multicore, %d workers", local_workers), fit, ref)
  plan(sequential)
  report(sprintf("sdr(), n = %d, p = %d, B = 100", n, p), runs)
}

if ("composite" %in% what) {
  set.seed(2)
  n <- 40000
  d <- 10
  X <- matrix(rnorm(n * d), n)
  y <- rnorm(n)
  plan(sequential)
  single <- timed("one sequential call (blocks = 1)", function() vecMfcn(X, y, 0.1, 1))
  blocked_ref <- vecMfcn(X, y, 0.1, 1, blocks = 13)
  blocked <- function() vecMfcn(X, y, 0.1, 1, blocks = 13)
  runs <- list(single, timed("sequential, blocks = 13", blocked, blocked_ref))
  plan(future.batchtools::batchtools_slurm, template = template)
  runs[[3]] <- timed(sprintf("Slurm, default workers (%d) and latencies", nbrOfWorkers()),
                     blocked, blocked_ref)
  old <- options(future.wait.interval = 0.1, quorvale.future_overhead = 0.3)
  suppressWarnings(plan(future.batchtools::batchtools_slurm, template = template,
                        scheduler.latency = 0.1))
  runs[[4]] <- timed("Slurm, latencies 0.1 s", blocked, blocked_ref)
  options(old)
  plan(multicore, workers = local_workers)
  runs[[5]] <- timed(sprintf("multicore, %d workers", local_workers), blocked, blocked_ref)
  plan(sequential)
  report(sprintf("vecMfcn(blocks = 13), n = %d, d = %d (ratios to the one call)", n, d), runs)
  cat(sprintf("  max |M_blocked - M_single| / max |M_single|: %.2g\n",
              max(abs(blocked_ref - single$value)) / max(abs(single$value))))
}

if ("scaling" %in% what) {
  reps <- 1L
  d <- 10
  cat(sprintf("\nvecMfcn(blocks = 13), d = %d, by n: seconds (ratio to the one call)\n", d))
  for (n in c(20000, 40000, 80000)) {
    set.seed(n)
    X <- matrix(rnorm(n * d), n)
    y <- rnorm(n)
    plan(sequential)
    single <- timed("one call", function() vecMfcn(X, y, 0.1, 1))
    ref <- vecMfcn(X, y, 0.1, 1, blocks = 13)
    plan(future.batchtools::batchtools_slurm, template = template)
    slurm <- timed("Slurm", function() vecMfcn(X, y, 0.1, 1, blocks = 13), ref)
    old <- options(future.wait.interval = 0.1, quorvale.future_overhead = 0.3)
    suppressWarnings(plan(future.batchtools::batchtools_slurm, template = template,
                          scheduler.latency = 0.1))
    tuned <- timed("Slurm, latencies 0.1 s", function() vecMfcn(X, y, 0.1, 1, blocks = 13), ref)
    options(old)
    plan(sequential)
    cat(sprintf("  n = %6d: one call %6.2f s; Slurm %6.2f s (%.2f); latencies 0.1 s %6.2f s (%.2f); identical: %s; load %s\n",
                n, single$seconds, slurm$seconds, slurm$seconds / single$seconds, tuned$seconds,
                tuned$seconds / single$seconds, slurm$same && tuned$same,
                strsplit(readLines("/proc/loadavg"), " ")[[1]][1]))
  }
}
