# A test for each dimension: for k = 0, 1, ..., the permutation test of
# "k directions suffice" against "more than k", and the dimension they give
# read in sequence.

# For H0: d = k the response depends on the whitened predictors Z only
# through k sufficient predictors U = Z V_k.  V_k: the fit's first k
# directions refined by minimum average variance steps (null_predictors(),
# sdr-nulls.R), which do not lean towards the shape of X as the kernel
# matrix's may.  Under H0 the responses of rows with nearly the same U are
# exchangeable whatever the law of X, and the null draws them so, X held
# fixed (null_of(): the response smoothed on U and its residuals permuted
# within cells of such rows).  Each draw gives M* on the same Z.
#
# The statistic is the largest eigenvalue of Q'(M - Mbar)Q, Q an
# orthonormal basis of the complement of V_k and Mbar the mean of M and
# the B matrices M*: the part of M beyond the k directions that the null
# does not explain, large when some further direction carries information
# on y.  Each M* is read the same way (Mbar is symmetric in the data and
# the draws, so under H0 the B + 1 statistics are exchangeable).  The
# centring takes out what the predictors' own law puts into M: a binary,
# discrete or skewed predictor independent of y gives M an eigenvalue of
# its own (sdr-shape.R), often above that of a true but weak direction,
# which the (k+1)-th eigenvalue of M would test in place of it; it is the
# same in every M* and leaves Q'(M - Mbar)Q.  At k = 0 the one cell is
# every row: the test of no direction (permutation_test()), drawn with the
# bootstrap.
#
# The tests are of the kernel matrix whatever the method: for a refined
# fit the observed values and the permuted statistics come from the
# kernel fit's M (kernel_M of the fit).
#
# Each k is one pass of B evaluations of M (their B p x p matrices held at
# once) with its own streams (test_seed()), after its refinement of k
# directions; the tests after k = 0 run in order and stop at the first
# that does not reject, which is all the sequential rule reads.  Returns a
# data frame over the k tested of the statistic and its p-value (no row
# when none is).
further_tests <- function(problem, estimator, fit, progress) {
  rows <- list()
  for (k in problem$tested) {
    test <- dimension_test(k, problem, estimator, fit, test_seed(problem$seed, k), progress)
    rows[[length(rows) + 1L]] <- test
    if (test$p_value > problem$control$level) break
  }
  do.call(rbind, c(list(data.frame(k = integer(0), statistic = double(0), p_value = double(0))),
                   rows))
}

# The test of H0: d = k (k >= 1) on the B draws of its null.
dimension_test <- function(k, problem, estimator, fit, seed, progress) {
  Z <- problem$Z
  p <- problem$p
  control <- problem$control
  U <- null_predictors(Z, problem$response, problem$target,
                       fit$vectors[, seq_len(k), drop = FALSE], control)
  null <- null_of(U, problem$response$y,
                  response_coding(problem$response$classes, problem$target))
  work <- control$B * replicate_seconds(estimator, nrow(Z), p)
  draws <- future_map(seq_len(control$B), null_matrix, Z = Z, null = null,
                      estimator = estimator, progress = progress, seed = seed,
                      chunks = future_count(work, control$B))
  # U = Z V_k and Z'Z = (n - 1) I: the columns of Z'U span V_k.
  V <- orthonormal_columns(plain_crossprod(Z, U))
  Q <- symmetric_eigen(diag(p) - plain_tcrossprod(V))$vectors[, seq_len(p - k), drop = FALSE]
  centre <- Reduce(`+`, draws, fit$M) / (length(draws) + 1)
  beyond <- function(M) largest_eigenvalue(plain_crossprod(Q, plain_product(M - centre, Q)))
  observed <- beyond(fit$M)
  data.frame(k = k, statistic = observed,
             p_value = permutation_p_value(observed, vapply(draws, beyond, 0),
                                           sum(abs(fit$values))))
}

# M on a draw of the null response.
null_matrix <- function(b, Z, null, estimator, progress) {
  collect_scratch()
  M <- estimator(Z, null_response(null))
  progress()
  M
}

# The p-value of a permutation test: (1 + the number of permuted
# statistics `null` at least as large as the observed one) / (1 + their
# number), the data counted among the permutations.  A permuted value
# within rounding of the observed one (64 units of `size`, the magnitude of
# the matrix the statistics are read from) counts as reaching it.
permutation_p_value <- function(observed, null, size)
  (1 + sum(null >= observed - 64 * .Machine$double.eps * size)) / (1 + length(null))

# The largest eigenvalue of the candidate matrix less M0 on the data with
# the response permuted.
permuted_statistic <- function(perm, Z, y, estimator, M0, progress = no_progress) {
  M <- estimator(Z, y[perm])
  progress()
  largest_eigenvalue(M - M0)
}

# The largest eigenvalue of a symmetric matrix (symmetrised against
# rounding).
largest_eigenvalue <- function(A) symmetric_eigen((A + t(A)) / 2, only.values = TRUE)$values[1L]

# The streams of the test of d = k: from the session's stream without a
# seed, else from a seed of its own, the fit's moved on by k (wrapping
# within the whole numbers that a seed may be).
test_seed <- function(seed, k) {
  if (is.null(seed) || isTRUE(seed)) return(TRUE)
  as.integer((as.double(seed) + k) %% .Machine$integer.max)
}

# The dimension the tests give read in sequence: the first k whose test
# does not reject at `level`, or kmax when all reject.
sequential_dimension <- function(tests, level, kmax) {
  kept <- tests$k[tests$p_value > level]
  if (length(kept)) min(kept) else min(max(tests$k) + 1L, kmax)
}

# The ladle cannot weigh k = p, where both of its parts vanish; with
# kmax = p the dimension is p when the test of d = p - 1 rejects.
full_dimension <- function(dimension, tests, kmax, p, level) {
  if (kmax < p || p < 2L) return(dimension)
  last <- tests$p_value[tests$k == p - 1L]
  if (length(last) && last <= level) p else dimension
}

# The tests as summary() prints them.
print_dimension_tests <- function(tests, B, digits, matrix = "M") {
  cat(sprintf(paste0("\nTests of each dimension (H0: d = k against d > k; at k = 0 the largest ",
                     "eigenvalue of %s, beyond it the largest of its part off the first k ",
                     "directions less its mean under the null; %d draws holding the predictors ",
                     "fixed, the response permuted within cells of rows of nearly the same k ",
                     "sufficient predictors), up to the first that does not reject:\n"), matrix, B))
  shown <- data.frame(k = tests$k, statistic = signif(tests$statistic, digits),
                      p_value = signif(tests$p_value, digits))
  print(shown, row.names = FALSE)
}

# How the dimension of a fit was chosen: "given"; "no direction" (the test
# of no direction did not reject); "single predictor" (it rejected, with
# one predictor); "sequential" (the first k whose test does not reject);
# "full" (the test of d = p - 1 rejected, with kmax = p); or "ladle".
dimension_rule <- function(object) {
  if (is.null(object$criterion)) return("given")
  if (object$permutation$p_value > object$control$level) return("no direction")
  p <- ncol(object$directions)
  if (p == 1L) return("single predictor")
  if (identical(object$rule, "sequential")) return("sequential")
  if (object$dimension == p && !is.null(object$dimension_tests) &&
      fit_kmax(object$control$kmax, p) == p)
    return("full")
  "ladle"
}
