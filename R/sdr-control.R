# The settings of the fit of sdr(), as glm.control() holds glm's: made and
# checked once, then read by the steps of sdr_fit().

#' Settings of the fit of sdr()
#'
#' The settings of the steps of [sdr()] and [sdr_fit()] beyond the data, the
#' target, the precisions and the dimension: the bootstrap and the
#' permutation test of the dimension, the tuning of the precisions and the
#' split of the composite into tasks. Each is checked here, once.
#'
#' @param B The number of bootstrap replicates (and of permutations of the
#'   response in the test of no direction): a whole number, at least 2, and
#'   no more than fit in 2 GB at once (each replicate holds a p x kmax basis
#'   and a permutation of the n rows; the fit says the largest `B` it
#'   takes).
#' @param seed `NULL` (the replicates draw their streams from the session's
#'   random number generator, so [set.seed()] before the call makes the fit
#'   reproducible) or a single whole number, as `future.seed` takes it.
#' @param tune `TRUE` to choose the precisions from the data (see [sdr()]).
#' @param theta_factors,theta_y_factors The tuning grid: the multiples of
#'   `theta` and of `theta_y` that are scored, positive numbers including
#'   1 (the centre of the grid, the default or given precision).
#'   `theta_y_factors` is used only for a numeric response and
#'   `target = "central"`.
#' @param blocks 1 (one compiled call), `"auto"`, or q^2 + q + 1 for a
#'   prime q: the composite is split into tasks on the [future::plan()] (see
#'   [vecMfcn()]).
#' @param level The level of the permutation test of no direction, in
#'   (0, 1).
#' @param kmax The largest number of directions weighed when the dimension
#'   is estimated: `NULL` for min(p - 1, floor(p / log p)) (1 for a single
#'   predictor), or a whole number from 1 to p (checked against p by the
#'   fit). The ladle weighs k up to min(kmax, p - 1); with `kmax = p` the
#'   dimension is p when the test of d = p - 1 rejects.
#' @param sequential `TRUE` to run the permutation test of each dimension
#'   k = 1, ..., min(kmax, p - 1) (see [sdr()]; B permutations each, drawn
#'   with the bootstrap); `FALSE` to run only those the estimate needs.
#' @param rule How the dimension is estimated once the test of no direction
#'   rejects: `"ladle"`, the ladle estimator, or `"sequential"`, the first k
#'   whose test of d = k does not reject at `level` (all the tests run).
#' @param grid_extension How far the tuning grid may extend past an edge:
#'   while the best point is on the edge of the grid, the grid goes one
#'   step further that way (by the ratio of the last two factors there),
#'   up to this many steps (0: never). By default theta reaches 1/256 to
#'   128 times its centre, theta_y 1/64 to 32 times; `print()` says when
#'   the chosen point lies outside the first grid, and when it is at the
#'   limit.
#' @param smoother How [predict.sdr()], [fitted()] and [residuals()] predict
#'   the response from the sufficient predictors: `"kernel"` (a Gaussian
#'   kernel smoother with its bandwidth chosen by leave-one-out) or `"gam"`
#'   (a smooth of [mgcv::gam()], which must be installed).
#' @param landmarks `"auto"` (the default), `NULL` or a whole number m:
#'   `NULL` for the exact M; m for M from a landmark (Nystrom) approximation
#'   of the kernel on m rows, in time O(n m p) in place of O(n^2 p);
#'   `"auto"` for the exact M up to 10000 rows and beyond for landmarks
#'   chosen from the data. See "Large n" in [sdr()].
#' @param method `"kernel"` (the default) for the directions of the kernel
#'   matrix alone, `"refined"` to refine the kernel fit's directions by
#'   local-linear smoothing on the sufficient predictors (see [sdr()], the
#'   section on the refined fit).
#' @param refine_tol,refine_iter The stopping rule of the refinement: it
#'   stops when the subspaces of two successive iterations are within
#'   `refine_tol` (in \eqn{\|P_a - P_b\|_F / \sqrt{2k}}{||P_a - P_b||_F /
#'   sqrt(2k)}) or after `refine_iter` iterations of each of its two stages.
#' @param refine_anchors The number of points up to which the local
#'   regressions are fitted at every point; beyond it they are fitted at
#'   half as many evenly spaced points.
#' @param refine_rows The rows the local regressions of the refinement
#'   weigh: `"auto"` (the default) for every row up to 10^5 rows and beyond
#'   for max(10^5, n / 2) evenly spaced ones; a whole number m (at least
#'   100) for every row up to m rows and beyond for m evenly spaced ones;
#'   `NULL` for every row whatever n. See the section on the refined fit in
#'   [sdr()].
#' @param refine_bootstrap `TRUE` to bootstrap the refined fit: `B`
#'   replicates, each refined again on its resample, for the standard
#'   errors of the refined directions ([vcov.sdr()]); each costs a refined
#'   fit. `FALSE` (the default): a refined fit has no standard errors.
#'
#' @return An object of class `"sdr_control"`: a list of the checked
#'   settings, under the names of the arguments.
#'
#' @seealso [sdr()], whose arguments `tune`, `B`, `seed` and `blocks` (and
#'   any other setting named here, given through `...`) fill it.
#'
#' @examples
#' sdr_control(B = 50, seed = 1)
#' fit <- sdr(mpg ~ wt + hp + qsec, data = mtcars,
#'            control = sdr_control(B = 39, seed = 2, level = 0.1))
#' fit$dimension
#' @export
sdr_control <- function(B = 100, seed = NULL, tune = FALSE, theta_factors = 2^(-4:3),
                        theta_y_factors = 2^(-2:1), blocks = 1, level = 0.05, kmax = NULL,
                        sequential = TRUE, rule = c("ladle", "sequential"),
                        grid_extension = 4, smoother = "kernel", landmarks = "auto",
                        method = c("kernel", "refined"), refine_tol = 1e-3, refine_iter = 30,
                        refine_anchors = 400, refine_rows = "auto",
                        refine_bootstrap = FALSE) {
  B <- check_whole(B, "B", 2)
  if (!is.null(seed)) seed <- check_whole(seed, "seed", -.Machine$integer.max)
  if (!is.logical(tune) || length(tune) != 1L || is.na(tune))
    stop(sprintf("tune must be TRUE or FALSE, not %s", describe(tune)), call. = FALSE)
  theta_factors <- check_factors(theta_factors, "theta_factors")
  theta_y_factors <- check_factors(theta_y_factors, "theta_y_factors")
  # The count is checked here; "auto" and the bound by the number of rows
  # are resolved by the fit (resolve_blocks()).
  if (!identical(blocks, "auto")) blocks <- check_blocks(blocks, Inf)
  if (!is.numeric(level) || is.object(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    stop(sprintf("level must be a single number in (0, 1), not %s", shown(level)), call. = FALSE)
  # The tests of each dimension: how far they go and whether all run.
  if (!is.null(kmax)) kmax <- check_whole(kmax, "kmax", 1)
  if (!is.logical(sequential) || length(sequential) != 1L || is.na(sequential))
    stop(sprintf("sequential must be TRUE or FALSE, not %s", describe(sequential)), call. = FALSE)
  if (identical(rule, c("ladle", "sequential"))) rule <- "ladle"
  if (!is.character(rule) || length(rule) != 1L || !rule %in% c("ladle", "sequential"))
    stop(sprintf("rule must be \"ladle\" or \"sequential\", not %s",
                 if (is.character(rule) && length(rule) == 1L) dQuote(rule, FALSE)
                 else describe(rule)), call. = FALSE)
  # The tuning grid's extension past its edges, and the smoother of the
  # response predictions.
  if (!is.numeric(grid_extension) || is.object(grid_extension) || length(grid_extension) != 1L ||
      !is.finite(grid_extension) || grid_extension != round(grid_extension) ||
      grid_extension < 0 || grid_extension > 64)
    stop(sprintf("grid_extension must be a whole number from 0 to 64, not %s",
                 shown(grid_extension)), call. = FALSE)
  smoother <- check_smoother(smoother)
  # The landmark approximation of M.
  landmarks <- check_landmarks(landmarks)
  # The refined fit.
  if (identical(method, c("kernel", "refined"))) method <- "kernel"
  if (!is.character(method) || length(method) != 1L || !method %in% c("refined", "kernel"))
    stop(sprintf("method must be \"refined\" or \"kernel\", not %s", shown_method(method)),
         call. = FALSE)
  if (!is.numeric(refine_tol) || is.object(refine_tol) || length(refine_tol) != 1L ||
      !is.finite(refine_tol) || refine_tol <= 0 || refine_tol >= 1)
    stop(sprintf("refine_tol must be a single number in (0, 1), not %s", shown(refine_tol)),
         call. = FALSE)
  refine_iter <- check_whole(refine_iter, "refine_iter", 1)
  refine_anchors <- check_whole(refine_anchors, "refine_anchors", 10)
  if (!is.null(refine_rows) && !identical(refine_rows, "auto")) {
    if (!is.numeric(refine_rows) || is.object(refine_rows) || length(refine_rows) != 1L ||
        !is.finite(refine_rows) || refine_rows != round(refine_rows) || refine_rows < 100 ||
        refine_rows > .Machine$integer.max)
      stop(sprintf("refine_rows must be \"auto\", NULL or a whole number of at least 100, not %s",
                   if (is.character(refine_rows) && length(refine_rows) == 1L)
                     dQuote(refine_rows, FALSE) else shown(refine_rows)), call. = FALSE)
    refine_rows <- as.integer(refine_rows)
  }
  if (!is.logical(refine_bootstrap) || length(refine_bootstrap) != 1L || is.na(refine_bootstrap))
    stop(sprintf("refine_bootstrap must be TRUE or FALSE, not %s", describe(refine_bootstrap)),
         call. = FALSE)
  structure(list(B = B, seed = seed, tune = tune, theta_factors = theta_factors,
                 theta_y_factors = theta_y_factors, blocks = blocks, level = as.double(level),
                 kmax = kmax, sequential = sequential || rule == "sequential", rule = rule,
                 grid_extension = as.integer(grid_extension), smoother = smoother,
                 landmarks = landmarks,
                 method = method, refine_tol = as.double(refine_tol), refine_iter = refine_iter,
                 refine_anchors = refine_anchors, refine_rows = refine_rows,
                 refine_bootstrap = refine_bootstrap),
            class = "sdr_control")
}

shown_method <- function(x) if (is.character(x) && length(x) == 1L) dQuote(x, FALSE) else describe(x)

check_factors <- function(value, arg) {
  if (!is.numeric(value) || is.object(value) || length(value) == 0L || !all(is.finite(value)) ||
      any(value <= 0) || !any(value == 1) || anyDuplicated(value))
    stop(sprintf("%s must be distinct positive numbers including 1, not %s", arg, shown(value)),
         call. = FALSE)
  as.double(value)
}

# The blocks of the composite for n rows: "auto" resolved, a count bounded
# by n.
resolve_blocks <- function(blocks, n) check_blocks(blocks, n)

# The settings of a call of sdr(): `control` as given, or made from the
# arguments of sdr() that fill it (`tune`, `B`, `seed`, `blocks`, in the
# frame `env`) and the other settings given through sdr()'s `...`.  What
# sdr() does not take is refused by name, with what it takes instead,
# before anything in `...` is evaluated (weights = w names a column).
fit_control <- function(control, call, env, ...) {
  refuse_arguments(names(substitute(list(...)))[-1L], ...length())
  dots <- list(...)
  own <- c("tune", "B", "seed", "blocks")
  if (is.null(control))
    return(do.call(sdr_control, c(mget(own, envir = env), dots)))
  if (!inherits(control, "sdr_control"))
    stop(sprintf("control must be NULL or made by sdr_control(), not %s", describe(control)),
         call. = FALSE)
  both <- c(intersect(own, names(call)), names(dots))
  if (length(both))
    stop(sprintf("%s given both in control and as %s of sdr(): give %s in one place only",
                 paste(both, collapse = ", "), if (length(both) > 1L) "arguments" else "an argument",
                 if (length(both) > 1L) "them" else "it"), call. = FALSE)
  control
}

# The names of the arguments in sdr()'s `...` (count of them): settings of
# sdr_control() by name, and nothing else.
refuse_arguments <- function(names, count) {
  if (count == 0L) return(invisible())
  if (is.null(names) || length(names) < count || any(!nzchar(names)))
    stop("sdr() takes no unnamed arguments beyond its first two", call. = FALSE)
  if ("weights" %in% names)
    stop(paste0("weights are not supported: sdr() counts every row once (the kernel sums ",
                "carry no weights); repeat or drop rows instead"), call. = FALSE)
  if ("offset" %in% names)
    stop(paste0("offset is not supported: the directions do not depend on a known part of ",
                "the response; subtract it from the response instead"), call. = FALSE)
  known <- setdiff(names(formals(sdr_control)), c("tune", "B", "seed", "blocks"))
  unknown <- setdiff(names, known)
  if (length(unknown))
    stop(sprintf(paste0("unknown %s %s: sdr() takes formula, data, subset, na.action (or x, y, ",
                        "na.action), target, theta, theta_y, dimension, tune, B, seed, blocks, ",
                        "control, and the settings of sdr_control(): %s"),
                 if (length(unknown) > 1L) "arguments" else "argument",
                 paste(unknown, collapse = ", "), paste(names(formals(sdr_control)), collapse = ", ")),
         call. = FALSE)
  invisible()
}
