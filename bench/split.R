# A composite cut into blocks, on several workers, against one call.
#
#   flock /tmp/quorvale-bench.lock Rscript bench/split.R headline
#   flock /tmp/quorvale-bench.lock Rscript bench/split.R scaling <n>
#
# headline: vecMfcn at n = 40000, d = 10, one call against blocks = 13 on
#   plan(multicore) and plan(multisession) with 14 workers, and blocks = 7
#   on plan(multicore) with 2 workers (median of 3 blocked calls each;
#   the single call before and after them, and their mean).
# scaling <n>: vecMfcn at n and d = 10, one call against blocks = 13 on
#   plan(multicore) with 1, 2, 8 and 14 workers, then on 14 workers of a
#   socket cluster (plan(cluster), what multisession uses and what runs on
#   other machines) with the peak memory of each worker: VmHWM of
#   /proc/self/status after the blocked call, and its rise from before (the
#   worker started, the package loaded, a small blocked call run).
# Worker counts are capped at parallelly::availableCores(); the plans are
# started before the clock.  Every run prints the normwise difference
# max |M_blocked - M_single| / max |M_single|.  Run from the repository root
# with the package installed (R_LIBS=$PWD/lib).

suppressPackageStartupMessages({
  library(quorvale)
  library(future)
})
args <- commandArgs(TRUE)
what <- if (length(args)) args[1] else "headline"
cores <- parallelly::availableCores()
d <- 10
theta <- 1 / d
cat(sprintf("%s; %d cores available; load: %s\n", R.version.string, cores,
            trimws(system("uptime", intern = TRUE))))

cloud <- function(n) {
  set.seed(n)
  X <- matrix(rnorm(n * d), n, d)
  list(X = X, y = sin(X[, 1] - X[, 2]) + rnorm(n, sd = 0.2))
}

elapsed <- function(expr) {
  gc()
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(seconds = proc.time()[["elapsed"]] - start, value = value)
}

single_call <- function(p) {
  plan(sequential)
  elapsed(vecMfcn(p$X, p$y, theta, 1, blocks = 1))
}

# Median time of `times` blocked calls on the plan in force (started and
# warmed up before the first).
blocked_calls <- function(p, blocks, times = 3) {
  invisible(vecMfcn(p$X[1:100, ], p$y[1:100], theta, 1, blocks = 7))
  runs <- lapply(seq_len(times), function(i) elapsed(vecMfcn(p$X, p$y, theta, 1, blocks = blocks)))
  stopifnot(all(vapply(runs, function(r) identical(r$value, runs[[1]]$value), NA)))
  list(seconds = median(vapply(runs, `[[`, 0, "seconds")), value = runs[[1]]$value)
}

difference <- function(M, single) max(abs(M - single)) / max(abs(single))

if (what == "headline") {
  p <- cloud(40000)
  single <- single_call(p)
  first <- single$seconds
  rows <- list()
  add <- function(label, workers, blocks, r)
    rows[[length(rows) + 1]] <<- data.frame(
      plan = label, workers = workers, blocks = blocks, seconds = round(r$seconds, 2),
      speedup = round(single$seconds / r$seconds, 2),
      difference = signif(difference(r$value, single$value), 2))
  add("one call", 1, 1, single)
  w <- min(14, cores)
  plan(multicore, workers = w)
  add("multicore", w, 13, blocked_calls(p, 13))
  plan(multisession, workers = w)
  add("multisession", w, 13, blocked_calls(p, 13))
  w <- min(2, cores)
  plan(multicore, workers = w)
  add("multicore", w, 7, blocked_calls(p, 7))
  # The single call once more at the end; the speedups are against the mean
  # of the two, which the machine's slow spells move less.
  single$seconds <- mean(c(first, single_call(p)$seconds))
  rows[[1]] <- NULL
  add("one call", 1, 1, single)
  rows <- rows[c(length(rows), seq_len(length(rows) - 1))]
  plan(sequential)
  cat(sprintf("vecMfcn, n = 40000, d = %d; one call: %.2f s, then %.2f s\n", d, first,
              2 * single$seconds - first))
  print(do.call(rbind, rows), row.names = FALSE)
} else if (what == "scaling") {
  n <- as.numeric(args[2])
  p <- cloud(n)
  single <- single_call(p)
  row <- function(label, w, r, memory = c(NA, NA))
    data.frame(plan = label, workers = w, blocks = if (w) 13 else 1, seconds = round(r$seconds, 2),
               speedup = round(single$seconds / r$seconds, 2),
               difference = signif(difference(r$value, single$value), 2),
               worker_MB = memory[1], added_MB = memory[2])
  rows <- list(row("one call", 0, single))
  times <- if (n <= 10000) 3 else 1
  for (w in unique(pmin(c(1, 2, 8, 14), cores))) {
    plan(multicore, workers = w)
    rows[[length(rows) + 1]] <- row("multicore", w, blocked_calls(p, 13, times))
  }
  # Peak memory of socket workers, read from each worker's /proc/self/status.
  hwm <- function(cl) unlist(parallel::clusterEvalQ(cl, {
    status <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
  }))
  w <- min(14, cores)
  cl <- parallelly::makeClusterPSOCK(w)
  plan(cluster, workers = cl)
  invisible(vecMfcn(p$X[1:100, ], p$y[1:100], theta, 1, blocks = 7))
  before <- hwm(cl)
  r <- blocked_calls(p, 13, times)
  after <- hwm(cl)
  rows[[length(rows) + 1]] <- row("cluster", w, r, round(c(max(after), max(after - before)), 1))
  plan(sequential)
  parallel::stopCluster(cl)
  cat(sprintf(paste0("vecMfcn, n = %d, d = %d; workers 0: the single call; cluster: socket ",
                     "workers; worker_MB: largest VmHWM of a worker, added_MB: largest rise ",
                     "of a worker's VmHWM during the blocked calls\n"), n, d))
  print(do.call(rbind, rows), row.names = FALSE)
}
cat(sprintf("load at the end: %s\n", trimws(system("uptime", intern = TRUE))))
