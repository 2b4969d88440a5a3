# Calls that R abandons: at an interrupt (here a time limit, which R raises at
# the same checks as Ctrl-C) and when its allocator refuses the scratch.
# How soon after the interrupt they end is measured by bench/interrupts.R.

# Calls of several seconds, smaller under valgrind: each through its R
# function, and through the entry point on R's own vectors with the output
# last.
long_calls <- function(big) {
  set.seed(21)
  n_k <- if (big) 2000 else 800; d_k <- if (big) 2000 else 800
  Xk <- matrix(rnorm(n_k * d_k), n_k); yk <- rnorm(n_k)
  n_r <- if (big) 2000 else 1000; d_r <- if (big) 1000 else 800
  Xr <- matrix(rnorm(n_r * d_r), n_r); A <- matrix(runif(n_r^2), n_r)
  n_c <- if (big) 20000 else 6000
  Xc <- matrix(rnorm(n_c * 10), n_c); yc <- rnorm(n_c)
  sizes <- function(n, d) list(as.integer(n), as.integer(d))
  kernel <- c(list(Xk, yk), sizes(n_k, d_k), 1e-3)
  reduction <- c(list(Xr, A), sizes(n_r, d_r), 0.5, 1)
  composite <- c(list(Xc, yc), sizes(n_c, 10), 0.1)
  list(Afm = list(r = function() Afm(Xk, yk, 1e-3), args = kernel, out = n_k^2),
       Afc = list(r = function() Afc(Xk, yk, 1e-3, 1), args = c(kernel, 1), out = n_k^2),
       Mnorm = list(r = function() Mnorm(Xr, A, 0.5), args = reduction, out = d_r^2),
       IplusMnorm = list(r = function() IplusMnorm(Xr, A, 0.5), args = reduction, out = d_r^2),
       vecMfmn = list(r = function() vecMfmn(Xc, yc, 0.1), args = composite, out = 100),
       vecMfcn = list(r = function() vecMfcn(Xc, yc, 0.1, 1), args = c(composite, 1), out = 100))
}

# An entry point called in place on an output holding -9.75, abandoned at
# the limit: the message, and whether the call ended before writing all of
# its output (which a finished call writes in full).
abandon_in_place <- function(name, call, limit) {
  in_place_lib()
  out <- rep(-9.75, call$out)
  symbol <- getNativeSymbolInfo(name, "quorvale")$address
  r <- abandon(function() .Call("call_in_place", symbol, c(call$args, list(out)),
                                PACKAGE = "in_place"), limit)
  list(message = r$message, cut_short = any(out == -9.75))
}

test_that("an interrupted call ends before its end, and the session goes on as before", {
  calls <- long_calls(big = !under_memcheck())
  limit <- if (under_memcheck()) 1 else 0.3
  p <- random_cloud(70, 3)
  before <- vecMfcn(p$X, p$y, 0.7, 1.3)
  for (name in names(calls)) {
    expect_identical(abandon(calls[[name]]$r, limit)$message, "reached elapsed time limit",
                     label = name)
    r <- abandon_in_place(name, calls[[name]], limit)
    expect_identical(r$message, "reached elapsed time limit", label = paste(name, "in place"))
    expect_true(r$cut_short, label = paste(name, "stopped before writing all of its output"))
  }
  expect_identical(vecMfcn(p$X, p$y, 0.7, 1.3), before)
})

test_that("Ctrl-C (SIGINT) ends a long call the same way", {
  skip_on_os("windows")
  r <- sigint_run("single")
  expect_identical(r$status, 0L)
  expect_identical(r$how, c(r_function = "interrupted", in_place = "interrupted"))
  expect_true(r$cut_short)
  expect_true(r$computes)
})

test_that("abandoned calls leave no scratch behind", {
  # Under valgrind its leak check is the judge, and three calls do.
  repeats <- if (under_memcheck()) 3 else 20
  set.seed(22)
  n <- if (under_memcheck()) 6000 else 20000
  X <- matrix(rnorm(n * 10), n); y <- rnorm(n)   # scratch: 5.7 MB per call at n = 20000
  # The reduction takes about a third of a second, so that it is still
  # running at the limit (R notices a time limit some 10-130 ms late).
  # Scratch: 24 MB per call.
  Xr <- matrix(rnorm(1000 * 1000), 1000); A <- matrix(runif(1000^2), 1000)  # 8 MB each
  limit <- if (under_memcheck()) 1 else 0.05
  composite <- function() vecMfcn(X, y, 0.1, 1)
  reduction <- function() IplusMnorm(Xr, A, 0.5)
  # R's heap and the allocator's thresholds settle over the first rounds
  # (one round left 44 MB of growth to the rounds after it on a loaded
  # machine), so the rounds measured come after a few.
  for (i in seq_len(if (under_memcheck()) 1 else 5)) {
    abandon(composite, limit); abandon(reduction, limit)
  }
  gc()
  # The allocator's live blocks where the C library says (freed memory the
  # allocator keeps resident does not count: the resident size grew by
  # 44-46 MB here under R CMD check, with nothing leaked); else the
  # resident memory.
  live <- !under_memcheck() && !is.na(heap_mb())
  measure <- if (live) heap_mb else resident_mb
  start <- measure()
  for (i in seq_len(repeats)) {
    expect_identical(abandon(composite, limit)$message, "reached elapsed time limit")
    expect_identical(abandon(reduction, limit)$message, "reached elapsed time limit")
  }
  gc()
  skip_if(is.na(start), "no /proc/self/statm to read the resident memory from")
  # The live blocks: less than one composite's scratch (they grew by
  # 0.002 MB); the resident memory: less than the scratch of two calls.
  # The scratch of 20 calls left behind would be 590 MB, the composite's
  # alone 114 MB.
  if (!under_memcheck()) expect_lt(measure() - start, if (live) 5 else 40)
})

test_that("a refused scratch request leaves the output untouched", {
  skip_if(under_memcheck(), "valgrind keeps its own address-space limit")
  skip_on_os(c("windows", "mac", "solaris"))
  result <- tempfile(fileext = ".rds")
  expect_identical(run_rscript(c(test_path("refused_scratch.R"), in_place_lib()[["path"]],
                                 result)), 0L)
  r <- readRDS(result)
  for (name in names(r$messages)) expect_match(r$messages[[name]], "could not allocate", label = name)
  expect_true(r$untouched)
  expect_true(r$computes)  # the process goes on
})
