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
# `estimator(Z, y)` gives the p x p matrix of a whitened predictor matrix;
# the permutations are drawn with the bootstrap replicates, so this pass
# uses no random numbers and gives the same p-values on every plan.  The
# same permutations serve every k, as they serve the test of no direction.
# Returns a data frame over k of the statistic and its p-value.
dimension_tests <- function(values, vectors, Z, y, estimator, permutations, ks, progress) {
  p <- ncol(Z)
  rows <- lapply(ks, function(k) {
    inside <- vectors[, seq_len(k), drop = FALSE]
    outside <- vectors[, setdiff(seq_len(p), seq_len(k)), drop = FALSE]
    U <- Z %*% inside %*% t(inside)
    R <- Z %*% outside
    null <- future.apply::future_vapply(
      permutations, next_eigenvalue, 0, U = U, R = R, outside = outside, y = y, k = k,
      estimator = estimator, progress = progress, future.seed = NULL)
    observed <- values[k + 1L]
    # A permuted value within rounding of the observed one counts as reaching it.
    reach <- null >= observed - 64 * .Machine$double.eps * sum(abs(values))
    data.frame(k = k, statistic = observed, p_value = (1 + sum(reach)) / (1 + length(null)))
  })
  do.call(rbind, rows)
}

next_eigenvalue <- function(perm, U, R, outside, y, k, estimator, progress) {
  Zp <- whiten(U + R[perm, , drop = FALSE] %*% t(outside))$Z
  values <- eigen(estimator(Zp, y), symmetric = TRUE, only.values = TRUE)$values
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

# The largest number of directions weighed when the dimension is estimated:
# all but one for a few predictors, p / log p beyond, and 1 for a single
# predictor (the test of no direction alone decides between 0 and 1).
default_kmax <- function(p) if (p <= 1L) 1L else as.integer(min(p - 1, floor(p / log(p))))

check_kmax <- function(kmax, p) {
  if (is.null(kmax)) return(default_kmax(p))
  if (!is.numeric(kmax) || is.object(kmax) || length(kmax) != 1L || !is.finite(kmax) ||
      kmax != round(kmax) || kmax < 1 || kmax > p)
    stop(sprintf("kmax must be NULL or a whole number from 1 to p = %d, not %s", p,
                 shown(kmax)), call. = FALSE)
  as.integer(kmax)
}

# The tests as summary() prints them.
print_dimension_tests <- function(tests, B, digits) {
  cat(sprintf(paste0("\nTests of each dimension (H0: d = k against d > k; the (k+1)-th eigenvalue ",
                     "of M against %d permutations of the predictors orthogonal to the first k ",
                     "directions):\n"), B))
  shown <- data.frame(k = tests$k, eigenvalue = signif(tests$statistic, digits),
                      p_value = signif(tests$p_value, digits))
  print(shown, row.names = FALSE)
}
