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
#' dimension, the eigenvalues and the directions of that dimension on the
#' original scale. `summary()` adds the dimension criterion over k (the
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
  cat("Eigenvalues of M:", vapply(signif(x$eigenvalues, digits), format, ""), "\n")
  if (x$dimension > 0L) {
    cat("Directions on the original scale:\n")
    print(round(coef(x), digits))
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
                   table = if (k > 0L) direction_table(object, k))),
            class = "summary.sdr")
}

#' @rdname sdr-methods
#' @export
print.summary.sdr <- function(x, digits = 3, ...) {
  print_report_header(x)
  described <- x$description
  if (!is.null(x$criterion)) {
    cat(sprintf(paste0("\nPermutation test of no direction: largest eigenvalue%s %s, p-value %s ",
                       "over %d permutations of y\n(the dimension is 0 when p > %s, otherwise ",
                       "%s)\n"),
                described$statistic_of, format(signif(x$permutation$statistic, digits)),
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
#' predictors, through a smoother of the training response on them: on the
#' whitened scale \eqn{u = \hat\eta^T z}{u = eta' z}, where they are
#' uncorrelated with unit variance, a Gaussian kernel of one bandwidth,
#' chosen among 1/4 to 2.8 times the normal-reference bandwidth
#' \eqn{(4 / (k + 2))^{1/(k+4)} n^{-1/(k+4)}}{(4 / (k + 2))^(1 / (k + 4)) n^(-1 / (k + 4))}
#' by leave-one-out (on a fixed subset of 1500 rows past that many). A
#' numeric response is smoothed by local linear fits (their slopes slightly
#' shrunk, so that they stay defined where a point has few neighbours): a
#' response linear in the sufficient predictors is then predicted without
#' the bias of a local mean at the edges of the data. A factor response is
#' smoothed as its class indicators by local means, which are the class
#' probabilities: `type = "prob"` gives them, `type = "class"` the most
#' probable class, and `type = "response"` the class too (the value of the
#' response, as a factor). With `smoother = "gam"` the smoother is
#' [mgcv::gam()] with one joint smooth `s(dir1, ..., dirk)` fitted by REML
#' (a numeric or two-class response; mgcv must be installed).
#' [cv_dimension()] compares the numbers of directions by the
#' cross-validated error of these predictions. Each call fits the smoother
#' again: the choice of the bandwidth costs 16 smooths of (at most) 1500
#' rows over the n training rows, and the predictions one kernel value per
#' pair of a new and a training row.
#'
#' @param object A fit of [sdr()].
#' @param newdata A data frame with the predictors of the fit (for a fit
#'   from a matrix, also a matrix with its columns), or missing for the
#'   training rows (with `na.exclude`, the dropped rows come back as `NA`).
#' @param k The number of sufficient predictors: a whole number from 0 to p,
#'   by default the dimension of the fit. With k = 0 the response is
#'   predicted by its mean (or the class frequencies).
#' @param type `"sufficient"`, `"response"`, `"prob"` or `"class"` (the
#'   last two for a factor response).
#' @param smoother For the predictions of the response, `"kernel"` (the
#'   default) or `"gam"`.
#' @param ... Ignored.
#'
#' @return For `type = "sufficient"`, a matrix with one row per row of
#'   `newdata` (rows with a missing predictor give `NA`) and `k` columns
#'   `dir1`, ..., `dirk`. For `"response"` a numeric vector (a factor for a
#'   factor response), for `"class"` a factor, for `"prob"` a matrix with a
#'   column per class, each row summing to 1.
#'
#' @examples
#' fit <- sdr(mpg ~ wt + hp + qsec, data = mtcars, dimension = 1)
#' head(predict(fit))
#' new <- data.frame(wt = 3, hp = 150, qsec = 18)
#' predict(fit, newdata = new)
#' predict(fit, newdata = new, type = "response")
#' iris_fit <- sdr(Species ~ ., data = iris, dimension = 2)
#' predict(iris_fit, iris[c(1, 51, 101), ], type = "prob")
#' @export
predict.sdr <- function(object, newdata, k = object$dimension,
                        type = c("sufficient", "response", "prob", "class"),
                        smoother = NULL, ...) {
  type <- match.arg(type)
  k <- check_k(k, ncol(object$directions))
  X <- if (!missing(newdata) && !is.null(newdata)) new_design(object, newdata)
  if (type != "sufficient") {
    out <- response_predictions(object, X, k, type, smoother)
    return(if (is.null(X)) stats::napredict(object$na.action, out) else out)
  }
  beta <- coef(object, k)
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
#' colour (or the first by class when there is one predictor).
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
                     ylab = "response", main = sprintf("Response against direction %d", j - 1L), ...)
    }
  }
  invisible(x)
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
