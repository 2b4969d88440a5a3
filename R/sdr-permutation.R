# The permutation test of "no direction at all", and the estimate of the
# dimension that sdr() makes from it and from the ladle.

# Level of the permutation test.
permutation_level <- 0.05

# The test of "y is independent of the predictors": the largest eigenvalue
# of M on the data against its values with the rows of the response
# permuted, which gives data of the same distribution under the hypothesis
# whatever the distribution of the predictors.  The p-value counts the data
# among the permutations.  The permutations were drawn with the bootstrap
# replicates; this pass uses no random numbers, so its result is the same
# on every plan.
permutation_test <- function(fit, Z, y, theta, theta_y, kernel, permutations, progress) {
  null <- future.apply::future_vapply(
    permutations, permuted_statistic, 0, Z = Z, y = y, theta = theta, theta_y = theta_y,
    kernel = kernel, progress = progress, future.seed = NULL)
  observed <- fit$values[1L]
  # A permuted value within rounding of the observed one counts as reaching it.
  reach <- null >= observed - 64 * .Machine$double.eps * max(abs(fit$values))
  list(statistic = observed, p_value = (1 + sum(reach)) / (1 + length(null)))
}

permuted_statistic <- function(perm, Z, y, theta, theta_y, kernel, progress) {
  M <- composite_matrix(Z, y[perm], theta, theta_y, kernel)
  progress()
  eigen(M, symmetric = TRUE, only.values = TRUE)$values[1L]
}

# The estimate of the dimension: 0 when the permutation test does not
# reject (the ladle, whose eigenvalue part is scale-free, cannot tell the
# flat spectrum of noise from a single direction); otherwise the ladle's
# minimum over k = 1, ..., kmax.
estimate_dimension <- function(lad, test) {
  if (test$p_value > permutation_level) return(0L)
  which.min(lad$table$criterion[-1L])
}

# With fewer than 1 / level - 1 permutations the smallest p-value,
# 1 / (B + 1), is above the level: the test cannot reject.
check_permutations <- function(B) {
  if ((1 + B) * permutation_level < 1)
    warning(sprintf(paste0("with B = %d the permutation test of no direction cannot reject at ",
                           "level %s (the smallest p-value is 1/(B + 1)): the dimension ",
                           "estimate is 0; take B >= %d"),
                    B, format(permutation_level), ceiling(1 / permutation_level) - 1L),
            call. = FALSE)
}
