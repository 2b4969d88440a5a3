# The one step that selects the number of directions: the bootstrap of the
# subspaces, the permutation test of no direction, and the ladle.

# The dimension of the problem (sdr_problem()) for the candidate matrix of
# `estimator`, a function of a whitened sample and its coded response
# returning a p x p symmetric matrix, whose eigen-decomposition on the
# data is `fit` (eigen_fit()).  With test = FALSE the ladle's estimate
# alone (no permutations drawn).  Returns list(dimension, criterion: the
# ladle table, permutation: the test or NULL, tests: the tests of each
# dimension (dimension_tests(), the test of no direction as k = 0) or NULL,
# replicates: the B bootstrap bases, p x kmax each in the coordinates of
# Z).  The replicates draw their streams from the problem's seed; the
# caller's progressor gets one step per replicate and one per permutation
# of each test.
select_dimension <- function(problem, estimator, fit, test = TRUE, progress = no_progress) {
  Z <- problem$Z
  response <- problem$response
  control <- problem$control
  p <- problem$p
  kmax <- problem$kmax
  ladle_max <- min(kmax, p - 1L)
  ks <- if (test) problem$tested else integer(0)
  # Each replicate's future also draws its permutation and computes its
  # statistics for every test: one pass of futures for all of them.
  permuted <- if (test) permutation_statistics(fit$vectors, Z, response$y, estimator, ks)
  reps <- bootstrap_subspaces(Z, response, estimator, problem$target, kmax = kmax,
                              B = control$B, seed = problem$seed, permuted = permuted,
                              progress = progress)
  table <- ladle(fit$values, variability(fit$vectors, reps, ladle_max))
  permutation <- NULL
  tests <- NULL
  dimension <- if (ladle_max >= 1L) ladle_estimate(table) else 1L
  if (test) {
    null <- do.call(rbind, lapply(reps, attr, "null"))
    permutation <- permutation_test(fit$values, null[, 1L])
    tests <- dimension_tests(fit$values, null[, -1L, drop = FALSE], ks)
    tests <- rbind(data.frame(k = 0L, statistic = permutation$statistic,
                              p_value = permutation$p_value), tests)
    dimension <- if (problem$rule == "sequential")
                   min(sequential_dimension(tests, control$level), kmax)
                 else full_dimension(dimension, tests, kmax, p, control$level)
    if (permutation$p_value > control$level) dimension <- 0L
  }
  list(dimension = as.integer(dimension), criterion = table, permutation = permutation,
       tests = tests, replicates = lapply(reps, function(r) `attr<-`(r, "null", NULL)))
}

# The test of "y is independent of the predictors": the largest eigenvalue
# of M on the data against its values with the rows of the response
# permuted, which gives data of the same distribution under the hypothesis
# whatever the distribution of the predictors.  The p-value counts the data
# among the permutations.  Each permutation is drawn, and its statistic
# computed, with a bootstrap replicate in the same future, from the
# replicate's own stream (permutation_statistics()): `null` holds the B
# statistics, and the test is the same on every plan.
permutation_test <- function(values, null) {
  observed <- values[1L]
  list(statistic = observed, p_value = permutation_p_value(observed, null, max(abs(values))))
}

