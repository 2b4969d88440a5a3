# The number of directions chosen by the cross-validated error of the
# response predicted from them.

#' Choose the number of directions by cross-validated prediction error
#'
#' Splits the rows of a fit into `folds` groups; for each group, refits the
#' directions on the other rows (at the fit's precisions, the dimension
#' fixed, so without bootstrap), and predicts the response of the group
#' from the first k sufficient predictors by the response model of
#' [predict.sdr()] (fitted on the other rows, its own choice among the
#' linear, additive and local-linear fits made inside them), for each k. The error is the mean squared error of a
#' numeric response, and for a factor the Brier score (the squared
#' distance between the class indicators and the predicted probabilities,
#' summed over the classes), with the rate of misclassification beside it.
#' k = 0 predicts by the mean (or the class frequencies) of the other rows.
#' The number of directions it returns is the smallest k whose error is
#' within one standard error of the least (the one-standard-error rule:
#' the errors of neighbouring k often differ by less than their noise);
#' the k of least error is kept beside it. A fold whose rows leave a
#' predictor constant (a rare level of a factor missing from them) is
#' fitted without that predictor.
#'
#' The cost is `folds` fits of the matrix at a fixed dimension and
#' `folds * length(k)` response models: far less than the bootstrap of a
#' fit. Past 1500 rows each response model is chosen on 1500 of them (see
#' [predict.sdr()]), so the cost grows with n only through the fits.
#' Each fold is fitted by the fit's own method and settings: a refined fit
#' (`method = "refined"`) is refined again in each fold, at each k >= 1 (its
#' first k directions at a larger dimension are not its fit at k), so it
#' costs `folds` refined fits per k.
#' Refitting the directions in every fold keeps the error honest: the
#' directions of the whole data have seen the rows they would predict.
#'
#' @param object A fit of [sdr()].
#' @param k The numbers of directions to compare: whole numbers from 0 to p.
#' @param folds The number of groups: a whole number from 2 to the number
#'   of rows.
#' @param seed `NULL` (the groups are drawn from the session's random number
#'   generator) or a whole number, which draws them without changing the
#'   session's random numbers.
#' @param smoother The response model, as the argument of
#'   [sdr_control()] (by default the fit's).
#' @param x A result of `cv_dimension()`.
#' @param digits Significant digits to print.
#' @param ... Ignored.
#'
#' @return An object of class `"cv_dimension"`: a list with `table` (a data
#'   frame over k of the cross-validated `error`, its standard error `se`
#'   over the rows, and for a numeric response `relative`, the error over
#'   the variance of the response (finite also where the squared units
#'   overflow), for a factor response `misclassified`), the
#'   `dimension` of the one-standard-error rule, `least`, the k of least
#'   error, and `fold`, the group of each row (to compare other models on
#'   the same groups).
#'
#' @examples
#' fit <- sdr(Ozone ~ Solar.R + Wind + Temp, data = airquality, dimension = 1)
#' cv <- cv_dimension(fit, seed = 1)
#' cv
#' # lm on the same folds
#' d <- model.frame(fit)
#' mean(sapply(1:5, function(g) {
#'   m <- lm(formula(fit), data = d[cv$fold != g, ])
#'   (d$Ozone[cv$fold == g] - predict(m, d[cv$fold == g, ]))^2
#' }) |> unlist())
#' @export
cv_dimension <- function(object, k = 0:min(ncol(object$directions), 3L), folds = 5,
                         seed = NULL, smoother = NULL) {
  if (!inherits(object, "sdr"))
    stop(sprintf("object must be a fit of sdr(), not %s", describe(object)), call. = FALSE)
  p <- ncol(object$directions)
  if (!is.numeric(k) || is.object(k) || length(k) == 0L || !all(is.finite(k)) ||
      any(k != round(k)) || any(k < 0) || any(k > p))
    stop(sprintf("k must be whole numbers from 0 to %d, not %s", p, describe(k)), call. = FALSE)
  k <- sort(unique(as.integer(k)))
  n <- object$n
  folds <- check_whole(folds, "folds", 2)
  if (folds > n)
    stop(sprintf("folds must be at most the number of rows (%s), not %d", format_count(n), folds),
         call. = FALSE)
  if (!is.null(seed)) seed <- check_whole(seed, "seed", -.Machine$integer.max)
  if (is.null(smoother)) smoother <- fit_smoother(object)
  smoother <- check_smoother(smoother)
  fold <- with_seed(seed, sample(rep_len(seq_len(folds), n)))
  classes <- !is.null(object$levels)
  Y <- response_targets(object)
  # The errors are taken of the response over its spread and scaled back
  # at the end, so that a response in units of 1e160 does not overflow
  # when squared.
  spread <- if (classes) 1 else max(abs(Y - stats::median(Y)))
  if (!is.finite(spread) || !(spread > 0)) spread <- 1
  losses <- matrix(NA_real_, n, length(k))
  wrong <- matrix(NA, n, length(k))
  for (g in seq_len(folds)) {
    out <- fold == g
    trains <- fold_fits(object, !out, k)
    X_out <- object$x[out, , drop = FALSE]
    for (j in seq_along(k)) {
      train <- trains[[j]]
      sm <- response_smoother(train, k[j], smoother)
      values <- smoother_predict(sm, whitened_scores(train, X_out, k[j]),
                                 whitened_predictors(train, X_out))
      losses[out, j] <- rowSums(((values - Y[out, , drop = FALSE]) / spread)^2)
      if (classes)
        wrong[out, j] <- max.col(values, ties.method = "first") != max.col(Y[out, , drop = FALSE])
    }
  }
  scaled <- colMeans(losses)
  scaled_se <- apply(losses, 2L, stats::sd) / sqrt(n)
  table <- data.frame(k = k, error = scaled * spread^2, se = scaled_se * spread^2)
  # The error over that of the mean (or of the class frequencies) of the
  # training rows, finite whatever the units.
  if (!classes) table$relative <- scaled / mean(((Y - mean(Y)) / spread)^2)
  if (classes) table$misclassified <- colMeans(wrong)
  least <- which.min(scaled)
  # The one-standard-error rule: the fewest directions whose error is within
  # one standard error of the least (the differences between k are often
  # smaller than their noise).
  within <- scaled <= scaled[least] + scaled_se[least]
  structure(list(table = table, dimension = k[which(within)[1L]], least = k[least], fold = fold,
                 folds = folds, classes = classes, smoother = smoother),
            class = "cv_dimension")
}

# The fits on some rows for each k: where the fit's first k directions at
# a larger dimension are its fit at k (the kernel fit's eigenvectors), one
# fit at the largest k serves all; otherwise (the refined fit) each k >= 1
# is fitted again, and k = 0, which needs no directions, by the kernel.
fold_fits <- function(object, rows, k) {
  if (nested_directions(object)) return(rep(list(fold_fit(object, rows, max(k))), length(k)))
  lapply(k, function(kj) fold_fit(object, rows, kj, if (kj == 0L) "kernel" else object$method))
}

# The fit on some rows at the precisions and settings of the whole fit
# (its method among them), with the dimension given.
fold_fit <- function(object, rows, dimension, method = object$method) {
  y <- object$y[rows]
  if (is.factor(y)) y <- droplevels(y)
  control <- object$control
  # A fold's fit is scored by its predictions alone: no bootstrap of it,
  # and no response model (cv_dimension() fits the one it scores).
  control$refine_bootstrap <- FALSE
  control$response <- FALSE
  # A column constant on these rows (a rare level of a factor missing from
  # them) has nothing to say on them: the fit leaves it out, and its
  # whitening gives it weight 0 on new rows.
  x <- object$x[rows, , drop = FALSE]
  varies <- apply(x, 2L, function(v) any(v != v[1L]))
  if (!any(varies))
    stop("cv_dimension: every predictor is constant on the rows of a fold's fit; take fewer folds",
         call. = FALSE)
  fit <- sdr_fit(x[, varies, drop = FALSE], y, target = object$target, method = method,
                 rule = object$rule, theta = object$theta,
                 theta_y = if (object$target == "central" && is.null(object$levels)) object$theta_y,
                 dimension = min(max(dimension, 1L), sum(varies)), smoother = object$smoother,
                 control = control)
  if (!all(varies)) {
    whitening <- matrix(0, ncol(x), ncol(fit$whitening))
    whitening[varies, ] <- fit$whitening
    fit$whitening <- whitening
    fit$means <- colMeans(x)
    # Directions past the fold's own number of columns predict nothing new.
    fit$directions_z <- cbind(fit$directions_z,
                              matrix(0, nrow(fit$directions_z), max(0L, dimension - sum(varies))))
  }
  # The smoother predicts every class of the whole fit, also one missing
  # from these rows.
  fit$levels <- object$levels
  fit$y <- object$y[rows]
  fit$x <- x
  # The fit of the same method is of the same class, so that its response
  # model is scored as the whole fit's would be.
  if (identical(method, object$method)) class(fit) <- class(object)
  fit
}

#' @rdname cv_dimension
#' @export
print.cv_dimension <- function(x, digits = 3, ...) {
  cat(sprintf("Cross-validated %s over %d folds, by number of directions k:\n",
              if (x$classes) "Brier score of the class probabilities"
              else "squared error of the response", x$folds))
  print(x$table, digits = digits, row.names = FALSE)
  cat(sprintf("Least error at k = %d; the fewest directions within one SE of it: k = %d\n",
              x$least, x$dimension))
  invisible(x)
}
