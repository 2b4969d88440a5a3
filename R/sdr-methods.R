# Methods for fits of sdr(): print, summary, coef, predict and plot.

# What print() and summary() report of a fit beside its directions, as
# numbers and tables: the call, the target, the rows used and dropped
# (`n`, `n_dropped`), the precisions (`classes` for a factor response, whose
# y-kernel is the class indicator), the tuning grid, the number of
# landmarks (NULL for the exact M), the method and what it says of itself
# (method_description()), the dimension, how it was chosen (`decided_by`,
# dimension_rule()) and the permutation test, and the eigenvalues.
fit_report <- function(object)
  list(call = object$call, target = object$target, n = object$n, n_dropped = object$n_dropped,
       theta = object$theta, theta_y = object$theta_y, classes = !is.null(object$levels),
       tuning = object$tuning,
       landmarks = if (!is.null(object$kernel$landmarks)) length(object$kernel$landmarks),
       method = object$method, description = method_description(object),
       refinement = object$refinement, dimension = object$dimension,
       decided_by = dimension_rule(object), rule = object$rule,
       permutation = object$permutation, B = object$B, level = object$control$level,
       eigenvalues = object$eigenvalues)

# The first lines of print() and summary(), from fit_report().
print_report_header <- function(x) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nSufficient dimension reduction (%s subspace): %s\n", x$target, rows_text(x)))
  cat(precision_text(x), "\n", sep = "")
  cat(x$description$line, "\n", sep = "")
  cat(sprintf("Dimension: %d (%s)\n", x$dimension, dimension_text(x)))
}

rows_text <- function(x) {
  sprintf("n = %s rows used%s", format_count(x$n),
          if (x$n_dropped > 0)
            sprintf(", %s dropped for missing values", format_count(x$n_dropped)) else "")
}

precision_text <- function(x) {
  y_part <- if (x$target == "mean") "(the response centred and scaled weighs the kernel)"
            else if (x$classes) "y-kernel 1 within a class, 0 across"
            else sprintf("theta_y = %s on the normal scores of y", format(signif(x$theta_y, 4)))
  line <- sprintf("theta = %s on the whitened predictors, %s%s", format(signif(x$theta, 4)),
                  y_part, if (is.null(x$tuning)) "" else paste0(" (tuned)", tuning_note(x$tuning)))
  paste0(line, if (!is.null(x$landmarks))
                 sprintf("\nM approximated from %s landmark rows (Nystrom)",
                         format_count(x$landmarks)))
}

dimension_text <- function(x) {
  if (x$decided_by == "given") return("given")
  then <- switch(x$decided_by, "no direction" = , "single predictor" = "",
                 sequential = ", then the tests of each dimension",
                 full = sprintf(", then the test of d = %d", length(x$eigenvalues) - 1L),
                 ladle = ", then the ladle")
  sprintf("permutation test of no direction p = %s%s; B = %d",
          format(signif(x$permutation$p_value, 2)), then, x$B)
}

#' Print, summarise and extract the directions of an sdr fit
#'
#' `print()` shows the call, the rows used and dropped, the precisions, the
#' dimension, the response model, the eigenvalues and the directions of
#' that dimension on the original scale beside those per standard
#' deviation of each predictor (which compare across predictors whatever
#' their units). Each direction is signed so that a numeric response
#' increases along it where their rank correlation is at least
#' \eqn{2/\sqrt{n}}{2 / sqrt(n)} in size, and with its largest entry on
#' the original scale positive elsewhere (an even link, a factor
#' response). `summary()` adds the dimension criterion over k (the
#' ladle, the test of no direction and the test of each dimension), the
#' tuning grid, the directions per standard deviation of each predictor
#' beside those on the original scale, with their bootstrap standard errors
#' when the dimension was estimated and the fit is not refined
#' ([standardised_directions()],
#' [vcov.sdr()]), and the directions on the whitened scale. `coef()` gives
#' the first `k` directions on the original scale.
#'
#' @section Units far apart:
#' A direction on the original scale has unit length, so a predictor
#' measured in large units gets a coefficient small in proportion. Where
#' the units of the predictors differ by more than about 10^300 (one in
#' units of 10^-160, another of 10^160), the coefficients of the large-unit
#' predictors fall among the subnormal doubles (below 2.2e-308, with fewer
#' than 16 significant digits, down to 0), and each direction prints as a
#' single 1 on the small-unit predictor. The fit itself is unaffected: M,
#' its eigenvalues, `directions_z` and the predictions of the response are
#' computed on the whitened scale, which does not depend on the units; the
#' sufficient predictors of `predict(type = "sufficient")`, computed from
#' these coefficients, lose the same digits. Read the directions per
#' standard deviation, [standardised_directions()] (shown by `summary()`),
#' which are computed from `directions_z` and keep their digits whatever the
#' units; or rescale the predictors before the fit.
#'
#' @param x,object A fit of [sdr()] (or its summary, for the print method).
#' @param k The number of directions: a whole number from 0 to p, by default
#'   the dimension of the fit.
#' @param digits Significant digits to print.
#' @param ... Ignored.
#'
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.sdr"`; `coef()` the p x k matrix `x$directions[, 1:k]`.
#'
#' @examples
#' fit <- sdr(mpg ~ wt + hp + qsec, data = mtcars, dimension = 1)
#' fit
#' coef(fit, k = 2)
#' summary(fit)
#' @name sdr-methods
NULL

#' @rdname sdr-methods
#' @export
print.sdr <- function(x, digits = 3, ...) {
  print_report_header(fit_report(x))
  if (!is.null(x$response)) cat("Response model: ", smoother_line(x$response), "\n", sep = "")
  cat("Eigenvalues of M:", vapply(signif(x$eigenvalues, digits), format, ""), "\n")
  if (x$dimension > 0L) {
    # On the original scale an entry depends on the predictor's units; per
    # standard deviation of each predictor the entries compare.
    beta <- coef(x)
    std <- standardised_directions(x)
    colnames(std) <- sub("^dir", "std", colnames(beta))
    both <- cbind(beta, std)[, c(rbind(seq_len(ncol(beta)), ncol(beta) + seq_len(ncol(beta)))),
                             drop = FALSE]
    cat("Directions: dirj on the original scale, stdj per standard deviation of each predictor\n")
    print(round(both, digits))
  }
  invisible(x)
}

#' @rdname sdr-methods
#' @export
summary.sdr <- function(object, k = object$dimension, ...) {
  k <- check_k(k, ncol(object$directions))
  structure(c(fit_report(object),
              list(k = k, directions = object$directions[, seq_len(k), drop = FALSE],
                   directions_z = object$directions_z[, seq_len(k), drop = FALSE],
                   criterion = object$criterion, dimension_tests = object$dimension_tests,
                   table = if (k > 0L) direction_table(object, k),
                   shape = predictor_shape(object, max(k, object$dimension)))),
            class = "summary.sdr")
}

#' @rdname sdr-methods
#' @export
print.summary.sdr <- function(x, digits = 3, ...) {
  print_report_header(x)
  described <- x$description
  if (!is.null(x$criterion)) {
    cat(sprintf(paste0("\nPermutation test of no direction: largest eigenvalue of %s less its ",
                       "mean over the permutations of y %s, p-value %s ",
                       "over %d permutations of y\n(the dimension is 0 when p > %s, otherwise ",
                       "%s)\n"),
                described$tests_of, format(signif(x$permutation$statistic, digits)),
                format(signif(x$permutation$p_value, digits)), x$B, format(x$level),
                if (identical(x$rule, "sequential")) "the first k whose test of d = k does not reject"
                else "the k >= 1 where the ladle criterion is smallest"))
    cat("\nLadle criterion:\n")
    print(x$criterion, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$dimension_tests))
    print_dimension_tests(x$dimension_tests, x$B, digits, described$tests_of)
  if (!is.null(x$tuning)) {
    cat(sprintf(paste0("\nTuning: leave-one-out error of %s from k = %d ",
                       "sufficient predictors\n"),
                if (x$target == "mean") "the response" else "its distribution (Brier score)",
                x$tuning$k[1]))
    print(x$tuning[c("theta", "theta_y", "score", "chosen")], digits = digits, row.names = FALSE)
  }
  if (!is.null(described$details)) {
    cat("\n", described$details$heading, "\n", sep = "")
    print(described$details$table, digits = digits, row.names = FALSE)
  }
  cat("\n", described$eigen_heading, "\n", sep = "")
  print(signif(x$eigenvalues, digits))
  if (!is.null(x$shape)) print_predictor_shape(x$shape, x$k, digits)
  if (x$k > 0L) {
    print_direction_table(x$table, x$B, digits, described)
    cat("\nDirections on the whitened scale:\n")
    print(round(x$directions_z, digits))
  }
  invisible(x)
}

#' @rdname sdr-methods
#' @export
coef.sdr <- function(object, k = object$dimension, ...) {
  k <- check_k(k, ncol(object$directions))
  object$directions[, seq_len(k), drop = FALSE]
}

#' Predictions of an sdr fit: sufficient predictors, or the response
#'
#' With `type = "sufficient"` (the default), the sufficient predictors
#' \eqn{(x - \bar x)^T \hat\beta}{(x - xbar)' beta_hat} with
#' \eqn{\hat\beta}{beta_hat} = `coef(object, k)` and
#' \eqn{\bar x}{xbar} the means of the training predictors, for new rows
#' coded through the fit's terms and factor levels, or for the training rows.
#'
#' The other types predict the response from the first `k` sufficient
#' predictors on the whitened scale, \eqn{u = \hat\eta^T z}{u = eta' z}
#' (uncorrelated with unit variance on the training rows), through a model
#' of the training response on them.
#'
#' @section The response model:
#' The model is fitted with the directions, at the fit's dimension, and kept
#' in the fit (`fit$response`): `predict()`, [fitted()] and [residuals()]
#' use it as it is, and only another `k` or `smoother` fits one anew. For a
#' numeric response, `smoother = "auto"` (the default of [sdr_control()])
#' chooses by 5-fold cross-validation on the training rows among the least
#' squares fit on all the predictors (lm's fit), an additive model of
#' penalised cubic splines in u (one curve per sufficient predictor, its
#' smoothness chosen by generalised cross-validation), and a local-linear
#' Gaussian kernel smoother on u (its bandwidth, between 1/4 and 2.8 times
#' the normal-reference bandwidth, chosen by leave-one-out), and among each
#' of the last two shrunk towards the first,
#' \eqn{w\,lm + (1 - w)\,smooth}{w lm + (1 - w) smooth} for w in
#' 0, 0.1, ..., 1. It takes the blend nearest lm's fit whose error is
#' within one standard error (of its paired difference over the rows) of
#' the least: on small samples of a nearly linear response lm's fit is
#' hard to beat, and the directions estimated from few rows miss part of
#' its slope, so the data must show that a smooth does better. Where the
#' choice leaves weight on lm's fit, the predictions depend on the
#' predictors beyond the sufficient ones. `"linear"` (lm's fit),
#' `"additive"` and `"kernel"` take one of the three alone,
#' `"gam"` one joint smooth `s(dir1, ..., dirk)` of [mgcv::gam()] by REML
#' (a numeric or two-class response; mgcv must be installed). The
#' cross-validation scores the directions of the whole fit, which have seen
#' the rows they predict; [cv_dimension()] refits them in every fold.
#'
#' A factor response is smoothed as its class indicators by local means
#' (kernel weights), which are the class probabilities: `type = "prob"`
#' gives them, `type = "class"` the most probable class, and
#' `type = "response"` the class too (the value of the response, as a
#' factor).
#'
#' Beyond the range of the training rows' sufficient predictors, every
#' model of a numeric response goes on along a straight line: lm's fit is
#' its own line, and a smooth goes on from its value at the nearest point
#' of the box of the ranges along the least squares slopes of y on u (its
#' own slopes at the edge rest on a few rows and can turn anywhere). So far
#' from the data the predictions grow as lm's do, along the linear trend
#' the data show, and stay finite as long as the sufficient predictors
#' are. Class probabilities beyond the range are those at the nearest
#' point of the box.
#'
#' `interval = "prediction"` gives split conformal intervals: the
#' prediction plus and minus the \eqn{\lceil (m+1)\,level \rceil}{ceiling((m
#' + 1) level)}-th smallest of the m absolute out-of-fold residuals of the
#' chosen model. They cover a new response drawn as the training rows were
#' with probability about `level` on average over x (not at each x), and are
#' as wide everywhere. No standard error of the fitted mean is given:
#' `se.fit = TRUE` is refused.
#'
#' Large n: past 1500 rows the cross-validation that chooses the model
#' uses a fixed subset of 1500 rows spread over the row order, and past
#' 2000 the local-linear and local-mean smoothers smooth a fixed subset of
#' 2000 rows; the linear and additive fits use every row (O(n) each). So
#' the choice costs about the same at any n (a few seconds), and
#' predictions cost O(n) for the linear and additive fits and, for a
#' kernel smoother, at most 2000 kernel values per row; at many rows (more
#' than 2^25 / 2000) it is evaluated on a grid of at most 2^16 nodes at
#' most h/3 apart and interpolated multilinearly between them (within
#' about a percent of the smooth's local range).
#'
#' @param object A fit of [sdr()].
#' @param newdata A data frame with the predictors of the fit (for a fit
#'   from a matrix, also a matrix with its columns), or missing for the
#'   training rows (with `na.exclude`, the dropped rows come back as `NA`).
#' @param k The number of sufficient predictors: a whole number from 0 to p.
#'   By default, for `type = "sufficient"` the dimension of the fit, and for
#'   the response that of the model the fit keeps: the dimension, or one
#'   more where the cross-validation of the response model finds that the
#'   extra direction predicts better by more than two standard errors (the
#'   dimension answers whether a direction is there, prediction whether it
#'   pays; `print()` says so). With k = 0 the response is predicted by its
#'   mean (or the class frequencies).
#' @param type `"sufficient"`, `"response"`, `"prob"` or `"class"` (the
#'   last two for a factor response).
#' @param smoother For the predictions of the response: by default the
#'   fit's model (see [sdr_control()]); `"auto"`, `"linear"`,
#'   `"additive"`, `"kernel"` or `"gam"` for that one.
#' @param interval `"none"` or `"prediction"` (for `type = "response"` of a
#'   numeric response, with `smoother = "auto"`).
#' @param level The coverage of the prediction intervals.
#' @param se.fit Only `FALSE`: no standard errors are given (see above).
#' @param ... Nothing: an argument that predict.sdr does not take is
#'   refused.
#'
#' @return For `type = "sufficient"`, a matrix with one row per row of
#'   `newdata` (rows with a missing predictor give `NA`) and `k` columns
#'   `dir1`, ..., `dirk`. For `"response"` a numeric vector (a factor for a
#'   factor response), for `"class"` a factor, for `"prob"` a matrix with a
#'   column per class, each row summing to 1. With `interval =
#'   "prediction"` a matrix with columns `fit`, `lwr` and `upr`, as
#'   [predict.lm()] gives.
#'
#' @examples
#' fit <- sdr(mpg ~ wt + hp + qsec, data = mtcars, dimension = 1)
#' head(predict(fit))
#' new <- data.frame(wt = 3, hp = 150, qsec = 18)
#' predict(fit, newdata = new)
#' predict(fit, newdata = new, type = "response")
#' predict(fit, newdata = new, type = "response", interval = "prediction")
#' iris_fit <- sdr(Species ~ ., data = iris, dimension = 2)
#' predict(iris_fit, iris[c(1, 51, 101), ], type = "prob")
#' @export
predict.sdr <- function(object, newdata, k = NULL,
                        type = c("sufficient", "response", "prob", "class"),
                        smoother = NULL, interval = c("none", "prediction"), level = 0.95,
                        se.fit = FALSE, ...) {
  type <- match.arg(type)
  if (!is.null(k)) k <- check_k(k, ncol(object$directions))
  if (...length())
    stop(sprintf("predict.sdr has no argument %s",
                 paste(sprintf("\"%s\"", names(list(...))), collapse = ", ")), call. = FALSE)
  if (!identical(se.fit, FALSE))
    stop(paste0("predict.sdr gives no standard errors of the fitted mean (se.fit = TRUE): ",
                "the response model is chosen by cross-validation, which leaves no standard ",
                "error to trust; use interval = \"prediction\""), call. = FALSE)
  interval <- check_interval(interval, level, type, object)
  X <- if (!missing(newdata) && !is.null(newdata)) new_design(object, newdata)
  if (type != "sufficient") {
    out <- response_predictions(object, X, k, type, smoother)
    if (interval != "none") out <- prediction_interval(object, k, smoother, out, level)
    return(if (is.null(X)) stats::napredict(object$na.action, out) else out)
  }
  beta <- coef(object, if (is.null(k)) object$dimension else k)
  if (is.null(X))
    return(stats::napredict(object$na.action, sweep(object$x, 2L, object$means) %*% beta))
  sweep(X, 2L, object$means) %*% beta
}

#' Plot an sdr fit
#'
#' Base-graphics panels side by side: the ladle criterion over k (or, when
#' the dimension was given, the eigenvalues of M), and the response against
#' the first and the second sufficient predictor. For a factor response the
#' second panel shows the first two sufficient predictors with the classes in
#' colour (or the first by class when there is one predictor). For a
#' numeric response each panel draws the response model of [predict.sdr()]
#' along its direction (the other sufficient predictors at their medians),
#' with the band of its 95% prediction intervals (where it has out-of-fold
#' residuals, 39 or more).
#'
#' @param x A fit of [sdr()].
#' @param which Which panels: 1 the criterion or eigenvalues, 2 and 3 the
#'   response against the first and second sufficient predictor.
#' @param ... Passed on to the scatter plots.
#'
#' @return `x`, invisibly.
#'
#' @examples
#' fit <- sdr(mpg ~ wt + hp + qsec, data = mtcars, dimension = 2)
#' plot(fit)
#' @export
plot.sdr <- function(x, which = NULL, ...) {
  p <- ncol(x$directions)
  classes <- !is.null(x$levels)
  available <- if (classes) 1:2 else c(1:2, if (p >= 2L) 3L)
  if (is.null(which)) which <- c(1L, 2L, if (!classes && x$dimension >= 2L) 3L)
  else if (!is.numeric(which) || length(which) == 0L || !all(which %in% available))
    stop(sprintf("which must hold panel numbers among %s for this fit, not %s",
                 paste(available, collapse = ", "),
                 if (is.numeric(which) && length(which) > 0L) paste(format(which), collapse = ", ")
                 else describe(which)),
         call. = FALSE)
  which <- intersect(which, available)
  # One panel draws into the device's current layout; several side by side.
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  sp <- predict(x, k = min(p, 2L))
  sp <- sp[stats::complete.cases(sp), , drop = FALSE]
  if (1L %in% which) {
    if (is.null(x$criterion)) {
      graphics::barplot(x$eigenvalues, names.arg = seq_len(p), xlab = "eigenvector",
                        ylab = "eigenvalue", main = "Eigenvalues of M",
                        col = ifelse(seq_len(p) <= x$dimension, "firebrick", "grey70"))
    } else {
      cr <- x$criterion
      graphics::plot(cr$k, cr$criterion, type = "b", pch = 16, xlab = "k",
                     ylab = "ladle criterion", main = "Number of directions", xaxt = "n")
      graphics::axis(1L, at = cr$k)
      graphics::points(x$dimension, cr$criterion[cr$k == x$dimension], col = "firebrick",
                       pch = 1, cex = 2)
    }
  }
  colour <- grDevices::adjustcolor("steelblue4", alpha.f = 0.5)
  if (classes) {
    if (2L %in% which) {
      y <- factor(x$y, levels = x$levels)
      if (p >= 2L) {
        palette <- grDevices::hcl.colors(length(x$levels), "Dark 3")
        graphics::plot(sp[, 1], sp[, 2], col = palette[as.integer(y)], pch = 16,
                       xlab = "first sufficient predictor", ylab = "second sufficient predictor",
                       main = "Classes", ...)
        graphics::legend(emptiest_corner(sp[, 1], sp[, 2]), legend = x$levels, col = palette,
                         pch = 16, bty = "n")
      } else {
        graphics::boxplot(sp[, 1] ~ y, xlab = "class", ylab = "first sufficient predictor",
                          main = "Classes")
      }
    }
  } else {
    for (j in intersect(which, 2:3)) {
      graphics::plot(sp[, j - 1L], x$y, pch = 16, col = colour,
                     xlab = paste(c("first", "second")[j - 1L], "sufficient predictor"),
                     ylab = response_name(x), main = sprintf("%s against direction %d",
                                                             response_name(x), j - 1L), ...)
      draw_link(x, j - 1L)
    }
  }
  invisible(x)
}

# The name of the response in the fit's formula ("y" for the x/y
# interface, "response" without a formula).
response_name <- function(object) {
  f <- object$formula
  if (!inherits(f, "formula") || length(f) != 3L) return("response")
  paste(deparse(f[[2L]], width.cutoff = 500L), collapse = " ")
}

# The fitted link along direction j of a numeric response (the other
# sufficient predictors at their medians), with the band of the 95%
# prediction intervals where the response model has them.  The plot's
# axis is the sufficient predictor on the original scale, which is the
# whitened one times a constant.
draw_link <- function(x, j) {
  sm <- x$response
  if (is.null(sm) || sm$kind == "mean" || j > sm$k) return(invisible())
  U <- whitened_scores(x, x$x, sm$k)
  s <- drop(sweep(x$x, 2L, x$means) %*% x$directions[, j])
  ratio <- sum(U[, j] * s) / sum(s^2)
  grid <- seq(min(s), max(s), length.out = 200L)
  P <- matrix(apply(U, 2L, stats::median), length(grid), sm$k, byrow = TRUE)
  P[, j] <- grid * ratio
  # The whitened predictors of these points: their sufficient predictors,
  # nothing in the other directions.
  value <- smoother_predict(sm, P, P %*% t(x$directions_z[, seq_len(sm$k), drop = FALSE]))[, 1L]
  residuals <- sm$model$residuals
  if (length(residuals) >= 39L) {
    width <- sort(abs(residuals))[ceiling((length(residuals) + 1) * 0.95)]
    graphics::polygon(c(grid, rev(grid)), c(value - width, rev(value + width)), border = NA,
                      col = grDevices::adjustcolor("firebrick", alpha.f = 0.15))
  }
  graphics::lines(grid, value, col = "firebrick", lwd = 2)
}

# The corner of a scatter plot with the fewest points within a quarter of
# the range of each axis, for its legend.
emptiest_corner <- function(u, v) {
  near <- function(w, high)
    if (high) w > max(w) - diff(range(w)) / 4 else w < min(w) + diff(range(w)) / 4
  corners <- c(topright = sum(near(u, TRUE) & near(v, TRUE)),
               topleft = sum(near(u, FALSE) & near(v, TRUE)),
               bottomright = sum(near(u, TRUE) & near(v, FALSE)),
               bottomleft = sum(near(u, FALSE) & near(v, FALSE)))
  names(corners)[which.min(corners)]
}
