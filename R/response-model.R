# The model of a numeric response on the first k sufficient predictors,
# chosen once when the directions are fitted and kept in the fit: the
# least squares fit on all the predictors (lm's), an additive model of
# penalised splines in the sufficient predictors, the local-linear kernel
# smoother on them, or one of the last two shrunk towards the first.  Each
# choice is scored by its out-of-fold squared error: lm's fit is hard to
# beat on a few dozen rows of a nearly linear response (and the directions
# estimated from so few rows miss part of its slope), the additive fit
# where a few sufficient predictors carry smooth curves, the local-linear
# fit where they interact.

smoothers <- c("auto", "linear", "additive", "kernel", "gam")

check_smoother <- function(smoother) {
  if (!is.character(smoother) || length(smoother) != 1L || !smoother %in% smoothers)
    stop(sprintf("smoother must be one of %s, not %s",
                 paste(sprintf("\"%s\"", smoothers), collapse = ", "),
                 if (is.character(smoother) && length(smoother) == 1L) dQuote(smoother, FALSE)
                 else describe(smoother)),
         call. = FALSE)
  if (smoother == "gam" && !requireNamespace("mgcv", quietly = TRUE))
    stop("smoother = \"gam\" needs the package mgcv", call. = FALSE)
  smoother
}

# Shrinkage weights w of the blend w * linear + (1 - w) * smooth.
blend_weights <- seq(0, 1, by = 0.1)

# Past choice_rows rows the candidates are scored on a fixed subset of that
# many rows, evenly spread over the row order, and past smoother_rows the
# local-linear smoother smooths such a subset: its predictions then cost
# O(rows * smoother_rows), not O(rows * n).  The linear and additive fits
# use every row (O(n) each).
choice_rows <- 1500L
smoother_rows <- 2000L

# The least squares fit of y on the columns of U: coefficients, the
# intercept first.
least_squares <- function(U, y) {
  b <- qr.coef(qr(cbind(1, U)), y)
  b[is.na(b)] <- 0
  b
}

# The linear candidate: the least squares fit on the whitened predictors Z
# (the same predictions as lm's on the model matrix).
linear_part <- function(U, Z, y) list(coef = least_squares(Z, y))
linear_value <- function(part, P, Z) drop(cbind(1, Z) %*% part$coef)

# Beyond the box of the training rows' ranges in the sufficient
# predictors, a smooth goes on from its value at the nearest point of the
# box along the least squares slopes of y on them (`slope`): the slopes of
# a smooth at its edge rest on a few rows and can turn anywhere.
beyond_box <- function(part, P, value_at) {
  box <- P
  for (j in seq_len(ncol(P))) box[, j] <- pmin(pmax(P[, j], part$lo[j]), part$hi[j])
  outside <- P - box
  value_at(box) + if (any(outside != 0)) drop(outside %*% part$slope) else 0
}
box_of <- function(U, y) list(lo = apply(U, 2L, min), hi = apply(U, 2L, max),
                              slope = least_squares(U, y)[-1L])

# Cubic B-splines on `segments` equal intervals of [lo, hi] at the values
# of u clamped into the interval (or their first derivatives there).
spline_columns <- function(u, lo, hi, segments, derivs = 0L) {
  step <- (hi - lo) / segments
  knots <- lo + step * seq(-3, segments + 3)
  splines::splineDesign(knots, pmin(pmax(u, lo), hi), ord = 4L, derivs = derivs,
                        outer.ok = TRUE)
}

# The additive model y = a + z'b + sum_j f_j(u_j) in penalised splines
# (Eilers and Marx): lm's linear fit on the whitened predictors z, and a
# cubic B-spline curve per sufficient predictor u_j with a second-
# difference penalty lambda_j, whose null space is the line, so a large
# lambda_j leaves lm's fit.  The spline columns are taken orthogonal to
# (1, z) on the training rows (their least squares residuals on them), so
# that b is lm's slopes, the curves add only what lm's fit lacks, and the
# fit's system splits into lm's and the penalised one of the curves; a
# ridge of 1e-8 in that one stands for the lines the residuals no longer
# hold.  The lambdas minimise generalised cross-validation,
# n RSS / (n - 1.4 edf)^2 (the factor 1.4 against GCV's undersmoothing on
# small samples), one coordinate at a time over a grid; every score
# comes from the cross-products of the basis, formed once in O(n).  Beyond
# the range of u_j its curve stays at its value at the end, and the fit
# goes on along the linear part.
additive_part <- function(U, Z, y, segments = 20L, gamma = 1.4) {
  n <- nrow(U)
  k <- ncol(U)
  segments <- max(4L, min(segments, floor(n / (2 * k)) - 3L))
  lo <- apply(U, 2L, min)
  hi <- apply(U, 2L, max)
  hi[hi <= lo] <- lo[hi <= lo] + 1
  q <- segments + 3L
  # The B-splines sum to 1: dropping the first column leaves the intercept
  # out of their span, and the penalty (blind to a constant) unchanged.
  curves <- do.call(cbind, lapply(seq_len(k), function(j)
    spline_columns(U[, j], lo[j], hi[j], segments)[, -1L, drop = FALSE]))
  linear <- qr(cbind(1, Z))
  on_linear <- qr.coef(linear, curves)
  on_linear[is.na(on_linear)] <- 0
  X <- qr.resid(linear, curves)
  b_linear <- qr.coef(linear, y)
  b_linear[is.na(b_linear)] <- 0
  r <- qr.resid(linear, y)
  XtX <- crossprod(X)
  Xty <- drop(crossprod(X, r))
  rtr <- sum(r^2)
  D <- diff(diag(q), differences = 2L)[, -1L, drop = FALSE]
  DtD <- crossprod(D)
  # lambda relative to the scale of the basis's cross-products, so that the
  # grid means the same at any n.
  scale <- max(sum(diag(XtX)) / ncol(X), .Machine$double.xmin) / mean(diag(DtD))
  index <- function(j) (j - 1L) * (q - 1L) + seq_len(q - 1L)
  score <- function(log_lambda) {
    P <- matrix(0, ncol(X), ncol(X))
    for (j in seq_len(k))
      P[index(j), index(j)] <- scale * (10^log_lambda[j] * DtD + diag(1e-8, q - 1L))
    R <- tryCatch(chol(XtX + P), error = function(e) NULL)
    if (is.null(R)) return(list(gcv = Inf, coef = numeric(ncol(X)), edf = linear$rank))
    b <- backsolve(R, forwardsolve(t(R), Xty))
    edf <- linear$rank + sum(chol2inv(R) * XtX)
    rss <- max(rtr - 2 * sum(b * Xty) + sum(b * (XtX %*% b)), 0)
    list(gcv = n * rss / max(n - gamma * edf, 1)^2, coef = b, edf = edf)
  }
  # Each coordinate over log10(lambda) in -4, -3, ..., 6, then half a step
  # either side of its best; again while a sweep moves some coordinate
  # (one sweep is the whole search when there is one).
  log_lambda <- rep(0, k)
  best <- score(log_lambda)
  try_at <- function(j, values) {
    for (g in values) {
      trial <- log_lambda
      trial[j] <- g
      s <- score(trial)
      if (s$gcv < best$gcv * (1 - 1e-10)) {
        best <<- s
        log_lambda <<- trial
      }
    }
  }
  for (sweep in 1:3) {
    before <- log_lambda
    for (j in seq_len(k)) {
      try_at(j, setdiff(-4:6, log_lambda[j]))
      try_at(j, log_lambda[j] + c(-0.5, 0.5))
    }
    if (k == 1L || identical(before, log_lambda)) break
  }
  # The fit as (1, z) times its coefficients plus the raw spline columns
  # times theirs.
  list(linear = b_linear - drop(on_linear %*% best$coef), coef = best$coef, lo = lo, hi = hi,
       segments = segments, lambda = scale * 10^log_lambda, edf = best$edf)
}

additive_value <- function(part, P, Z) {
  value <- drop(cbind(1, Z) %*% part$linear)
  q <- part$segments + 2L
  for (j in seq_len(ncol(P)))
    value <- value + drop(spline_columns(P[, j], part$lo[j], part$hi[j],
                                         part$segments)[, -1L, drop = FALSE] %*%
                            part$coef[(j - 1L) * q + seq_len(q)])
  value
}

# The local-linear kernel smoother with its bandwidth and ridge chosen by
# leave-one-out (choose_bandwidth()), on at most smoother_rows rows.
local_linear_part <- function(U, Z, y) {
  rows <- evenly_spaced(nrow(U), smoother_rows)
  bw <- choose_bandwidth(U[rows, , drop = FALSE], matrix(y[rows]), linear = TRUE)
  c(list(U = U[rows, , drop = FALSE], Y = matrix(y[rows]), h = bw$h, ridge = bw$ridge,
         bandwidths = bw$table), box_of(U, y))
}
local_linear_value <- function(part, P, Z) beyond_box(part, P, function(box)
  drop(smooth_values(box, part$U, part$Y, part$h, linear = TRUE, ridge = part$ridge)))

candidate_fits <- list(linear = linear_part, additive = additive_part,
                       `local linear` = local_linear_part)
candidate_values <- list(linear = linear_value, additive = additive_value,
                         `local linear` = local_linear_value)

# The out-of-fold predictions of each candidate on the rows `rows` of U
# and Z, by the folds `fold`: a matrix with one row per row of `rows` and
# one column per candidate.  With `refit`, a function of the training and
# test rows of a fold that returns their sufficient and whitened
# predictors from directions fitted on the training rows alone, each fold
# is scored on its own directions.
out_of_fold <- function(U, Z, y, rows, fold, refit = NULL) {
  out <- matrix(NA_real_, length(rows), length(candidate_fits),
                dimnames = list(NULL, names(candidate_fits)))
  for (g in unique(fold)) {
    test <- fold == g
    view <- if (!is.null(refit)) refit(rows[!test], rows[test])
    if (is.null(view))
      view <- list(U_train = U[rows[!test], , drop = FALSE], Z_train = Z[rows[!test], , drop = FALSE],
                   U_test = U[rows[test], , drop = FALSE], Z_test = Z[rows[test], , drop = FALSE])
    # A refit may give more directions than this model takes: the first
    # ones are its.
    first <- seq_len(ncol(U))
    for (name in names(candidate_fits)) {
      part <- candidate_fits[[name]](view$U_train[, first, drop = FALSE], view$Z_train,
                                     y[rows[!test]])
      out[test, name] <- candidate_values[[name]](part, view$U_test[, first, drop = FALSE],
                                                  view$Z_test)
    }
  }
  out
}

# The response model of y on U (n x k, k >= 1, the whitened sufficient
# predictors) and Z (the whitened predictors): with choice "auto" every
# candidate and blend scored by 5-fold cross-validation (on choice_rows
# rows past that many) and the one chosen refitted on all the rows; or the
# one candidate named.  Up to choice_rows rows each fold is scored on
# directions fitted without it (by `refit`, where given): on small samples
# the directions of all the rows have seen the response they would
# predict, and smooths on them look better out of fold than they are;
# past it that optimism is of the order of p / n.
# The fits are of y over its spread, so that a response in units of 1e160
# neither overflows when squared nor underflows; the predictions are
# scaled back.  The folds come from `seed` without touching the session's
# random numbers.
response_model <- function(U, Z, y, seed = 1L, folds = 5L, choice = "auto", rule = "one_se",
                           refit = NULL) {
  n <- nrow(U)
  spread <- max(abs(y - stats::median(y)))
  if (!(spread > 0) || !is.finite(spread)) spread <- 1
  y <- y / spread
  out <- list(k = ncol(U), scale = spread, n = n)
  if (choice != "auto") {
    weight <- if (choice == "linear") 1 else 0
    return(c(out, list(weight = weight, smooth = if (weight < 1) choice,
                       parts = stats::setNames(list(candidate_fits[[choice]](U, Z, y)), choice))))
  }
  rows <- evenly_spaced(n, choice_rows)
  fold <- with_seed(seed, sample(rep_len(seq_len(folds), length(rows))))
  values <- out_of_fold(U, Z, y, rows, fold, if (n <= choice_rows) refit)
  table <- expand.grid(weight = blend_weights, smooth = c("additive", "local linear"),
                       stringsAsFactors = FALSE, KEEP.OUT.ATTRS = FALSE)
  blend <- function(i) table$weight[i] * values[, "linear"] +
    (1 - table$weight[i]) * values[, table$smooth[i]]
  losses <- vapply(seq_len(nrow(table)), function(i) (blend(i) - y[rows])^2,
                   numeric(length(rows)))
  errors <- colMeans(losses)
  best <- which.min(errors)
  if (rule == "one_se") {
    # The blend nearest the linear fit whose error is within one standard
    # error of the least (that of its paired difference from the least
    # over the rows): differences smaller than their noise do not take the
    # fit away from the line.
    se <- apply(losses - losses[, best], 2L, stats::sd) / sqrt(length(rows))
    near <- which(errors - errors[best] <= se)
    near <- near[table$weight[near] == max(table$weight[near])]
    best <- near[which.min(errors[near])]
  }
  table$rmse <- sqrt(errors) * spread
  weight <- table$weight[best]
  smooth <- if (weight < 1) table$smooth[best]
  parts <- list(linear = linear_part(U, Z, y))
  if (!is.null(smooth)) parts[[smooth]] <- candidate_fits[[smooth]](U, Z, y)
  c(out, list(weight = weight, smooth = smooth, parts = parts, scores = table,
              residuals = (blend(best) - y[rows]) * spread, scaled_losses = losses[, best],
              rows = length(rows)))
}

# The response model's predictions at the sufficient predictors P of rows
# whose whitened predictors are Z.  Far from the training rows every
# candidate goes on along a line (lm's own; a smooth from the edge of the
# box along the least squares slopes on the sufficient predictors), and so
# does the blend.
response_model_predict <- function(model, P, Z) {
  value <- if (model$weight > 0) model$weight * linear_value(model$parts$linear, P, Z) else 0
  if (model$weight < 1)
    value <- value + (1 - model$weight) *
      candidate_values[[model$smooth]](model$parts[[model$smooth]], P, Z)
  value * model$scale
}

# The response model in words, for print().
response_model_line <- function(model) {
  if (is.null(model$smooth)) return("linear: least squares on all the predictors")
  smooth <- c(additive = "additive penalised splines",
              `local linear` = "local-linear kernel smoother")[[model$smooth]]
  if (model$weight == 0) return(smooth)
  sprintf("%s, shrunk %d%% towards the least squares fit on all the predictors", smooth,
          round(100 * model$weight))
}

# Whether the model on one more direction predicts better than the one on
# the fit's dimension by more than two standard errors of their paired
# difference out of fold (the same folds and rows): the dimension of the
# fit answers whether a direction is there, prediction whether it pays.
# Each model is already the best of 22 blends on these folds, so the bar is
# set higher than the one-SE rule within a model (with one SE the
# benchmark's small samples, stackloss and UScrime, took the extra
# direction to their loss).
one_more_pays <- function(model, more) {
  gap <- more$scaled_losses - model$scaled_losses
  mean(gap) + 2 * stats::sd(gap) / sqrt(length(gap)) < 0
}
