# The one step that selects the number of directions: the bootstrap of the
# subspaces, the permutation test of no direction, the ladle, and the tests
# of each dimension.

# The dimension of the problem (sdr_problem()) for the candidate matrix of
# `estimator`, a function of a whitened sample and its coded response
# returning a p x p symmetric matrix, whose eigen-decomposition on the
# data is `fit` (eigen_fit()).  With test = FALSE the ladle's estimate
# alone (no permutations drawn).  Otherwise 0 unless the test of no
# direction rejects at the control's level, then by the problem's rule:
# "sequential", the first k whose test of d = k does not reject (the tests
# run one k after the other and stop there, so the rule costs B
# evaluations of M per k up to the answer, not per k up to kmax), or
# "ladle".  Returns list(dimension, criterion: the ladle table,
# permutation: the test of no direction or NULL, tests: the tests run (the
# test of no direction as k = 0) or NULL, replicates: the B bootstrap
# bases, p x kmax each in the coordinates of Z).  The replicates draw
# their streams from the problem's seed; the caller's progressor gets one
# step per replicate and one per draw of each test.
select_dimension <- function(problem, estimator, fit, test = TRUE, progress = no_progress) {
  Z <- problem$Z
  response <- problem$response
  control <- problem$control
  p <- problem$p
  kmax <- problem$kmax
  ladle_max <- min(kmax, p - 1L)
  # Each replicate's future also draws the permutation of the test of no
  # direction and computes its M*, and M0 is a task of the same pass: one
  # pass of futures for both.
  permuted <- if (test) list(list(kind = "response"))
  reps <- bootstrap_subspaces(Z, response, estimator, problem$target, kmax = kmax,
                              B = control$B, seed = problem$seed, permuted = permuted,
                              centre = test, progress = progress)
  M0 <- attr(reps, "centre")
  table <- ladle(fit$values, variability(fit$vectors, reps, ladle_max))
  dimension <- if (ladle_max >= 1L) ladle_estimate(table) else 1L
  replicates <- lapply(reps, function(r) `attr<-`(r, "null", NULL))
  if (!test)
    return(list(dimension = as.integer(dimension), criterion = table, permutation = NULL,
                tests = NULL, replicates = replicates))
  null <- vapply(reps, function(r) largest_eigenvalue(attr(r, "null")[[1L]] - M0), 0)
  permutation <- permutation_test(largest_eigenvalue(fit$M - M0), null,
                                  max(abs(fit$values)))
  tests <- data.frame(k = 0L, statistic = permutation$statistic, p_value = permutation$p_value)
  if (permutation$p_value > control$level) {
    dimension <- 0L
  } else {
    tests <- rbind(tests, further_tests(problem, estimator, fit, progress))
    dimension <- if (problem$rule == "sequential") sequential_dimension(tests, control$level, kmax)
                 else full_dimension(dimension, tests, kmax, p, control$level)
  }
  # The progressor counted a pass for every test that might have run.
  skipped <- length(problem$tested) - (nrow(tests) - 1L)
  if (skipped > 0L) progress(amount = skipped * control$B)
  list(dimension = as.integer(dimension), criterion = table, permutation = permutation,
       tests = tests, replicates = replicates)
}

# The test of "y is independent of the predictors": the largest eigenvalue
# of M - M0 on the data against its values with the rows of the response
# permuted, which gives data of the same distribution under the hypothesis
# whatever the distribution of the predictors.  M0 is the mean of M over
# all the permutations (the estimator's attribute "permutation_mean"; a
# zero matrix for an estimator without one), the same for every
# permutation, so the test is exact with it as without; it takes out what
# the predictors' own law puts into M (sdr-kernel.R), which a binary or a
# skewed predictor makes larger than the eigenvalue of a weak direction:
# with one log-normal predictor among ten the largest eigenvalue of M alone
# missed an even link in 45 % of the samples of bench/dimension.R.  The
# p-value counts the data among the permutations.  Each permutation is
# drawn, and its M* computed, as a task of the bootstrap's pass, from its
# replicate's own stream (bootstrap_subspaces()); `null` holds the B
# statistics read from them, and the test is the same on every plan.
# `size` is the magnitude of M, for the rounding allowed.
permutation_test <- function(observed, null, size)
  list(statistic = observed, p_value = permutation_p_value(observed, null, size))
