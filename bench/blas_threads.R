# Which of the fit's BLAS and LAPACK calls give other doubles when only the
# BLAS thread count changes, and what R's own matrix product costs instead.
#
#   R_LIBS=$PWD/lib R_LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread:/usr/lib/R/lib \
#     Rscript bench/blas_threads.R [THREADS...]
#
# (R_LD_LIBRARY_PATH puts Debian's threaded OpenBLAS before R's BLAS.)
# Runs the pieces in a fresh process for each thread count (1 and 4 by
# default) with OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and MKL_NUM_THREADS
# set to it (a BLAS reads them when it loads), and reports each piece whose
# result is not identical() to that of the first count.  The pieces, on
# n x p predictors: the covariance crossprod(Xc) and the whitened
# predictors Xc %*% W with R's default matrix product (the BLAS) and with
# options(matprod = "internal") (on the same W, made with the internal
# product from the package's decomposition); eigen() of the p x p
# covariance; qr() and qr.Q() of a p x k basis; det() of a k x k product;
# and sdr() itself.  Then, in this process, the time of the two products
# each way and of eigen() against the package's Jacobi.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2L && args[1] == "pieces") {
  suppressPackageStartupMessages(library(quorvale))
  sizes <- data.frame(n = c(2000, 2000, 20000, 20000, 2000, 5000),
                      p = c(5, 20, 20, 50, 100, 200))
  pieces <- list()
  for (r in seq_len(nrow(sizes))) {
    n <- sizes$n[r]; p <- sizes$p[r]
    set.seed(r)
    X <- quorvale:::plain_product(matrix(rnorm(n * p), n), matrix(runif(p * p), p))
    Xc <- sweep(X, 2L, colMeans(X))
    at <- sprintf("n = %d, p = %d: ", n, p)
    e <- quorvale:::symmetric_eigen(quorvale:::plain_crossprod(Xc) / (n - 1))
    W <- quorvale:::plain_product(e$vectors, t(e$vectors) / sqrt(e$values))
    for (mode in c("default", "internal")) {
      old <- options(matprod = mode)
      pieces[[paste0(at, "crossprod, ", mode)]] <- crossprod(Xc) / (n - 1)
      pieces[[paste0(at, "X %*% W, ", mode)]] <- Xc %*% W
      options(old)
    }
    S <- quorvale:::plain_crossprod(Xc) / (n - 1)   # the same S for the LAPACK pieces
    pieces[[paste0(at, "eigen")]] <- eigen(S, symmetric = TRUE)
    k <- min(p - 1, floor(p / log(p)))
    A <- matrix(rnorm(p * k), p)
    pieces[[paste0(at, "qr, qr.Q")]] <- qr.Q(qr(A))
    pieces[[paste0(at, "det")]] <- det(quorvale:::plain_crossprod(A[seq_len(k), , drop = FALSE]))
    pieces[[paste0(at, "symmetric_eigen")]] <- quorvale:::symmetric_eigen(S)
  }
  # The refinement's product: a block of kernel weights (rows x anchors)
  # by the moment rows, on the BLAS, in R's arithmetic, and exact.
  for (size in list(c(1024, 200, 54), c(1024, 400, 441), c(300, 300, 31))) {
    set.seed(size[2])
    W <- quorvale:::kernel_weights(matrix(rexp(size[1] * size[2], 0.5), size[1]), 1)
    M <- matrix(rnorm(size[1] * size[3]), size[1])
    at <- sprintf("weights %d x %d by %d columns: ", size[1], size[2], size[3])
    pieces[[paste0(at, "crossprod, default")]] <- crossprod(W, M)
    pieces[[paste0(at, "crossprod, internal")]] <- quorvale:::plain_crossprod(W, M)
    pieces[[paste0(at, "weights_crossprod")]] <-
      quorvale:::weights_crossprod(W, quorvale:::weight_slices(M))
  }
  for (p in c(5, 20)) {
    set.seed(p)
    n <- 2000
    X <- quorvale:::plain_product(matrix(rnorm(n * p), n), matrix(runif(p * p), p))
    y <- X[, 1] / (1 + X[, 2]^2) + rnorm(n) / 4
    fit <- sdr(method = "kernel", X, y, B = 20, seed = 3)
    for (part in c("directions", "criterion", "M", "whitening"))
      pieces[[sprintf("sdr, n = %d, p = %d: %s", n, p, part)]] <- fit[[part]]
  }
  saveRDS(list(blas = extSoftVersion()[["BLAS"]], lapack = La_library(), pieces = pieces),
          args[2])
  quit()
}

threads <- if (length(args)) as.integer(args) else c(1L, 4L)
runs <- lapply(threads, function(t) {
  file <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/blas_threads.R", "pieces", file),
                    env = c(sprintf("%s=%d", c("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS",
                                               "MKL_NUM_THREADS"), t),
                            paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  if (status != 0) stop("the run with ", t, " threads failed")
  readRDS(file)
})
cat(sprintf("BLAS %s, LAPACK %s\n", runs[[1]]$blas, runs[[1]]$lapack))
first <- runs[[1]]$pieces
for (i in seq_along(threads)[-1]) {
  other <- runs[[i]]$pieces
  same <- vapply(names(first), function(p) identical(first[[p]], other[[p]]), NA)
  cat(sprintf("\n%d against %d threads: %d pieces identical, %d differ:\n", threads[i],
              threads[1], sum(same), sum(!same)))
  for (p in names(first)[!same]) {
    a <- unlist(first[[p]]); b <- unlist(other[[p]])
    cat(sprintf("  %-45s largest difference %.2g (relative to the largest entry)\n", p,
                max(abs(a - b)) / max(abs(a))))
  }
}

cat("\nTimes (ms, median of 5; the BLAS of this process, with its threads):\n")
time_ms <- function(f) median(vapply(1:5, function(i) system.time(f())[["elapsed"]], 0)) * 1000
for (size in list(c(2000, 5), c(20000, 20), c(100000, 20), c(20000, 100))) {
  n <- size[1]; p <- size[2]
  X <- matrix(rnorm(n * p), n)
  W <- crossprod(matrix(rnorm(p * p), p))
  t <- sapply(c("default", "internal"), function(mode) {
    old <- options(matprod = mode)
    on.exit(options(old))
    c(crossprod = time_ms(function() crossprod(X)), product = time_ms(function() X %*% W))
  })
  cat(sprintf("  n = %6d, p = %3d: crossprod %7.2f BLAS, %7.2f internal; X %%*%% W %7.2f BLAS, %7.2f internal\n",
              n, p, t[1, 1], t[1, 2], t[2, 1], t[2, 2]))
}
suppressPackageStartupMessages(library(quorvale))
cat("\nThe refinement's product of kernel weights (rows x anchors) by moment rows (ms, median of 5):\n")
for (size in list(c(1024, 200, 54), c(1024, 400, 441))) {
  W <- quorvale:::kernel_weights(matrix(rexp(size[1] * size[2], 0.5), size[1]), 1)
  M <- matrix(rnorm(size[1] * size[3]), size[1])
  slices <- quorvale:::weight_slices(M)
  cat(sprintf("  %d x %d by %d: BLAS %7.2f, internal %7.2f, exact %7.2f (slicing %5.2f)\n",
              size[1], size[2], size[3], time_ms(function() crossprod(W, M)),
              time_ms(function() quorvale:::plain_crossprod(W, M)),
              time_ms(function() quorvale:::weights_crossprod(W, slices)),
              time_ms(function() quorvale:::weight_slices(M))))
}
cat("\nA p x p decomposition (ms, median of 5): eigen() against the package's Jacobi\n")
for (p in c(5, 10, 20, 50)) {
  S <- crossprod(matrix(rnorm(3 * p * p), 3 * p))
  cat(sprintf("  p = %3d: eigen %7.3f, symmetric_eigen %7.3f, values only %7.3f\n", p,
              time_ms(function() eigen(S, symmetric = TRUE)),
              time_ms(function() quorvale:::symmetric_eigen(S)),
              time_ms(function() quorvale:::symmetric_eigen(S, only.values = TRUE))))
}
