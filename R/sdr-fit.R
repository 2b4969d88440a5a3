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
#'   `theta_y`, `tuning`, `M`, `n`, `means`, `whitening`, `x`, `y`,
#'   `kernel_y`, `levels`, `target`, `B`, `seed`, and `control` and
#'   `bootstrap` (the bootstrap replicates of the selected dimension, or
#'   `NULL`: each a p x kmax basis of the leading subspaces of a resample, on
#'   the whitened scale).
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
  x <- check_model_matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  if (NROW(y) != n)
    stop(sprintf("y must have one value per row of x (%s), not %s", format_count(n),
                 format_count(NROW(y))), call. = FALSE)
  if (n <= p + 1L)
    stop(sprintf("sdr needs more than p + 1 = %d rows with no missing value, not %s",
                 p + 1L, format_count(n)), call. = FALSE)
  if (!all(is.finite(x)))
    stop(sprintf("predictors with missing or infinite values: %s",
                 paste(colnames(x)[colSums(!is.finite(x)) > 0], collapse = ", ")), call. = FALSE)
  check_full_rank(x)
  response <- code_response(check_response(y, target), target)
  kernel <- fit_kernel(target, theta, theta_y, response, p, resolve_blocks(control$blocks, n))
  dimension <- check_dimension(dimension, p)
  estimate <- is.null(dimension) && p > 1L
  if (estimate) check_permutations(control$B, control$level)

  w <- whiten(x)
  grid <- if (control$tune) tuning_grid(kernel, control)
          else data.frame(theta = kernel$theta, theta_y = kernel$theta_y, centre = TRUE)
  kernels <- lapply(seq_len(nrow(grid)), function(g)
    with_precisions(kernel, grid$theta[g], grid$theta_y[g]))
  fits <- lapply(kernels, function(k) eigen_fit(kernel_M(w$Z, response$y, k)))
  chosen <- which(grid$centre)
  selected <- list(dimension = dimension)
  tuning <- NULL
  if (estimate) {
    # One progress step per bootstrap replicate and one per permutation,
    # and with tune = TRUE one per replicate of the first pass.
    progress <- progressr::progressor(steps = (2L + control$tune) * control$B)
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
    k_tune <- if (estimate) select_at(chosen, test = FALSE)$dimension
              else if (is.null(dimension)) 1L
              else dimension
    k_tune <- min(max(k_tune, 1L), p - (p > 1L))
    tuned <- tune_precisions(fits, grid, w$Z, response$y, kernel, k_tune)
    chosen <- tuned$chosen
    tuning <- tuned$table
  }
  if (estimate) selected <- select_at(chosen, test = TRUE)
  fit <- fits[[chosen]]
  refined <- refine_kernel_fit(w$Z, response, target, fit, dimension, selected$dimension,
                               control)
  if (!is.null(refined)) {
    fit <- refined
    selected$dimension <- refined$dimension
  }
  directions <- original_scale(w$whitening, fit$vectors, colnames(x))

  list(directions = directions$beta, directions_z = directions$eta, eigenvalues = fit$values,
       dimension = if (is.null(selected$dimension)) 1L else as.integer(selected$dimension),
       criterion = selected$criterion, permutation = selected$permutation,
       theta = grid$theta[chosen], theta_y = grid$theta_y[chosen], tuning = tuning,
       M = fit$M, n = n, means = w$means, whitening = w$whitening, x = x, y = y,
       kernel_y = response$y, levels = response$levels, target = target,
       B = if (estimate) control$B, seed = control$seed, control = control,
       kernel = kernels[[chosen]], bootstrap = selected$replicates,
       method = if (is.null(refined)) "kernel" else "refined",
       refinement = refined$refinement)
}

# Directions eta on the whitened scale as beta = W eta on the original scale,
# of unit length with the largest entry positive; eta takes the same sign.
original_scale <- function(whitening, eta, names) {
  beta <- whitening %*% eta
  beta <- sweep(beta, 2L, sqrt(colSums(beta^2)), `/`)
  signs <- largest_positive(beta)
  labels <- list(names, paste0("dir", seq_len(ncol(eta))))
  beta <- sweep(beta, 2L, signs, `*`)
  eta <- sweep(eta, 2L, signs, `*`)
  dimnames(beta) <- dimnames(eta) <- labels
  list(beta = beta, eta = eta)
}

# The object of class "sdr": the fit of sdr_fit(), the rows dropped by the
# model frame, the call, and what predict() needs of the frame (design, as
# design_matrix() gives it).  `predictor_names` are the columns of the x/y
# interface's x.
new_sdr <- function(fit, design, call, predictor_names = NULL) {
  object <- c(fit[c("directions", "directions_z", "eigenvalues", "dimension", "criterion",
                    "permutation", "theta", "theta_y", "tuning", "M", "n")],
              list(n_dropped = length(design$na.action)),
              fit[c("means", "whitening", "x", "y", "kernel_y", "levels", "target", "B",
                    "seed")],
              design[c("terms", "xlevels", "contrasts", "na.action")],
              list(call = call),
              fit[c("control", "kernel", "bootstrap", "method", "refinement")])
  object$predictor_names <- predictor_names
  structure(object, class = "sdr")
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
