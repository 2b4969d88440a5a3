# The fit behind both interfaces of sdr(), on a numeric model matrix and a
# response as lm.fit() takes them: the predictors whitened, the kernel's
# matrix on them for each point of the tuning grid, the precisions chosen,
# the dimension selected, and the directions mapped back to the original
# scale.  new_sdr() makes the object of class "sdr" from it.

#' The fit of sdr() on a model matrix
#'
#' The steps of [sdr()] after the model frame: the matrix-level fit, in the
#' spirit of [lm.fit()]. `x` is used as it is (no factor coding, no missing
#' values). The fit is the problem set up (every check, the whitening, the
#' coded response, the kernel and its landmarks, the random streams: what
#' `sdr(fit = FALSE)` returns), then estimated by its method.
#'
#' @param x The predictors: a numeric matrix, one row per observation, with
#'   finite values and more rows than columns plus one. Columns without
#'   names are named `x1`, `x2`, ...
#' @param y The response: a numeric vector or a factor, one value per row
#'   of `x`.
#' @param target,method,rule,theta,theta_y,tune,dimension,smoother As for
#'   [sdr()].
#' @param control The settings of the fit, from [sdr_control()].
#'
#' @return A list with the parts of an `"sdr"` object that do not come from
#'   a model frame (see [sdr()]): `directions`, `directions_z`,
#'   `eigenvalues`, `dimension`, `criterion`, `permutation`, `theta`,
#'   `theta_y`, `tuning`, `M`, `kernel_M` (the kernel fit's M, which
#'   is `M` unless the fit is refined), `n`, `means`, `whitening`, `x`,
#'   `y`, `kernel_y`, `levels`, `target`, `B`, `seed`, `control`, `rule`,
#'   `smoother`, `kernel`, `method` (the method whose fit it is: `"kernel"`
#'   also where `method = "refined"` had nothing to refine), `refinement`,
#'   `bootstrap` (the bootstrap replicates of the selected dimension, or
#'   `NULL`: each a p x kmax basis of the leading subspaces of a resample, on
#'   the whitened scale; those of the kernel fit, for a refined fit too),
#'   `dimension_tests` (the test of each dimension, or `NULL`) and
#'   `refined_bootstrap` (with `refine_bootstrap = TRUE` in the control, the
#'   bootstrap replicates of a refined fit, each a p x k basis; else `NULL`).
#'
#' @seealso [sdr()], which builds `x` and `y` from a formula or a data
#'   frame and returns an `"sdr"` object.
#'
#' @examples
#' X <- as.matrix(mtcars[c("wt", "hp", "qsec")])
#' fit <- sdr_fit(X, mtcars$mpg, dimension = 1)
#' fit$directions[, 1]
#' @export
sdr_fit <- function(x, y, target = c("central", "mean"), method = "kernel",
                    rule = c("sequential", "ladle"), theta = NULL, theta_y = NULL, tune = FALSE,
                    dimension = NULL, smoother = "auto", control = sdr_control()) {
  fit <- estimate_sdr(sdr_problem(x, y, target, method, rule, theta, theta_y, tune, dimension,
                                  smoother, control))
  attr(fit, "fit_class") <- NULL
  fit
}

# The estimation of a problem (sdr_problem()): the kernel fit at the given
# (or default) precisions, and with tune = TRUE at the chosen ones; the
# dimension selected on the kernel's M; the method's directions and its
# own bootstrap; the directions on the original scale.  The class of the
# object the fit makes (its method's) is its attribute "fit_class".
estimate_sdr <- function(problem) {
  Z <- problem$Z
  y <- problem$response$y
  control <- problem$control
  # With a seed the fit draws its random numbers from its own streams, and
  # the caller's stream (which future_map() advances) is put back.  (The
  # problem, with a seed, drew none from it.)
  if (!is.null(control$seed)) {
    stream <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(restore_random_stream(stream), add = TRUE)
  }
  estimate <- is.null(problem$dimension)
  # The landmarks (none for the exact M) chosen at these precisions serve
  # every point of the tuning grid.
  first <- kernel_fit(problem$kernel, control$landmarks, Z, y, problem$landmark_order,
                      landmark_dimension(problem$dimension, problem$p))
  kernel <- first$kernel
  check_kernel_spectrum(first$fit$values, kernel)
  kernels <- list(kernel)
  fits <- list(first$fit)
  chosen <- 1L
  selected <- list(dimension = problem$dimension)
  tuning <- NULL
  if (estimate) {
    # One progress step per bootstrap replicate and one per permutation of
    # each test, and with tune = TRUE one per replicate of the first pass.
    # Both passes draw the same resamples from the problem's seed (each
    # replicate draws its permutation after its resample), so the
    # replicates of the chosen precisions are those of the centre on the
    # same resamples.
    passes <- 2L + length(problem$tested)
    progress <- progressr::progressor(steps = (passes + problem$tune) * control$B)
    select_at <- function(g, test)
      select_dimension(problem, kernel_estimator(kernels[[g]]), fits[[g]], test = test,
                       progress = progress)
  }
  if (problem$tune) {
    # The precisions are scored at the given dimension, or at the ladle's
    # estimate with the centre of the grid.
    k_tune <- if (estimate) select_at(1L, test = FALSE)$dimension else problem$dimension
    k_tune <- min(max(k_tune, 1L), problem$p - (problem$p > 1L))
    fit_at <- function(candidate)
      if (identical(candidate, kernel)) fits[[1L]] else eigen_fit(kernel_M(Z, y, candidate))
    tuned <- tune_precisions(fit_at, kernel, control, Z, y, k_tune)
    kernels[[2L]] <- tuned$kernel
    fits[[2L]] <- tuned$fit
    check_kernel_spectrum(tuned$fit$values, tuned$kernel)
    chosen <- 2L
    tuning <- tuned$table
  }
  if (estimate) selected <- select_at(chosen, test = TRUE)
  # The kernel fit goes with its kernel (the tuned one, with its
  # landmarks): the refined method fits it again on parts of the rows.
  fit <- method_directions(problem$method, problem,
                           c(fits[[chosen]], list(kernel = kernels[[chosen]])), selected$dimension)
  replicates <- method_bootstrap(problem$method, problem, fit, kernels[[chosen]])
  check_dimension_gap(fit$values, fit$dimension)
  directions <- increasing_signs(original_scale(problem$whitening, fit$vectors,
                                                colnames(problem$x)), problem$Z, problem$y)

  out <- structure(list(directions = directions$beta, directions_z = directions$eta,
                        eigenvalues = fit$values, dimension = as.integer(fit$dimension),
                        criterion = selected$criterion, permutation = selected$permutation,
                        dimension_tests = selected$tests,
                        theta = kernels[[chosen]]$theta, theta_y = kernels[[chosen]]$theta_y,
                        tuning = tuning, M = fit$M, kernel_M = fits[[chosen]]$M, n = problem$n,
                        means = problem$means, whitening = problem$whitening, x = problem$x,
                        y = problem$y, kernel_y = y, levels = problem$response$levels,
                        target = problem$target, B = if (estimate) control$B, seed = control$seed,
                        control = control, rule = problem$rule, smoother = problem$smoother,
                        kernel = kernels[[chosen]], bootstrap = selected$replicates,
                        method = fit$method, refinement = fit$refinement,
                        refined_bootstrap = replicates),
                   fit_class = fit$class)
  # The response model at the fit's dimension, fitted once and kept for
  # predict(), fitted() and residuals().
  if (!isFALSE(control$response))
    out$response <- response_smoother(structure(out, class = fit$class), out$dimension,
                                      problem$smoother, one_more = TRUE)
  out
}

# The object of class "sdr" (or the class of its method's fit, such as
# c("sdr_refined", "sdr")): the fit of sdr_fit(), the rows dropped by the
# model frame, the call, and what predict() and the generics need of the
# frame (design, as design_matrix() gives it: with the formula and the model
# frame, as lm keeps them).  `predictor_names` are the columns of the x/y
# interface's x.
new_sdr <- function(fit, design, call, predictor_names = NULL) {
  object <- c(fit[c("directions", "directions_z", "eigenvalues", "dimension", "criterion",
                    "permutation", "theta", "theta_y", "tuning", "M", "kernel_M", "n")],
              list(n_dropped = length(design$na.action)),
              fit[c("means", "whitening", "x", "y", "kernel_y", "levels", "target", "B",
                    "seed")],
              design[c("terms", "xlevels", "contrasts", "na.action", "formula", "model")],
              list(call = call),
              fit[c("control", "rule", "smoother", "kernel", "bootstrap", "dimension_tests",
                    "method", "refinement", "refined_bootstrap", "response")],
              list(assign = design$assign))
  object$predictor_names <- predictor_names
  structure(object, class = attr(fit, "fit_class"))
}
