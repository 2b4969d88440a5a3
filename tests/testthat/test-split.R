# A composite cut into blocks: the combination of the tasks, the plans they
# run on, their failures and their progress.

# The reduction with every term taken by its absolute value:
# (1/n^2) sum_ij |A_ij| (|u_ij| |v_ij|' + theta I), u_ij = (theta+1) x_i - theta x_j,
# v_ij = (theta+1) x_j - theta x_i.  Its largest entry is M's when the terms
# do not cancel, and the scale of the rounding errors when they do.
absolute_reduction <- function(X, A, theta) {
  d <- ncol(X)
  U <- lapply(seq_len(d), function(a) abs(outer((theta + 1) * X[, a], theta * X[, a], "-")))
  M <- outer(seq_len(d), seq_len(d), Vectorize(function(a, b) sum(abs(A) * U[[a]] * t(U[[b]]))))
  (M + diag(theta * sum(abs(A)), d)) / nrow(X)^2
}

test_that("blocked composites agree with the single call to a few units of roundoff", {
  # Each task is rounded to about one unit of its own scale.  The pairs
  # from two blocks are taken once, those inside a block (about 1/k of
  # them) q + 1 times in the unions and q times in the blocks, so the parts
  # carry 1 + 2q/k times the absolute sum, at most 1.6 (k = 7); the
  # combination is carried in double-double and rounded once (half a unit).
  # So the blocked result is within some 2.5 units of the largest entry of
  # the absolute sum from the exact value, and within 4 of the single call,
  # which is itself within about one.  (Measured: at most 1.2 and 0.95.)
  eps <- .Machine$double.eps
  cases <- expand.grid(n = c(7, 13, 61, 300), d = c(1, 4), blocks = c(7, 13), theta = c(0, 0.7))
  cases <- cases[cases$blocks <= cases$n, ]
  for (r in seq_len(nrow(cases))) {
    n <- cases$n[r]; d <- cases$d[r]; k <- cases$blocks[r]; theta <- cases$theta[r]
    p <- random_cloud(n, d)
    runs <- list(
      fm = list(single = vecMfmn(p$X, p$y, theta), blocked = vecMfmn(p$X, p$y, theta, blocks = k),
                A = Afm(p$X, p$y, theta)),
      fc = list(single = vecMfcn(p$X, p$y, theta, 0.6), blocked = vecMfcn(p$X, p$y, theta, 0.6, blocks = k),
                A = Afc(p$X, p$y, theta, 0.6)))
    for (f in names(runs)) {
      run <- runs[[f]]
      label <- sprintf("%s, n = %d, d = %d, blocks = %d, theta = %g", f, n, d, k, theta)
      scale <- max(absolute_reduction(p$X, run$A, theta))
      expect_true(isSymmetric(run$blocked, tol = 0), label = label)
      expect_lte(max(abs(run$blocked - run$single)), 4 * eps * scale, label = label)
      if (!under_memcheck()) {  # valgrind does the reference's long doubles in double
        exact <- reduction_exact(p$X, run$A, theta, 1, identity_term = TRUE)
        expect_lte(max(abs((run$blocked - exact$hi) - exact$lo)), 2.5 * eps * scale, label = label)
      }
    }
  }
})

test_that("closed forms and non-finite data through the blocked path", {
  p <- random_cloud(40, 3)
  n <- 40
  expect_equal(vecMfmn(p$X, p$y, 0, blocks = 13), tcrossprod(crossprod(p$X, p$y)) / n^2,
               tolerance = 1e-14)
  Ay <- exp(-0.5 * 0.8 * outer(p$y, p$y, "-")^2)
  expect_equal(vecMfcn(p$X, p$y, 0, 0.8, blocks = 7), crossprod(p$X, Ay %*% p$X) / n^2,
               tolerance = 1e-14)

  # Names as the single call gives them; NaN where the single call has NaN.
  X <- p$X
  colnames(X) <- c("a", "b", "c")
  X[5, 2] <- NaN
  single <- vecMfcn(X, p$y, 0.3, 0.8)
  blocked <- vecMfcn(X, p$y, 0.3, 0.8, blocks = 7)
  expect_identical(dimnames(blocked), list(colnames(X), colnames(X)))
  expect_identical(is.nan(blocked), is.nan(single))
})

test_that("blocks: \"auto\" follows the documented rule, bad values are named", {
  # "auto": blocks of at least 3000 rows.
  expect_identical(vapply(c(0, 1, 20999, 21000, 38999, 39000, 93000), quorvale:::auto_blocks, 0),
                   c(1, 1, 1, 7, 7, 13, 31))
  p <- random_cloud(40, 2)
  expect_identical(vecMfcn(p$X, p$y, 0.5, 1, blocks = "auto"), vecMfcn(p$X, p$y, 0.5, 1))

  bad <- list(list(20, "blocks must be 1, \"auto\" or q\\^2 \\+ q \\+ 1 .*nearest allowed values are 13 and 31"),
              list(0, "nearest allowed value is 1$"),
              list(-7, "nearest allowed value is 1$"),
              list(7.5, "7.5 is not: the nearest allowed values are 7 and 13"),
              list(21, "nearest allowed values are 13 and 31"),  # 21 = 4^2 + 4 + 1, 4 not prime
              list("many", "blocks must be .*, not a character vector of length 1"),
              list(c(7, 13), "not a double vector of length 2"),
              list(NA, "not a logical vector of length 1"),
              list(57, "blocks = 57 exceeds the 40 rows of X; the largest allowed values up to 40: 7, 13, 31"),
              list(Inf, "exceeds the 40 rows"))
  for (b in bad) {
    expect_error(vecMfcn(p$X, p$y, 0.5, 1, blocks = b[[1]]), b[[2]], label = format(b[[1]]))
    expect_error(vecMfmn(p$X, p$y, 0.5, blocks = b[[1]]), b[[2]], label = format(b[[1]]))
  }
  expect_error(vecMfcn(p$X[1:5, ], p$y[1:5], 0.5, 1, blocks = 7),
               "exceeds the 5 rows of X; the largest allowed value up to 5: 1$")
})

test_that("the same blocks give the identical double on every plan", {
  skip_if(under_memcheck(), "valgrind would run every worker")
  skip_on_os("windows")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(quorvale.future_overhead = 0)  # one future per worker
  on.exit(options(old_options), add = TRUE)
  p <- random_cloud(200, 3)
  runs <- function() list(vecMfcn(p$X, p$y, 0.4, 1.1, blocks = 7),
                          vecMfmn(p$X, p$y, 0.4, blocks = 13))
  sequential <- runs()
  plans <- list(multicore = function() future::plan(future::multicore, workers = 2),
                multisession = function() future::plan(future::multisession, workers = 2),
                cluster = function() future::plan(future::cluster, workers = 2,
                                                  rscript_libs = .libPaths()))
  for (name in names(plans)) {
    plans[[name]]()
    expect_identical(runs(), sequential, label = name)
    future::plan(future::sequential)  # stops the workers
  }
})

test_that("a failing task ends the call with an error naming it", {
  skip_on_os("windows")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(quorvale.future_overhead = 0)
  on.exit(options(old_options), add = TRUE)
  set.seed(5)
  n <- 100   # blocks = 7: block 1 holds rows 1, 8, ..., 99 (15 rows), each union 42 or more
  X <- matrix(rnorm(n * 3), n); y <- rnorm(n)
  y[1] <- 99
  faults <- list(error = quote(if (any(y == 99) && length(y) < 20) stop("cannot allocate 3 MB")),
                 death = quote(if (any(y == 99) && length(y) < 20) tools::pskill(Sys.getpid(), tools::SIGKILL)))
  on.exit(untrace("composite_call", where = asNamespace("quorvale")), add = TRUE)

  # Under the sequential plan, the compiled call's error in the task.
  trace("composite_call", faults$error, where = asNamespace("quorvale"), print = FALSE)
  expect_error(vecMfcn(X, y, 0.3, 1, blocks = 7),
               "^task 8 of 14 \\(block 1, 15 rows\\) failed: cannot allocate 3 MB$")

  skip_if(under_memcheck(), "valgrind would run every worker")
  # A forked worker killed in the middle of its task: its share is lost.
  trace("composite_call", faults$death, where = asNamespace("quorvale"), print = FALSE)
  future::plan(future::multicore, workers = 2)
  expect_error(suppressWarnings(vecMfcn(X, y, 0.3, 1, blocks = 7)),
               "^tasks ([0-9]+, )*8(, [0-9]+)* of 14 \\(one worker's share\\) failed: .*worker")
  y[1] <- 0   # no fault: the plan runs on
  expect_identical(vecMfcn(X, y, 0.3, 1, blocks = 7),
                   { future::plan(future::sequential); vecMfcn(X, y, 0.3, 1, blocks = 7) })
  y[1] <- 99

  # A worker whose libraries are this process's but for the one with quorvale.
  libs <- .libPaths()
  libs <- libs[!file.exists(file.path(libs, "quorvale"))]
  skip_if_not(any(file.exists(file.path(libs, "future"))), "future is installed beside quorvale")
  skip_if(normalizePath(dirname(find.package("quorvale"))) %in%
            normalizePath(c(.Library.site, .Library)), "quorvale is in a library every R sees")
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = libs)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  expect_error(vecMfmn(X, y, 0.3, blocks = 7),
               "^tasks 1, 2, [0-9, ]+, 14 of 14 \\(one worker's share\\) failed: .*no package called .quorvale.")
})

test_that("a failed call leaves none of its shares running on forked workers", {
  skip_on_os(c("windows", "mac"))
  skip_if(under_memcheck(), "valgrind would run every worker")
  skip_if(!nzchar(Sys.which("ps")), "no ps to list the worker processes")
  old <- future::plan(future::multicore, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(5)
  X <- matrix(rnorm(300), 100)
  y <- rnorm(100)
  y[1] <- 99
  # The share with row 1 fails at once; the other would run for a minute.
  on.exit(untrace("composite_call", where = asNamespace("quorvale")), add = TRUE)
  trace("composite_call", quote(if (any(y == 99)) stop("no memory") else Sys.sleep(60)),
        where = asNamespace("quorvale"), print = FALSE)
  # Live children (a zombie has stopped; ps itself is one), given a few
  # seconds to go: a killed worker exits at once, a left one runs a minute.
  children <- function() {
    states <- system(sprintf("ps -o stat= --ppid %d", Sys.getpid()), intern = TRUE)
    sum(!grepl("^Z", trimws(states))) - 1L
  }
  took <- system.time(expect_error(vecMfcn(X, y, 0.3, 1, blocks = 7), "failed: no memory$"))
  expect_lt(took[["elapsed"]], 30)
  for (wait in 1:20) if (children() > 0L) Sys.sleep(0.25)
  expect_identical(children(), 0L)
})

test_that("Ctrl-C under the sequential plan stops a blocked call before its end", {
  skip_on_os("windows")
  r <- sigint_run("blocked")
  expect_identical(r$status, 0L)
  expect_identical(r$how, c(blocked = "interrupted"))
  expect_true(r$cut_short)  # before the last task
  expect_true(r$computes)
})

test_that("progress: one update per task, on every plan, and nothing printed otherwise", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  updates <- 0
  recorder <- progressr::make_progression_handler(
    "recorder", enable = TRUE,
    reporter = list(update = function(config, state, progression, ...) updates <<- updates + 1))
  p <- random_cloud(60, 2)
  count <- function(call) {
    updates <<- 0
    progressr::with_progress(call, handlers = recorder, enable = TRUE)
    updates
  }
  expect_identical(count(vecMfcn(p$X, p$y, 0.4, 1, blocks = 7)), 14)
  expect_identical(count(vecMfmn(p$X, p$y, 0.4, blocks = 13)), 26)
  expect_silent(vecMfcn(p$X, p$y, 0.4, 1, blocks = 7))
  skip_if(under_memcheck(), "valgrind would run every worker")
  skip_on_os("windows")
  future::plan(future::multicore, workers = 2)
  old_options <- options(quorvale.future_overhead = 0)
  on.exit(options(old_options), add = TRUE)
  expect_identical(count(vecMfcn(p$X, p$y, 0.4, 1, blocks = 7)), 14)
})

test_that("futures: as many as the work pays for, at most the workers and the items", {
  skip_on_os("windows")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  old_options <- options(quorvale.future_overhead = NULL)
  on.exit(options(old_options), add = TRUE)
  count <- quorvale:::future_count
  expect_identical(count(1e6, 26), 1L)   # one worker
  future::plan(future::multicore, workers = 14)
  # s f + W / f is least at f = sqrt(W / s).
  cases <- data.frame(work = c(16, 16, 24.9, 1000, 0.5, 16), items = c(26, 2, 26, 26, 26, 26),
                      overhead = c(1, 1, 1, 1, 1, 0), futures = c(4, 2, 4, 14, 1, 14))
  for (r in seq_len(nrow(cases))) {
    options(quorvale.future_overhead = cases$overhead[r])
    expect_identical(count(cases$work[r], cases$items[r]), as.integer(cases$futures[r]),
                     label = paste(cases[r, 1:3], collapse = ", "))
  }
  # Without the option, a figure for the kind of plan; a batch scheduler's
  # includes the latency it waits after each submission.
  options(quorvale.future_overhead = NULL)
  expect_identical(quorvale:::future_overhead(), 0.02)
  future::plan(future::sequential)
  expect_identical(quorvale:::future_overhead(), 0)
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    # (future warns of an argument it does not know; batchtools takes it.)
    suppressWarnings(future::plan(future.batchtools::batchtools_slurm, scheduler.latency = 0.5))
    expect_identical(quorvale:::future_overhead(), 0.7)
    future::plan(future::sequential)
  }
  options(quorvale.future_overhead = -1)
  expect_error(count(1, 2), "^option quorvale.future_overhead must be a single number of seconds >= 0, not -1$")
})
