# Methods for fits of sdr(): print, summary, coef, predict and plot.

check_k <- function(k, p) {
  if (!is.numeric(k) || is.object(k) || length(k) != 1L || !is.finite(k) || k != round(k) ||
      k < 0 || k > p)
    stop(sprintf("k must be a whole number from 0 to %d, not %s", p, shown(k)), call. = FALSE)
  as.integer(k)
}

dimension_source <- function(object) {
  if (is.null(object$criterion)) return("given")
  p_value <- object$permutation$p_value
  sprintf("permutation test of no direction p = %s%s; B = %d", format(signif(p_value, 2)),
          if (p_value > object$control$level) "" else ", then the ladle", object$B)
}

# Which fit gave the directions.  Fits made before the refined fit existed
# have no method: they are kernel fits.
method_line <- function(object) {
  if (!identical(object$method, "refined"))
    return("Method: kernel (the eigenvectors of M)")
  chosen <- object$refinement[object$refinement$chosen, ]
  sprintf(paste0("Method: refined (local-linear smoothing on the sufficient predictors; best ",
                 "of %d candidates by leave-one-out error: start %s, %s)"),
          nrow(object$refinement), chosen$start,
          c(mave = "minimum average variance", opg = "outer products of gradients",
            opg_mave = "outer products of gradients, then minimum average variance")[[chosen$stage]])
}

precision_line <- function(object) {
  y_part <- if (object$target == "mean") "(the response centred and scaled weighs the kernel)"
            else if (!is.null(object$levels)) "y-kernel 1 within a class, 0 across"
            else sprintf("theta_y = %s on the normal scores of y", format(signif(object$theta_y, 4)))
  sprintf("theta = %s on the whitened predictors, %s%s", format(signif(object$theta, 4)), y_part,
          if (is.null(object$tuning)) "" else " (tuned)")
}

rows_line <- function(object) {
  sprintf("n = %s rows used%s", format_count(object$n),
          if (object$n_dropped > 0)
            sprintf(", %s dropped for missing values", format_count(object$n_dropped)) else "")
}

#' Print, summarise and extract the directions of an sdr fit
#'
#' `print()` shows the call, the rows used and dropped, the precisions, the
#' dimension, the eigenvalues and the directions of that dimension on the
#' original scale. `summary()` adds the directions on the whitened scale, the
#' dimension criterion over k (the ladle and the permutation tests) and the
#' tuning grid. `coef()` gives the first `k`
#' directions on the original scale.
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
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nSufficient dimension reduction (%s subspace): %s\n",
              x$target, rows_line(x)))
  cat(precision_line(x), "\n", sep = "")
  cat(method_line(x), "\n", sep = "")
  cat(sprintf("Dimension: %d (%s)\n", x$dimension, dimension_source(x)))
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
  structure(list(call = object$call, target = object$target, rows = rows_line(object),
                 precisions = precision_line(object), method = method_line(object),
                 refinement = object$refinement, dimension = object$dimension,
                 source = dimension_source(object), k = k,
                 directions = object$directions[, seq_len(k), drop = FALSE],
                 directions_z = object$directions_z[, seq_len(k), drop = FALSE],
                 eigenvalues = object$eigenvalues, criterion = object$criterion,
                 permutation = object$permutation, B = object$B, level = object$control$level,
                 tuning = object$tuning),
            class = "summary.sdr")
}

#' @rdname sdr-methods
#' @export
print.summary.sdr <- function(x, digits = 3, ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\nSufficient dimension reduction (%s subspace): %s\n", x$target, x$rows))
  cat(x$precisions, "\n", sep = "")
  cat(x$method, "\n", sep = "")
  cat(sprintf("Dimension: %d (%s)\n", x$dimension, x$source))
  if (!is.null(x$criterion)) {
    cat(sprintf(paste0("\nPermutation test of no direction: largest eigenvalue %s, p-value %s ",
                       "over %d permutations of y\n(the dimension is 0 when p > %s, otherwise ",
                       "the k >= 1 where the ladle criterion is smallest)\n"),
                format(signif(x$permutation$statistic, digits)),
                format(signif(x$permutation$p_value, digits)), x$B, format(x$level)))
    cat("\nLadle criterion:\n")
    print(x$criterion, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$tuning)) {
    cat(sprintf(paste0("\nTuning: leave-one-out error of %s from k = %d ",
                       "sufficient predictors\n"),
                if (x$target == "mean") "the response" else "its distribution (Brier score)",
                x$tuning$k[1]))
    print(x$tuning[c("theta", "theta_y", "score", "chosen")], digits = digits, row.names = FALSE)
  }
  if (!is.null(x$refinement)) {
    cat("\nRefinement: the candidates (start and stage) by k, with their leave-one-out error\n")
    print(x$refinement, digits = digits, row.names = FALSE)
  }
  cat(if (is.null(x$refinement)) "\nEigenvalues of M:\n"
      else "\nEigenvalues of M (the refined matrix, on the k directions and on the rest):\n")
  print(signif(x$eigenvalues, digits))
  if (x$k > 0L) {
    cat("\nDirections on the original scale (unit length):\n")
    print(round(x$directions, digits))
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

#' Sufficient predictors of an sdr fit
#'
#' The sufficient predictors \eqn{(x - \bar x)^T \hat\beta}{(x - xbar)' beta_hat}
#' with \eqn{\hat\beta}{beta_hat} = `coef(object, k)` and
#' \eqn{\bar x}{xbar} the means of the training predictors, for new rows
#' coded through the fit's terms and factor levels, or for the training rows.
#'
#' @param object A fit of [sdr()].
#' @param newdata A data frame with the predictors of the fit (for a fit
#'   from a matrix, also a matrix with its columns), or missing for the
#'   training rows (with `na.exclude`, the dropped rows come back as `NA`).
#' @param k The number of sufficient predictors: a whole number from 0 to p,
#'   by default the dimension of the fit.
#' @param ... Ignored.
#'
#' @return A matrix with one row per row of `newdata` (rows with a missing
#'   predictor give `NA`) and `k` columns `dir1`, ..., `dirk`.
#'
#' @examples
#' fit <- sdr(mpg ~ wt + hp + qsec, data = mtcars, dimension = 1)
#' head(predict(fit))
#' predict(fit, newdata = data.frame(wt = 3, hp = 150, qsec = 18))
#' @export
predict.sdr <- function(object, newdata, k = object$dimension, ...) {
  beta <- coef(object, k)
  if (missing(newdata) || is.null(newdata)) {
    out <- sweep(object$x, 2L, object$means) %*% beta
    return(stats::napredict(object$na.action, out))
  }
  if (is.matrix(newdata)) {
    newdata <- as.data.frame(newdata, optional = TRUE)
    if (!is.null(object$predictor_names) && ncol(newdata) == length(object$predictor_names) &&
        (is.null(names(newdata)) || all(!nzchar(names(newdata)))))
      names(newdata) <- object$predictor_names
  }
  if (!is.data.frame(newdata) && !is.list(newdata))
    stop(sprintf("newdata must be a data frame, not %s", describe(newdata)), call. = FALSE)
  mf <- stats::model.frame(object$terms, newdata, na.action = stats::na.pass,
                           xlev = object$xlevels)
  X <- stats::model.matrix(object$terms, mf, contrasts.arg = object$contrasts)
  X <- X[, colnames(object$x), drop = FALSE]
  out <- sweep(X, 2L, object$means) %*% beta
  attr(out, "assign") <- NULL
  attr(out, "contrasts") <- NULL
  out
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
  if (is.null(which)) which <- c(1L, 2L, if (!classes && x$dimension >= 2L) 3L)
  which <- intersect(which, if (classes) 1:2 else c(1:2, if (p >= 2L) 3L))
  old <- graphics::par(mfrow = c(1L, length(which)))
  on.exit(graphics::par(old))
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
        graphics::legend("topright", legend = x$levels, col = palette, pch = 16, bty = "n")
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
