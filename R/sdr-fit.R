# The fit behind both interfaces of sdr(), on a numeric model matrix and a
# response as lm.fit() takes them: the predictors whitened, the kernel's
# matrix on them for each point of the tuning grid, the precisions chosen,
# the dimension selected, and the directions mapped back to the original
# scale.  new_sdr() makes the object of class "sdr" from it.

#' The fit of sdr() on a model matrix
#'
#' The steps of [sdr()] after the model frame: the matrix-level fit, in the
#' spirit of [lm.fit()]. `x` is used as it is (no factor coding, no missing
#' values).
#'
#' @param x The predictors: a numeric matrix, one row per observation, with
#'   finite values and more rows than columns plus one. Columns without
#'   names are named `x1`, `x2`, ...
#' @param y The response: a numeric vector or a factor, one value per row
#'   of `x`.
#' @param target,theta,theta_y,dimension As for [sdr()].
#' @param control The settings of the fit, from [sdr_control()].
#'
#' @return A list with the parts of an `"sdr"` object that do not come from
#'   a model frame (see [sdr()]): `directions`, `directions_z`,
#'   `eigenvalues`, `dimension`, `criterion`, `permutation`, `theta`,
#'   `theta_y`, `tuning`, `M`, `kernel_matrix` (the kernel fit's M, which
#'   is `M` unless the fit is refined), `n`, `means`, `whitening`, `x`,
#'   `y`, `kernel_y`, `levels`, `target`, `B`, `seed`, and `control`,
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
sdr_fit <- function(x, y, target = c("central", "mean"), theta = NULL, theta_y = NULL,
                    dimension = NULL, control = sdr_control()) {
  target <- match.arg(target)
  if (!inherits(control, "sdr_control"))
    stop(sprintf("control must be made by sdr_control(), not %s", describe(control)),
         call. = FALSE)
  # With a seed the fit draws its random numbers from its own streams, and
  # the caller's stream (which future_map() advances) is put back.
  if (!is.null(control$seed)) {
    stream <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(restore_random_stream(stream), add = TRUE)
  }
  x <- check_model_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  if (NROW(y) != n)
    stop(sprintf("y must have one value per row of x (%s), not %s", format_count(n),
                 format_count(NROW(y))), call. = FALSE)
  if (n <= p + 1L)
    stop(sprintf("sdr needs more than p + 1 = %d rows with no missing value, not %s",
                 p + 1L, format_count(n)), call. = FALSE)
  check_predictors(x)
  response <- code_response(check_response(y, target), target)
  kernel <- fit_kernel(target, theta, theta_y, response, p, resolve_blocks(control$blocks, n))
  dimension <- check_dimension(dimension, p)
  estimate <- is.null(dimension)
  if (estimate) {
    check_permutations(control$B, control$level)
    check_replicates(control$B, n, p, fit_kmax(control$kmax, p))
  }

  w <- check_whitening(whiten(x))
  fit_at <- function(k) eigen_fit(kernel_M(w$Z, response$y, k))
  # The given (or default) precisions, and with tune = TRUE the chosen ones.
  # The landmarks (none for the exact M) chosen at these precisions serve
  # every point of the tuning grid.
  first <- kernel_fits(list(kernel), control$landmarks, w$Z, response$y, dimension,
                       control$seed)[[1L]]
  kernel <- first$kernel
  kernels <- list(kernel)
  fits <- list(first$fit)
  chosen <- 1L
  selected <- list(dimension = dimension)
  tuning <- NULL
  if (estimate) {
    # One progress step per bootstrap replicate and one per permutation of
    # each test, and with tune = TRUE one per replicate of the first pass.
    passes <- 2L + length(tested_dimensions(control, p))
    progress <- progressr::progressor(steps = (passes + control$tune) * control$B)
    # Both passes draw the same resamples from one seed (each replicate
    # draws its permutation after its resample), so the replicates of the
    # chosen precisions are those of the centre on the same resamples.
    seed <- if (control$tune && is.null(control$seed)) sample.int(.Machine$integer.max, 1L)
            else control$seed
    select_at <- function(g, test)
      select_dimension(w$Z, response, kernel_estimator(kernels[[g]]), fits[[g]], target,
                       control, seed = seed, test = test, progress = progress)
  }
  if (control$tune) {
    # The precisions are scored at the given dimension, or at the ladle's
    # estimate with the centre of the grid.
    k_tune <- if (estimate) select_at(1L, test = FALSE)$dimension
              else if (is.null(dimension)) 1L
              else dimension
    k_tune <- min(max(k_tune, 1L), p - (p > 1L))
    tuned <- tune_precisions(function(k) if (identical(k, kernel)) fits[[1L]] else fit_at(k),
                             kernel, control, w$Z, response$y, k_tune)
    kernels[[2L]] <- tuned$kernel
    fits[[2L]] <- tuned$fit
    chosen <- 2L
    tuning <- tuned$table
  }
  if (estimate) selected <- select_at(chosen, test = TRUE)
  fit <- fits[[chosen]]
  refined <- refine_kernel_fit(w$Z, response, target, fit, dimension, selected$dimension,
                               control)
  refined_replicates <- NULL
  if (!is.null(refined)) {
    fit <- refined
    selected$dimension <- refined$dimension
    # With the kernel fit's seed the replicates resample the same rows.
    if (control$refine_bootstrap) {
      check_replicates(control$B, n, p, refined$dimension)
      refined_replicates <- refined_bootstrap(w$Z, response, target, kernels[[chosen]],
                                              refined$dimension, control,
                                              if (estimate) seed else control$seed)
    }
  }
  directions <- original_scale(w$whitening, fit$vectors, colnames(x))

  list(directions = directions$beta, directions_z = directions$eta, eigenvalues = fit$values,
       dimension = if (is.null(selected$dimension)) 1L else as.integer(selected$dimension),
       criterion = selected$criterion, permutation = selected$permutation,
       dimension_tests = selected$tests,
       theta = kernels[[chosen]]$theta, theta_y = kernels[[chosen]]$theta_y, tuning = tuning,
       M = fit$M, kernel_matrix = fits[[chosen]]$M, n = n, means = w$means,
       whitening = w$whitening, x = x, y = y,
       kernel_y = response$y, levels = response$levels, target = target,
       B = if (estimate) control$B, seed = control$seed, control = control,
       kernel = kernels[[chosen]], bootstrap = selected$replicates,
       method = if (is.null(refined)) "kernel" else "refined",
       refinement = refined$refinement, refined_bootstrap = refined_replicates)
}

# The object of class "sdr": the fit of sdr_fit(), the rows dropped by the
# model frame, the call, and what predict() and the generics need of the
# frame (design, as design_matrix() gives it: with the formula and the model
# frame, as lm keeps them).  `predictor_names` are the columns of the x/y
# interface's x.
new_sdr <- function(fit, design, call, predictor_names = NULL) {
  object <- c(fit[c("directions", "directions_z", "eigenvalues", "dimension", "criterion",
                    "permutation", "theta", "theta_y", "tuning", "M", "kernel_matrix", "n")],
              list(n_dropped = length(design$na.action)),
              fit[c("means", "whitening", "x", "y", "kernel_y", "levels", "target", "B",
                    "seed")],
              design[c("terms", "xlevels", "contrasts", "na.action", "formula", "model")],
              list(call = call),
              fit[c("control", "kernel", "bootstrap", "dimension_tests", "method",
                    "refinement", "refined_bootstrap")],
              list(assign = design$assign))
  object$predictor_names <- predictor_names
  structure(object, class = "sdr")
}

# Memory the bootstrap may take: its B replicates are all held at once
# (each a p x kmax basis, a permutation of the n rows and its stream and
# list cell), as are the B values of the permutation test.
max_replicate_bytes <- 2^31

check_replicates <- function(B, n, p, kmax = max(ladle_kmax(p), 1L)) {
  per_replicate <- 8 * p * kmax + 4 * n + 200
  if (B * per_replicate > max_replicate_bytes)
    stop(sprintf(paste0("B = %s is too large: %s replicates of %s rows and %d predictors would ",
                        "hold about %s GB at once; take B <= %s"),
                 format_count(B), format_count(B), format_count(n), p,
                 format(signif(B * per_replicate / 1e9, 2)),
                 format_count(floor(max_replicate_bytes / per_replicate))), call. = FALSE)
}

# x of sdr_fit(): a numeric matrix (integer64 and other classes through
# their as.double()) with column names.
check_model_matrix <- function(x) {
  plain <- if (is.matrix(x) && is.numeric(x)) as_plain_numeric(x)
  if (is.null(plain))
    stop(sprintf("x must be a numeric matrix, not %s", describe(x)), call. = FALSE)
  x <- plain
  if (ncol(x) == 0L) stop("x must have at least one column", call. = FALSE)
  if (is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
  colnames(x) <- unique_names(colnames(x), "x")
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

check_dimension <- function(dimension, p) {
  if (is.null(dimension)) return(NULL)
  if (!is.numeric(dimension) || is.object(dimension) || length(dimension) != 1L ||
      !is.finite(dimension) || dimension != round(dimension) || dimension < 0 || dimension > p)
    stop(sprintf("dimension must be NULL or a whole number from 0 to %d, not %s", p,
                 shown(dimension)), call. = FALSE)
  as.integer(dimension)
}
