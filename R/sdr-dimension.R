# The one step that selects the number of directions: the bootstrap of the
# subspaces, the permutation test of no direction, and the ladle.

# The dimension for the candidate matrix of `estimator`, a function of a
# whitened sample and its coded response returning a p x p symmetric
# matrix, whose eigen-decomposition on the data is `fit` (eigen_fit()).
# With test = FALSE the ladle's estimate alone (no permutations drawn).
# Returns list(dimension, criterion: the ladle table, permutation: the
# test or NULL, replicates: the B bootstrap bases, p x max(kmax, 1) each in
# the coordinates of Z).  `seed` is the stream of the replicates (by
# default the control's); the caller's progressor gets one step per
# replicate and one per permutation.
select_dimension <- function(Z, response, estimator, fit, target, control, seed = control$seed,
                             test = TRUE, progress = no_progress) {
  kmax <- ladle_kmax(ncol(Z))
  reps <- bootstrap_subspaces(Z, response, estimator, target, kmax = max(kmax, 1L),
                              B = control$B, seed = seed, permute = test, progress = progress)
  table <- ladle(fit$values, variability(fit$vectors, reps, kmax))
  permutation <- NULL
  dimension <- ladle_estimate(table)
  if (test) {
    permutation <- permutation_test(fit$values, Z, response$y, estimator,
                                    lapply(reps, attr, "permutation"), progress)
    if (permutation$p_value > control$level) dimension <- 0L
  }
  list(dimension = as.integer(dimension), criterion = table, permutation = permutation,
       replicates = lapply(reps, function(r) `attr<-`(r, "permutation", NULL)))
}

# The test of "y is independent of the predictors": the largest eigenvalue
# of M on the data against its values with the rows of the response
# permuted, which gives data of the same distribution under the hypothesis
# whatever the distribution of the predictors.  The p-value counts the data
# among the permutations.  The permutations were drawn with the bootstrap
# replicates; this pass uses no random numbers, so its result is the same
# on every plan.
permutation_test <- function(values, Z, y, estimator, permutations, progress) {
  null <- future.apply::future_vapply(
    permutations, permuted_statistic, 0, Z = Z, y = y, estimator = estimator,
    progress = progress, future.seed = NULL)
  observed <- values[1L]
  # A permuted value within rounding of the observed one counts as reaching it.
  reach <- null >= observed - 64 * .Machine$double.eps * max(abs(values))
  list(statistic = observed, p_value = (1 + sum(reach)) / (1 + length(null)))
}

permuted_statistic <- function(perm, Z, y, estimator, progress) {
  M <- estimator(Z, y[perm])
  progress()
  eigen(M, symmetric = TRUE, only.values = TRUE)$values[1L]
}

# With fewer than 1 / level - 1 permutations the smallest p-value,
# 1 / (B + 1), is above the level: the test cannot reject.
check_permutations <- function(B, level) {
  if ((1 + B) * level < 1)
    warning(sprintf(paste0("with B = %d the permutation test of no direction cannot reject at ",
                           "level %s (the smallest p-value is 1/(B + 1)): the dimension ",
                           "estimate is 0; take B >= %d"),
                    B, format(level), ceiling(1 / level) - 1L),
            call. = FALSE)
}
