# sdr() at large n: the landmark approximation of M against the exact M.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/landmarks.R SECTION [replicates] [workers]
#
# SECTION is one of
#   accuracy   n = 50000, p = 10, one index (y = (b1'x)^2 + 0.5 e, AR(0.5)
#              predictors), dimension given: the subspace error ||P_hat - P||_F
#              of the exact fit and of landmarks = "auto" on the same data,
#              their paired difference with its standard error, and the
#              times (sequential);
#   cost       the time and peak memory of one M, exact and with "auto"
#              landmarks, over n from 1e3 to 1e6 (the exact M beyond 1e5
#              from its n^2 law), on one core;
#   dimension  how often the estimated dimension is right at n = 50000 with
#              B = 20 on the clear models of bench/dimension.R (AR(0.5));
#   tune       tune = TRUE at n = 20000 on `workers` multisession workers
#              (by default all of parallelly::availableCores() but one);
#   project    the default fit at n = 1e7 (or the n, m and number of batch
#              jobs given) projected from costs measured at 2e5 rows;
#   million    the kernel fit (dimension estimated, B = 20) at n = 1e6 (or
#              the n given after `workers`) on `workers` workers of the
#              plan given last (multisession or multicore): its time, the
#              time of its steps (the landmarks' growth, the bootstrap and
#              permutations), the peak memory of this process and of each
#              worker and their sum, and its result saved to
#              million-<n>-<workers>-<plan>.rds for comparing plans.
#
# Timings are taken on a shared machine; the load average is printed.

source("bench/sdr_setup.R")
args <- commandArgs(trailingOnly = TRUE)
section <- if (length(args)) args[1] else "accuracy"
replicates <- if (length(args) >= 2) as.integer(args[2]) else 20L
many <- if (length(args) >= 3) as.integer(args[3]) else max(1L, parallelly::availableCores() - 1L)
if (section == "million") many <- if (length(args) >= 3) as.integer(args[3]) else 4L
plan(sequential)
cat(sprintf("%s; BLAS %s; OPENBLAS_NUM_THREADS=%s; load average %s\n", section,
            basename(extSoftVersion()[["BLAS"]]), Sys.getenv("OPENBLAS_NUM_THREADS"),
            paste(readLines("/proc/loadavg"), collapse = "")))

single_index <- function(n, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p) %*% chol(ar_cov(0.5))
  colnames(X) <- paste0("x", seq_len(p))
  list(X = X, y = drop((X %*% b1)^2 + 0.5 * rnorm(n)))
}
# Elapsed seconds, and the CPU seconds of this process (user + system),
# which a busy machine stretches less.
elapsed <- function(expr) {
  t <- system.time(value <- expr)
  list(value = value, time = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
peak_mb <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

if (section == "accuracy") {
  n <- 50000
  se <- function(v) sd(v) / sqrt(length(v))
  rows <- lapply(seq_len(replicates), function(r) {
    d <- single_index(n, r)
    fits <- list(exact = elapsed(sdr(method = "kernel", x = d$X, y = d$y, dimension = 1, landmarks = NULL)),
                 auto = elapsed(sdr(method = "kernel", x = d$X, y = d$y, dimension = 1, seed = r)),
                 m512 = elapsed(sdr(method = "kernel", x = d$X, y = d$y, dimension = 1, seed = r, landmarks = 512)))
    row <- data.frame(replicate = r, landmarks = length(fits$auto$value$kernel$landmarks))
    for (f in names(fits)) {
      row[[f]] <- subspace_distance(coef(fits[[f]]$value), b1)
      row[[paste0(f, "_s")]] <- fits[[f]]$time
      row[[paste0(f, "_cpu")]] <- fits[[f]]$cpu
    }
    cat(paste(names(row), signif(unlist(row), 4), sep = " ", collapse = ", "), "\n")
    row
  })
  res <- do.call(rbind, rows)
  cat(sprintf("\nn = %d, p = %d, %d replicates; exact error %.4f (SE %.4f)\n", n, p, replicates,
              mean(res$exact), se(res$exact)))
  for (f in c("auto", "m512")) {
    excess <- res[[f]] - res$exact
    cat(sprintf(paste0("%s (landmarks %s): error %.4f, paired excess %.5f (SE %.5f, %.2f SE); ",
                       "median time %.2f s against %.2f s (%.1fx), CPU %.2f s against %.2f s (%.1fx)\n"),
                f, if (f == "auto") paste(range(res$landmarks), collapse = "-") else "512",
                mean(res[[f]]), mean(excess), se(excess), mean(excess) / se(excess),
                median(res[[paste0(f, "_s")]]), median(res$exact_s),
                median(res$exact_s) / median(res[[paste0(f, "_s")]]),
                median(res[[paste0(f, "_cpu")]]), median(res$exact_cpu),
                median(res$exact_cpu) / median(res[[paste0(f, "_cpu")]])))
  }
}

if (section == "cost") {
  # Each step's peak memory is the most R's heap held during it beyond
  # what it held before (gc()'s "max used", reset before the step; the
  # step's garbage not yet collected included; the resident size of the
  # process is not a measure of it, as the C library keeps freed memory).
  measured <- function(expr) {
    before <- sum(gc(reset = TRUE)[, 2L])
    t <- elapsed(expr)
    c(t, list(mb = sum(gc()[, 6L]) - before))
  }
  exact_law <- NULL
  cat(paste("n | exact M: s, MB | \"auto\": landmarks, s, MB (their choice) | one M at them: s, MB",
            "| the data (n x p doubles), MB\n"))
  for (n in c(1e3, 1e4, 5e4, 1e5, 2e5, 5e5, 1e6)) {
    d <- single_index(n, 1)
    w <- quorvale:::whiten(d$X)
    s <- quorvale:::normal_scores(d$y)
    rm(d)
    kernel <- quorvale:::sdr_kernel("central", 1 / p, 1 / var(s), FALSE, 1L)
    ex <- if (n <= 1e5) measured(quorvale:::kernel_M(w$Z, s, kernel))
    if (!is.null(ex)) exact_law <- ex$time / n^2
    order <- quorvale:::kernel_landmark_order("auto", nrow(w$Z), 1L)
    grown <- measured(quorvale:::kernel_fit(kernel, "auto", w$Z, s, order, 1L))
    k <- grown$value$kernel
    one <- if (!is.null(k$landmarks)) measured(quorvale:::kernel_M(w$Z, s, k))
    cat(sprintf("%d | %s | %s, %.2f s, %.0f MB | %s | %.0f\n", as.integer(n),
                if (is.null(ex)) sprintf("%.0f s (n^2 law), -", exact_law * n^2)
                else sprintf("%.2f s, %.0f MB", ex$time, ex$mb),
                if (is.null(k$landmarks)) "none" else length(k$landmarks), grown$time, grown$mb,
                if (is.null(one)) "-" else sprintf("%.2f s, %.0f MB", one$time, one$mb),
                8 * n * p / 2^20))
  }
}

if (section == "dimension") {
  n <- 50000
  plan(multisession, workers = min(4L, many))
  clear <- list(
    null = list(d = 0, f = function(u) rnorm(nrow(u))),
    linear = list(d = 1, f = function(u) u[, 1] + 0.5 * rnorm(nrow(u))),
    even = list(d = 1, f = function(u) u[, 1]^2 + 0.5 * rnorm(nrow(u))),
    rational = list(d = 2, f = function(u) u[, 1] / (0.5 + (u[, 2] + 1.5)^2) + 0.2 * rnorm(nrow(u))))
  one_replicate <- function(r, model) {
    set.seed(r)
    X <- matrix(rnorm(n * p), n, p) %*% chol(ar_cov(0.5))
    y <- model$f(X %*% cbind(b1, b2))
    fit <- sdr(method = "kernel", x = X, y = y, B = 20, seed = r)
    c(dimension = fit$dimension, landmarks = length(fit$kernel$landmarks))
  }
  for (name in names(clear)) {
    t <- system.time(est <- do.call(rbind, future_lapply(seq_len(replicates), one_replicate,
                                                         model = clear[[name]], future.seed = 7L,
                                                         future.packages = "quorvale")))
    right <- mean(est[, "dimension"] == clear[[name]]$d)
    cat(sprintf("%-9s true d = %d: right %.2f (SE %.2f) of %d; estimates %s; landmarks %s; %.0f s\n",
                name, clear[[name]]$d, right, sqrt(right * (1 - right) / replicates), replicates,
                paste(names(table(est[, "dimension"])), table(est[, "dimension"]), sep = ":", collapse = " "),
                paste(unique(est[, "landmarks"]), collapse = "/"), t[["elapsed"]]))
  }
}

if (section == "tune") {
  n <- 20000
  plan(multisession, workers = many)
  d <- single_index(n, 1)
  t <- elapsed(sdr(method = "kernel", x = d$X, y = d$y, tune = TRUE, seed = 1))
  cat(sprintf("tune = TRUE, n = %d, p = %d, %d workers: %.1f s; dimension %d, theta*p %.3g, error %.3f\n",
              n, p, many, t$time, t$value$dimension, t$value$theta * p,
              subspace_distance(coef(t$value)[, 1, drop = FALSE], b1)))
}

# The memory of this process and of every process of its group (the
# workers: forked, or started by this one), sampled every half second by a
# shell loop from /proc: each one's peak (VmHWM), and the largest sum over
# the processes at one time of their proportional share of resident pages
# (Pss, which counts the pages a fork shares with its parent once).
memory_sampler <- function() {
  out <- tempfile(fileext = ".txt")
  script <- sprintf(paste0(
    "g=$(ps -o pgid= %d | tr -d ' '); while kill -0 %d 2>/dev/null; do t=$(date +%%s.%%N); ",
    "for q in $(pgrep -g $g); do [ -r /proc/$q/smaps_rollup ] || continue; ",
    "h=$(awk '/^VmHWM/{print $2}' /proc/$q/status 2>/dev/null); ",
    "s=$(awk '/^Pss:/{print $2}' /proc/$q/smaps_rollup 2>/dev/null); ",
    "[ -n \"$h\" ] && [ -n \"$s\" ] && echo \"$t $q $h $s\"; done; sleep 0.5; done > %s"),
    Sys.getpid(), Sys.getpid(), out)
  system2("bash", c("-c", shQuote(script)), wait = FALSE)
  out
}
memory_summary <- function(file) {
  m <- read.table(file, col.names = c("t", "pid", "hwm", "pss"))
  me <- m$pid == Sys.getpid()
  others <- m[!me, ]
  peaks <- if (nrow(others)) tapply(others$hwm, others$pid, max) else 0
  peaks <- peaks[peaks > 30 * 1024]   # R processes, not the shells and tools around them
  total <- tapply(m$pss, round(m$t, 1), sum)
  sprintf(paste0("main process peak %.0f MB; %d R processes beside it (the workers), each's peak at most ",
                 "%.0f MB (median %.0f); largest sum of their shares (Pss) at one time %.0f MB"),
          max(m$hwm[me]) / 1024, length(peaks), max(peaks) / 1024, median(peaks) / 1024,
          max(total) / 1024)
}

# Seconds spent in `fun` of the package (summed over its calls), by trace().
time_in <- function(funs) {
  spent <- new.env()
  for (f in funs) {
    spent[[f]] <- 0
    trace(f, where = asNamespace("quorvale"), print = FALSE,
          tracer = bquote(assign(.(paste0(f, "_t0")), proc.time()[["elapsed"]], envir = .(spent))),
          exit = bquote(assign(.(f), get(.(f), envir = .(spent)) + proc.time()[["elapsed"]] -
                                        get(.(paste0(f, "_t0")), envir = .(spent)), envir = .(spent))))
  }
  spent
}

if (section == "project") {
  # project [n] [m] [jobs]: the cost of the default fit (B = 20, p = 10) at
  # n rows (10^7) with m landmarks (4096) on `jobs` batch jobs at a time,
  # from costs measured here on one core at 2 10^5 rows and the same m:
  # each kind of a replicate's task (a resample; a permuted response, as
  # the test of no direction draws it; a new response over the same rows,
  # as a test of d = k draws its null, the same cost) grows as n m, the
  # growth of the landmarks as n times the columns of its passes, K_LL's
  # factor as m^3; the memory of a job and of the session from the
  # formula of ?sdr (Large n).
  target <- if (length(args) >= 2) as.numeric(args[2]) else 1e7
  m <- if (length(args) >= 3) as.integer(args[3]) else 4096L
  jobs <- if (length(args) >= 4) as.integer(args[4]) else 40L
  q <- asNamespace("quorvale")
  # A task's seconds at two sizes with the same landmarks: a fixed part
  # (K_LL and its factor, the m x m algebra) and a part a row.
  sizes <- c(1e5, 2e5)
  measured <- sapply(sizes, function(n0) {
    d <- single_index(n0, 1)
    w <- q$whiten(d$X)
    response <- q$code_response(d$y, "central")
    kernel <- q$fit_kernel("central", NULL, NULL, response, p, 1L)
    kernel$landmarks <- q$landmark_order(n0, m, 1L)
    estimator <- q$kernel_estimator(kernel)
    data <- q$replicate_data(w$Z, response, "central")
    statistics <- list(list(kind = "resample", kmax = 4L),
                       list(kind = "response", M0 = matrix(0, p, p)))
    vapply(1:2, function(s) {
      set.seed(5)
      system.time(q$replicate_task(s, data, estimator, statistics, function(...) NULL))[["elapsed"]]
    }, 0)
  })
  per <- (measured[, 2] - measured[, 1]) / diff(sizes)   # seconds a row, for each kind
  fixed <- pmax(measured[, 1] - per * sizes[1], 0)
  task <- fixed + per * target
  # The model has one direction: the test of d = 1 is the last that runs
  # (B draws of a new response, a permuted response's cost); M0 of the test
  # of no direction is one such M, a task of the bootstrap's pass.
  tasks <- c(20, 21)
  tests <- 20
  cpu <- sum(tasks * task) + tests * task[2]
  # The growth: first passes over all m columns once, second passes over
  # 256 + 512 + ... + m columns; a pass a column costs half a permuted M's
  # part a row and landmark.
  columns <- m + sum(2^(8:log2(m)))
  growth <- columns * per[2] / m / 2 * target
  longest <- ceiling(sum(tasks) / jobs) * max(task) + ceiling(tests / jobs) * task[2]
  data_gb <- (8 * target * p + 24 * target) / 2^30
  cat(sprintf(paste0("measured at n = %s, m = %d (one core, load %s): a task %s s (resample; permuted ",
                     "response or a null's new response)\n"),
              paste(sprintf("%g", sizes), collapse = " and "), m,
              paste(readLines("/proc/loadavg"), collapse = ""),
              paste(apply(measured, 1, function(v) paste(sprintf("%.1f", v), collapse = " and ")),
                    collapse = "; ")))
  # The growth's factors of K_LL (256^3 + ... + m^3, some 1.15 m^3, here
  # taken as 1.15 fixed parts) are the session's own.
  serial <- 1.15 * fixed[2]
  cat(sprintf(paste0("projected at n = %g, m = %d: a task %s s; the bootstrap and tests %.1f CPU hours ",
                     "(%d tasks), the landmarks' growth %.2f CPU hours; on %d jobs at a time about ",
                     "%.0f min (the bootstrap's pass, then the test's) plus the growth's %.0f min and ",
                     "%.0f s in the session\n"),
              target, m, paste(sprintf("%.0f", task), collapse = ", "), cpu / 3600, sum(tasks) + tests,
              growth / 3600, jobs, longest / 60, growth / jobs / 60, serial))
  cat(sprintf(paste0("memory: the data %.2f GB; a job about %.1f GB (0.1 + twice the data + 0.2 + ",
                     "K_LL and its factor %.2f); the session about %.1f GB (0.25 + 13 x 8np); the ",
                     "registries take the data once a job: %.0f GB for %d jobs\n"),
              data_gb, 0.1 + 2 * data_gb + 0.2 + 16 * m^2 / 2^30, 16 * m^2 / 2^30,
              0.25 + 13 * 8 * target * p / 2^30, jobs * data_gb, jobs))
}

if (section == "million") {
  # million [n] [workers] [plan: multisession or multicore]: the default
  # fit (dimension estimated, B = 20) with the time of its steps seen from
  # this process and the memory of all.
  n <- if (length(args) >= 2) as.numeric(args[2]) else 1e6
  plan_name <- if (length(args) >= 4) args[4] else "multisession"
  strategy <- if (plan_name == "multicore") multicore else multisession
  if (many > 1) plan(strategy, workers = many)
  d <- single_index(n, 1)
  top <- c("sdr_problem", "kernel_fit", "no_direction_centre", "bootstrap_subspaces",
           "further_tests")
  inner <- c("null_predictors", "null_of", "future_map")
  spent <- time_in(c(top, inner))
  sampler <- memory_sampler()
  # BENCH_REFINE_ROWS: the rows of the refinement of the tests' nulls
  # (sdr_control(refine_rows =), "auto" unless set).
  refine <- Sys.getenv("BENCH_REFINE_ROWS", "auto")
  t <- elapsed(sdr(method = "kernel", x = d$X, y = d$y, B = 20, seed = 1,
                   refine_rows = if (refine == "auto") "auto" else as.numeric(refine)))
  cat(sprintf(paste0("default fit, n = %d, p = %d, B = 20, refine_rows %s, %d %s workers: %.1f s; ",
                     "dimension %d, %d landmarks, error %.5f; load average %s\n"),
              as.integer(n), p, refine, many, plan_name, t$time, t$value$dimension,
              length(t$value$kernel$landmarks),
              subspace_distance(coef(t$value)[, 1, drop = FALSE], b1),
              paste(readLines("/proc/loadavg"), collapse = "")))
  # future_map() is the time in the passes of futures (the bootstrap's
  # and each test's); the rest of the steps is the session's own.
  cat(sprintf("  seconds in: %s; the rest %.1f; of these, in null_predictors %.1f, null_of %.1f, the passes of futures %.1f\n",
              paste(sprintf("%s %.1f", top, unlist(mget(top, envir = spent))), collapse = ", "),
              t$time - sum(unlist(mget(top, envir = spent))), spent$null_predictors,
              spent$null_of, spent$future_map))
  Sys.sleep(1)
  cat("  ", memory_summary(sampler), "\n", sep = "")
  saveRDS(unclass(t$value)[c("directions", "eigenvalues", "M", "dimension", "criterion",
                             "permutation", "dimension_tests", "bootstrap")],
          sprintf("million-%d-%d-%s.rds", as.integer(n), many, plan_name))
}
