# The settings of the fit of sdr(), as glm.control() holds glm's
# tolerances and limits: the resampling and the tolerances, made and
# checked once, then read by the steps of the fit.  What a user chooses as
# a model (the target, the method, the rule of the dimension, the
# precisions and their tuning, the smoother) is an argument of sdr().

#' Settings of the fit of sdr()
#'
#' The settings of the steps of [sdr()] and [sdr_fit()] beyond the model:
#' the bootstrap and the permutation tests of the dimension, the tuning
#' grid, the split of the composite into tasks, the landmarks, and the
#' stopping rule and sizes of the refinement. Each is checked here, once.
#' [sdr()] takes them by name too (`sdr(y ~ ., data, B = 50, seed = 1)`),
#' or as `control`.
#'
#' @param B The number of bootstrap replicates (and of permutations of the
#'   response in the test of no direction): a whole number, at least 2, and
#'   no more than fit in 2 GB at once (each replicate holds a p x kmax basis
#'   and a permutation of the n rows; the fit says the largest `B` it
#'   takes).
#' @param seed `NULL` (the replicates draw their streams from the session's
#'   random number generator, so [set.seed()] before the call makes the fit
#'   reproducible) or a single whole number, as `future.seed` takes it.
#' @param theta_factors,theta_y_factors The tuning grid of `tune = TRUE`
#'   (see [sdr()]): the multiples of `theta` and of `theta_y` that are
#'   scored, positive numbers including 1 (the centre of the grid, the
#'   default or given precision). `theta_y_factors` is used only for a
#'   numeric response and `target = "central"`.
#' @param blocks 1 (one compiled call), `"auto"`, or q^2 + q + 1 for a
#'   prime q: the composite is split into tasks on the [future::plan()] (see
#'   [vecMfcn()]).
#' @param level The level of the permutation test of no direction, in
#'   (0, 1).
#' @param kmax The largest number of directions weighed when the dimension
#'   is estimated: `NULL` for min(p - 1, floor(p / log p)) (1 for a single
#'   predictor), or a whole number from 1 to p (checked against p by the
#'   fit). The tests of each dimension run for k up to kmax - 1 (the
#'   dimension is kmax when all of them reject); the ladle weighs k up to
#'   min(kmax, p - 1), and with `kmax = p` the dimension is p when the test
#'   of d = p - 1 rejects.
#' @param sequential `TRUE` to run the tests of each dimension with
#'   `rule = "ladle"` too, k = 1, 2, ... up to the first that does not
#'   reject (see [sdr()]; B draws each); `FALSE` to run only those the rule
#'   needs.
#' @param grid_extension How far the tuning grid may extend past an edge:
#'   while the best point is on the edge of the grid, the grid goes one
#'   step further that way (by the ratio of the last two factors there),
#'   up to this many steps (0: never). By default theta reaches 1/256 to
#'   128 times its centre, theta_y 1/64 to 32 times; `print()` says when
#'   the chosen point lies outside the first grid, and when it is at the
#'   limit.
#' @param landmarks `"auto"` (the default), `NULL` or a whole number m:
#'   `NULL` for the exact M; m for M from a landmark (Nystrom) approximation
#'   of the kernel on m rows, in time O(n m p) in place of O(n^2 p);
#'   `"auto"` for the exact M up to 10000 rows and beyond for landmarks
#'   chosen from the data. See "Large n" in [sdr()].
#' @param refine_tol,refine_iter The stopping rule of the refinement
#'   (`method = "refined"` of [sdr()]): it stops when the subspaces of two
#'   successive iterations are within `refine_tol` (in
#'   \eqn{\|P_a - P_b\|_F / \sqrt{2k}}{||P_a - P_b||_F / sqrt(2k)}) or
#'   after `refine_iter` iterations of each of its two stages.
#' @param refine_anchors The number of points up to which the local
#'   regressions are fitted at every point; beyond it they are fitted at
#'   half as many evenly spaced points.
#' @param refine_rows The rows the local regressions of the refinement
#'   weigh: `"auto"` (the default) for every row up to 10^5 rows and beyond
#'   for max(10^5, n / 2) evenly spaced ones; a whole number m (at least
#'   100) for every row up to m rows and beyond for m evenly spaced ones;
#'   `NULL` for every row whatever n. See the section on the refined fit in
#'   [sdr()]. With `"auto"` the refinement of the directions of a test's
#'   null weighs at most 10^5 rows.
#' @param refine_bootstrap `TRUE` to bootstrap the refined fit: `B`
#'   replicates, each refined again on its resample, for the standard
#'   errors of the refined directions ([vcov.sdr()]); each costs a refined
#'   fit. `FALSE` (the default): a refined fit has no standard errors.
#' @param ... Nothing: the choices of the model that earlier versions took
#'   here (`method`, `rule`, `tune`, `smoother`) are arguments of [sdr()],
#'   and are refused here by name.
#'
#' @return An object of class `"sdr_control"`: a list of the checked
#'   settings, under the names of the arguments.
#'
#' @seealso [sdr()], which takes these settings by name or as `control`.
#'
#' @examples
#' sdr_control(B = 50, seed = 1)
#' fit <- sdr(mpg ~ wt + hp + qsec, data = mtcars,
#'            control = sdr_control(B = 39, seed = 2, level = 0.1))
#' fit$dimension
#' @export
sdr_control <- function(B = 100, seed = NULL, theta_factors = 2^(-4:3),
                        theta_y_factors = 2^(-2:1), blocks = 1, level = 0.05, kmax = NULL,
                        sequential = FALSE, grid_extension = 4, landmarks = "auto",
                        refine_tol = 1e-3, refine_iter = 30, refine_anchors = 400,
                        refine_rows = "auto", refine_bootstrap = FALSE, ...) {
  model_choices(names(list(...)), "sdr_control()")
  B <- check_whole(B, "B", 2)
  if (!is.null(seed)) seed <- check_whole(seed, "seed", -.Machine$integer.max)
  theta_factors <- check_factors(theta_factors, "theta_factors")
  theta_y_factors <- check_factors(theta_y_factors, "theta_y_factors")
  # The count is checked here; "auto" and the bound by the number of rows
  # are resolved by the fit's problem (check_blocks() on its rows).
  if (!identical(blocks, "auto")) blocks <- check_blocks(blocks, Inf)
  if (!is.numeric(level) || is.object(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    stop(sprintf("level must be a single number in (0, 1), not %s", shown(level)), call. = FALSE)
  # The tests of each dimension: how far they go and whether all run.
  if (!is.null(kmax)) kmax <- check_whole(kmax, "kmax", 1)
  sequential <- check_flag(sequential, "sequential")
  if (!is_whole(grid_extension, 0, 64))
    stop(sprintf("grid_extension must be a whole number from 0 to 64, not %s",
                 shown(grid_extension)), call. = FALSE)
  landmarks <- check_landmarks(landmarks)
  # The refined fit.
  if (!is.numeric(refine_tol) || is.object(refine_tol) || length(refine_tol) != 1L ||
      !is.finite(refine_tol) || refine_tol <= 0 || refine_tol >= 1)
    stop(sprintf("refine_tol must be a single number in (0, 1), not %s", shown(refine_tol)),
         call. = FALSE)
  refine_iter <- check_whole(refine_iter, "refine_iter", 1)
  refine_anchors <- check_whole(refine_anchors, "refine_anchors", 10)
  if (!is.null(refine_rows) && !identical(refine_rows, "auto")) {
    if (!is_whole(refine_rows, 100, .Machine$integer.max))
      stop(sprintf("refine_rows must be \"auto\", NULL or a whole number of at least 100, not %s",
                   if (is.character(refine_rows) && length(refine_rows) == 1L)
                     dQuote(refine_rows, FALSE) else shown(refine_rows)), call. = FALSE)
    refine_rows <- as.integer(refine_rows)
  }
  refine_bootstrap <- check_flag(refine_bootstrap, "refine_bootstrap")
  structure(list(B = B, seed = seed, theta_factors = theta_factors,
                 theta_y_factors = theta_y_factors, blocks = blocks, level = as.double(level),
                 kmax = kmax, sequential = sequential,
                 grid_extension = as.integer(grid_extension), landmarks = landmarks,
                 refine_tol = as.double(refine_tol), refine_iter = refine_iter,
                 refine_anchors = refine_anchors, refine_rows = refine_rows,
                 refine_bootstrap = refine_bootstrap),
            class = "sdr_control")
}

# The choices of the model, which sdr() takes as arguments, refused where
# they are given as settings (`where`: the function that refuses them).
model_choices <- function(names, where) {
  if (length(names) == 0L) return(invisible())
  moved <- intersect(names, c("method", "rule", "tune", "smoother"))
  if (length(moved))
    stop(sprintf("%s %s a choice of the model, not a setting of %s: give %s to sdr()",
                 paste(moved, collapse = ", "), if (length(moved) > 1L) "are" else "is", where,
                 if (length(moved) > 1L) "them" else "it"), call. = FALSE)
  stop(sprintf("unknown %s of %s: %s", if (length(names) > 1L) "arguments" else "argument",
               where, paste(names, collapse = ", ")), call. = FALSE)
}

check_factors <- function(value, arg) {
  if (!is.numeric(value) || is.object(value) || length(value) == 0L || !all(is.finite(value)) ||
      any(value <= 0) || !any(value == 1) || anyDuplicated(value))
    stop(sprintf("%s must be distinct positive numbers including 1, not %s", arg, shown(value)),
         call. = FALSE)
  as.double(value)
}

# The settings of a call of sdr(): `control` as given, or made by
# sdr_control() from the settings given by name through sdr()'s `...`.
# What sdr() does not take is refused by name, with what it takes instead,
# before anything in `...` is evaluated (weights = w names a column).
fit_settings <- function(control, ...) {
  refuse_arguments(names(substitute(list(...)))[-1L], ...length())
  if (is.null(control)) return(sdr_control(...))
  if (!inherits(control, "sdr_control"))
    stop(sprintf("control must be NULL or made by sdr_control(), not %s", describe(control)),
         call. = FALSE)
  if (...length())
    stop(sprintf(paste0("%s given by name beside control: give the settings of sdr_control() ",
                        "either in control or by name"),
                 paste(names(substitute(list(...)))[-1L], collapse = ", ")), call. = FALSE)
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
  settings <- setdiff(names(formals(sdr_control)), "...")
  unknown <- setdiff(names, settings)
  if (length(unknown))
    stop(sprintf(paste0("unknown %s %s: sdr() takes formula, data, subset, na.action (or x, y, ",
                        "na.action), target, method, rule, theta, theta_y, tune, dimension, ",
                        "smoother, control, fit, and the settings of sdr_control(): %s"),
                 if (length(unknown) > 1L) "arguments" else "argument",
                 paste(unknown, collapse = ", "), paste(settings, collapse = ", ")),
         call. = FALSE)
  invisible()
}
