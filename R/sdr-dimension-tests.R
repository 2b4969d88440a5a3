# A test for each dimension: for k = 0, 1, ..., the permutation test of
# "k directions suffice" against "more than k", and the dimension they give
# read in sequence.

# For H0: d = k, with V_k the first k eigenvectors of M on the whitened
# predictors Z and Q the other p - k, the data are split into the
# sufficient predictors U = Z V_k and the rest R = Z Q.  Under H0, when R is
# independent of U (exactly so for Gaussian predictors) y depends on Z
# through U alone, and R is independent of (U, y): permuting the rows of R
# relative to (U, y) gives data of the same distribution.  Each permuted set
# Z* = U V_k' + R[perm, ] Q' is whitened again, as the fit and every resample
# are, and M* computed on it.  The statistic is the largest of the p - k
# remaining eigenvalues, the (k+1)-th: large when some direction beyond the
# first k carries information on y.  At k = 0 the split leaves U = 0, the
# permutation of the rows of Z is that of y, and the test is the test of no
# direction, on the same permutations.
#
# The tests are of the kernel matrix whatever the method: for a refined fit
# the observed values, the split into V_k and Q and the permuted statistics
# all come from the kernel fit's M (kernel_M of the fit), as refining
# each permuted set would cost B refined fits per test.
#
# `estimator(Z, y)` gives the p x p matrix of a whitened predictor matrix.
# The permutations are drawn with the bootstrap replicates, and each
# replicate's future computes the statistics of its permutation for the
# test of no direction and for every k tested (permutation_statistics()),
# so the tests add no pass of futures and no random numbers, and give the
# same p-values on every plan.  The same permutations serve every k, as
# they serve the test of no direction.  `null` holds the statistics, a row
# per permutation and a column per k of `ks`.  Returns a data frame over k
# of the statistic and its p-value (NULL for no k).
dimension_tests <- function(values, null, ks) {
  rows <- lapply(seq_along(ks), function(i) {
    k <- ks[i]
    observed <- values[k + 1L]
    data.frame(k = k, statistic = observed,
               p_value = permutation_p_value(observed, null[, i], sum(abs(values))))
  })
  do.call(rbind, rows)
}

# The p-value of a permutation test: (1 + the number of permuted
# statistics `null` at least as large as the observed one) / (1 + their
# number), the data counted among the permutations.  A permuted value
# within rounding of the observed one (64 units of `size`, the magnitude of
# the matrix the statistics are read from) counts as reaching it.
permutation_p_value <- function(observed, null, size)
  (1 + sum(null >= observed - 64 * .Machine$double.eps * size)) / (1 + length(null))

# The function of a permutation (and a progressor) that a bootstrap
# replicate calls: the statistic of the test of no direction
# (permuted_statistic()), then the (k+1)-th eigenvalue for each k of `ks`
# (next_eigenvalue()), one progress step each.  The splits of Z are made
# here once; the function carries them, Z, y and the estimator to the
# workers.  Its attribute "evaluations" is the number of candidate
# matrices it computes.
permutation_statistics <- function(vectors, Z, y, estimator, ks) {
  p <- ncol(Z)
  splits <- lapply(ks, function(k) {
    inside <- vectors[, seq_len(k), drop = FALSE]
    outside <- vectors[, setdiff(seq_len(p), seq_len(k)), drop = FALSE]
    list(k = k, U = plain_product(plain_product(Z, inside), t(inside)),
         R = plain_product(Z, outside), outside = outside)
  })
  statistics <- function(perm, progress)
    c(permuted_statistic(perm, Z, y, estimator, progress),
      vapply(splits, function(s)
        next_eigenvalue(perm, s$U, s$R, s$outside, y, s$k, estimator, progress), 0))
  structure(statistics, evaluations = 1L + length(ks))
}

# The largest eigenvalue of the candidate matrix on the data with the
# response permuted.
permuted_statistic <- function(perm, Z, y, estimator, progress = no_progress) {
  M <- estimator(Z, y[perm])
  progress()
  symmetric_eigen(M, only.values = TRUE)$values[1L]
}

next_eigenvalue <- function(perm, U, R, outside, y, k, estimator, progress) {
  Zp <- whiten(U + plain_product(R[perm, , drop = FALSE], t(outside)))$Z
  values <- symmetric_eigen(estimator(Zp, y), only.values = TRUE)$values
  progress()
  values[k + 1L]
}

# The dimension the tests give read in sequence: the first k whose test
# does not reject at `level`, or one more than the last k tested when all
# reject.
sequential_dimension <- function(tests, level) {
  kept <- tests$k[tests$p_value > level]
  if (length(kept)) min(kept) else max(tests$k) + 1L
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
  cat(sprintf(paste0("\nTests of each dimension (H0: d = k against d > k; the (k+1)-th eigenvalue ",
                     "of %s against %d permutations of the predictors orthogonal to the first k ",
                     "directions):\n"), matrix, B))
  shown <- data.frame(k = tests$k, eigenvalue = signif(tests$statistic, digits),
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
