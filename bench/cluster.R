# The package's parallel work on a batch scheduler against one process,
# run on the one-node Slurm of tools/local-slurm.sh:
#
#   R_LIBS=$PWD/lib sh tools/local-slurm.sh Rscript bench/cluster.R [sdr|composite|scaling|large]...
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

# large: sdr() at n = BENCH_N (2 10^6), p = 10, the default fit (dimension
# estimated, B = 20, landmarks "auto"), on Slurm with 14 jobs at a time
# and 3 GB a job, then on 14 forked workers, compared with identical(); the
# time of each, the peak memory of the session and of each job (VmHWM,
# sampled every 2 s from /proc: the jobs are slurmd's children, found by
# their command line), and the largest size of the futures' registries on
# disk, where each job's globals are written.
if ("large" %in% what) {
  n <- as.numeric(Sys.getenv("BENCH_N", "2e6"))
  p <- 10
  set.seed(1)
  X <- matrix(rnorm(n * p), n, p) %*% chol(0.5^abs(outer(1:p, 1:p, "-")))
  colnames(X) <- paste0("x", 1:p)
  b1 <- c(1, 1, rep(0, p - 2)) / sqrt(2)
  y <- drop((X %*% b1)^2 + 0.5 * rnorm(n))
  sampled <- function(label, expr) {
    out <- tempfile(fileext = ".txt")
    script <- sprintf(paste0(
      "g=$(ps -o pgid= %d | tr -d ' '); i=0; while kill -0 %d 2>/dev/null; do ",
      "for q in $(pgrep -g $g) $(pgrep -f doJobCollection); do ",
      "h=$(awk '/^VmHWM/{print $2}' /proc/$q/status 2>/dev/null); ",
      "[ -n \"$h\" ] && echo \"m $q $h\"; done; ",
      "if [ $((i %% 5)) = 0 ]; then echo \"d $(du -sm %s 2>/dev/null | cut -f1)\"; fi; ",
      "i=$((i + 1)); sleep 2; done > %s"),
      Sys.getpid(), Sys.getpid(), shQuote(Sys.getenv("R_FUTURE_CACHE_PATH")), out)
    system2("bash", c("-c", shQuote(script)), wait = FALSE)
    t <- system.time(value <- expr)[["elapsed"]]
    Sys.sleep(3)
    lines <- strsplit(readLines(out), " ")
    mem <- do.call(rbind, lapply(Filter(function(l) l[1] == "m", lines),
                                 function(l) as.numeric(l[2:3])))
    disk <- as.numeric(vapply(Filter(function(l) l[1] == "d" && length(l) == 2, lines),
                              `[`, "", 2))
    me <- mem[, 1] == Sys.getpid()
    peaks <- tapply(mem[!me, 2], mem[!me, 1], max) / 1024
    peaks <- peaks[peaks > 30]   # R processes, not the shells and tools around them
    cat(sprintf(paste0("%s: %.0f s; session peak %.0f MB; %d R processes beside it (jobs or workers), ",
                       "peak at most %.0f MB (median %.0f); registries at most %s MB; load %s\n"),
                label, t, max(mem[me, 2]) / 1024, length(peaks), max(peaks), median(peaks),
                if (length(disk)) max(disk) else "-", paste(readLines("/proc/loadavg"), collapse = "")))
    value
  }
  fit <- function() unclass(sdr(method = "kernel", x = X, y = y, B = 20, seed = 1))[
    c("directions", "eigenvalues", "M", "dimension", "criterion", "permutation",
      "dimension_tests", "bootstrap", "kernel")]
  plan(future.batchtools::batchtools_slurm, template = template, workers = 14,
       resources = list(ncpus = 1, memory = 3000))
  on_slurm <- sampled(sprintf("Slurm, 14 jobs at a time, n = %g", n), fit())
  plan(multicore, workers = 14)
  forked <- sampled(sprintf("multicore, 14 workers, n = %g", n), fit())
  plan(sequential)
  cat(sprintf("  dimension %d, %d landmarks, error %.5f; identical on the two plans: %s\n",
              on_slurm$dimension, length(on_slurm$kernel$landmarks),
              norm(tcrossprod(on_slurm$directions[, 1]) - tcrossprod(b1), "F"),
              identical(on_slurm, forked)))
}
