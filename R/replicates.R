# A replicate of the fit's data (a bootstrap resample, a permuted response,
# a draw of a test's null: a new response over the same rows) as a
# description over the data rather than a copy of them: the rows' counts,
# a response, and coordinates that map each row, z*_i = z_i A - shift.
# Its M is computed from that
# description, with landmarks in passes over chunks of rows that map each
# chunk when they reach it, so that a worker holds the data once (sent
# once per future, or shared by a fork) and only chunk-sized scratch for
# each replicate.  Without landmarks (the exact composite, at most some
# thousands of rows) the replicate's rows are formed and the composite
# called on them.

# The data that every replicate reads, made once in the session: the
# whitened predictors Z, the coded response y, and what a resample codes
# again: for the central target the order of the values and the runs of
# tied values in it, from which the resample's ranks are counted, for the
# mean target the values as given.
replicate_data <- function(Z, response, target) {
  data <- list(Z = Z, y = response$y, classes = response$classes, target = target)
  if (!response$classes && target == "central") {
    data$order <- order(response$values)
    sorted <- response$values[data$order]
    data$ties <- cumsum(c(TRUE, sorted[-1L] != sorted[-length(sorted)]))
  } else if (!response$classes) data$values <- response$values
  data
}

# A resample of the rows (the positions drawn, in their order) as counts:
# its response coded again as the fit codes the data, its coordinates
# whitened again under the counts (replicate_whitening()), and the
# landmark rows l of the data's kernel taken at the resample's positions l,
# which are rows drawn from the data as well.  `back` maps a direction of
# the resample's whitened scale into the coordinates of Z.  The same
# estimator as the resample formed row by row: the kernel's sums over the
# pairs of its rows are the sums over the data's rows with the counts as
# weights, the copies of a row included.
resampled_replicate <- function(data, rows) {
  counts <- tabulate(rows, nrow(data$Z))
  w <- replicate_whitening(data$Z, counts, NULL)
  y <- resample_response(data, counts)
  collect_scratch()
  list(counts = counts, rows = rows, y = y,
       map = if (w$conditioned) w$map else w$centred,
       back = if (w$conditioned) w$back else diag(ncol(data$Z)),
       landmark_rows = function(l) rows[l])
}

# The data with a new response y* over the same rows (a draw of a test's
# null), or with the response permuted.
response_replicate <- function(y) list(y = y, landmark_rows = identity)
permuted_replicate <- function(data, perm) response_replicate(data$y[perm])

# The coded response of a resample given by its counts, for every row of
# the data (a row drawn no time gets the code its value would have): the
# normal scores of the values among the n drawn (ties sharing their mean
# rank, as rank() gives them: the same doubles as the resample coded row
# by row), the values centred and scaled with the counts as weights (to
# rounding those of the resample), or the class codes unchanged.
resample_response <- function(data, counts) {
  if (data$classes) return(data$y)
  n <- sum(counts)
  if (data$target == "mean") {
    u <- data$values / magnitude(data$values[counts > 0])
    u <- u - sum(counts * u) / n
    s <- sqrt(sum(counts * u^2) / (n - 1))
    return(if (s > 0) u / s else u)
  }
  drawn <- cumsum(counts[data$order])
  last <- c(which(diff(data$ties) != 0L), length(drawn))
  through <- drawn[last]
  tied <- diff(c(0, through))
  rank <- (through - tied) + (tied + 1) / 2
  y <- numeric(length(counts))
  y[data$order] <- stats::qnorm(rank[data$ties] / (n + 1))
  y
}

# Rows a chunk of the moments' passes maps at a time.
moment_chunk_rows <- 2^15

# The whitening of the rows of Z under a map `pre` (NULL: the rows
# themselves) and counts (NULL: each row once), as whiten() whitens a
# sample: the columns centred and standardised, the factor R of their
# cross-product matrix (R'R, R's arithmetic; the R of whiten()'s
# decomposition), and whitening = S^-1 R^-1 sqrt(n - 1).  The moments come
# from passes over chunks of rows, never the rows all at once.  Returns the
# map whitened (`map`, NULL when a column is flat), the map only centred
# (`centred`), `back` (the whitening) and `conditioned` (FALSE where a
# column is flat or nearly dependent on the others, as whiten() says).
replicate_whitening <- function(Z, counts, pre) {
  p <- ncol(Z)
  if (is.null(pre)) pre <- list()
  rows <- if (is.null(counts)) seq_len(nrow(Z)) else which(counts > 0)
  n <- if (is.null(counts)) nrow(Z) else sum(counts)
  chunks <- split(rows, ceiling(seq_along(rows) / moment_chunk_rows))
  weights <- function(r) if (is.null(counts)) 1 else counts[r]
  total <- numeric(p)
  low <- rep(Inf, p)
  high <- rep(-Inf, p)
  for (r in chunks) {
    X <- mapped_rows(Z, pre, r)
    total <- total + colSums(weights(r) * X)
    low <- pmin(low, apply(X, 2L, min))
    high <- pmax(high, apply(X, 2L, max))
    collect_scratch()
  }
  centre <- total / n
  G <- matrix(0, p, p)
  for (r in chunks) {
    X <- sweep(mapped_rows(Z, pre, r), 2L, centre)
    G <- G + plain_crossprod(X, weights(r) * X)
    collect_scratch()
  }
  centred <- pre
  centred$shift <- if (is.null(pre$shift)) centre else pre$shift + centre
  spread <- sqrt(diag(G) / (n - 1))
  if (any(spread == 0 | low == high))
    return(list(map = NULL, centred = centred, back = NULL, conditioned = FALSE))
  R <- plain_upper_cholesky(G / outer(spread, spread))
  if (is.null(R)) return(list(map = NULL, centred = centred, back = NULL, conditioned = FALSE))
  d <- diag(R)
  whitening <- (upper_inverse(R) * sqrt(n - 1)) / spread
  map <- list(A = if (is.null(pre$A)) whitening else plain_product(pre$A, whitening),
              shift = drop(plain_product(matrix(centred$shift, 1L), whitening)))
  list(map = map, centred = centred, back = whitening, conditioned = min(d) > 1e-4 * max(d))
}

# The upper factor R of a small symmetric positive definite A (A = R'R,
# its upper triangle read) in R's arithmetic, or NULL when a pivot is not
# positive.
plain_upper_cholesky <- function(A) {
  b <- nrow(A)
  R <- matrix(0, b, b)
  for (j in seq_len(b)) {
    prev <- seq_len(j - 1L)
    pivot <- A[j, j] - sum(R[prev, j]^2)
    if (!(pivot > 0)) return(NULL)
    R[j, j] <- sqrt(pivot)
    if (j < b) {
      after <- (j + 1L):b
      row <- A[j, after]
      if (j > 1L) row <- row - drop(plain_crossprod(R[prev, j], R[prev, after, drop = FALSE]))
      R[j, after] <- row / R[j, j]
    }
  }
  R
}

# The candidate matrix of a replicate: with the landmarks of the kernel of
# `estimator` (kernel_estimator()), from the description in passes over
# the rows that carry weight (a resample's rows drawn no time are never
# read), in this process; otherwise from the replicate's rows formed in
# the order drawn, through the estimator.
replicate_M <- function(estimator, data, replicate) {
  kernel <- attr(estimator, "kernel")
  y <- if (is.null(replicate$y)) data$y else replicate$y
  if (!is.null(kernel) && !is.null(kernel$landmarks)) {
    problem <- landmark_problem(data$Z, as.double(y), kernel$theta, kernel$theta_y,
                                kernel$target, kernel$classes, replicate$counts, replicate$map)
    M <- problem_M(problem, replicate$landmark_rows(kernel$landmarks), spread = FALSE,
                   keep = FALSE)
    return(finite_M(M, kernel))
  }
  if (is.null(replicate$rows) && is.null(replicate$map)) return(estimator(data$Z, y))
  rows <- if (is.null(replicate$rows)) seq_len(nrow(data$Z)) else replicate$rows
  Z <- if (is.null(replicate$map)) data$Z[rows, , drop = FALSE]
       else mapped_rows(data$Z, replicate$map, rows)
  estimator(Z, y[rows])
}

# An estimate of the seconds of one replicate's candidate matrix, for the
# count of futures only: the composite's (future-count.R), or with m
# landmarks two passes over the n rows, some 25 ns a row and landmark
# (measured at p = 10 on the reference BLAS: 51 s at n = 10^6, m = 2048).
replicate_seconds <- function(estimator, n, p) {
  landmarks <- attr(estimator, "kernel")$landmarks
  if (is.null(landmarks)) composite_seconds(n, p)
  else as.double(n) * length(landmarks) * (p + 15) * 1e-9
}
