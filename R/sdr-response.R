# Predictions of the response from the first k sufficient predictors: the
# smoother a fit keeps (the response model of a numeric response, local
# means for the class probabilities of a factor, or a smooth of mgcv),
# fitted anew for another k or smoother; its predictions and intervals.

# The first k sufficient predictors on the whitened scale, u = eta' z with
# z = W'(x - mu), W the fit's whitening: uncorrelated with unit variance on the training
# rows, so that one bandwidth suits every coordinate.  (The columns of
# predict(type = "sufficient") are the same up to a scale per column.)
whitened_predictors <- function(object, X) sweep(X, 2L, object$means) %*% object$whitening

whitened_scores <- function(object, X, k) {
  out <- sweep(X, 2L, object$means) %*% object$whitening %*%
    object$directions_z[, seq_len(k), drop = FALSE]
  dimnames(out) <- list(rownames(X), sprintf("dir%d", seq_len(k)))
  out
}

# What the smoother predicts: the response itself, or one indicator column
# per class of a factor (whose smooth is the vector of class probabilities).
response_targets <- function(object) {
  if (is.null(object$levels)) return(matrix(as.double(object$y), dimnames = list(NULL, "y")))
  y <- factor(object$y, levels = object$levels)
  outer(as.integer(y), seq_along(object$levels), `==`) * 1
}

# The smoother of the response on the first k sufficient predictors of the
# training rows (k = 0: the mean, or the class frequencies).  It keeps what
# its predictions need and no copy of the n rows: the fits of the response
# model, or the (at most smoother_rows) rows a kernel smoother smooths.
# A factor response is smoothed by local means of its class indicators
# whatever `smoother` ("gam" aside, for two classes).  With one_more (the
# model a fit keeps) the automatic choice also scores the first k + 1
# sufficient predictors, and takes them where they predict better by more
# than two standard errors.
response_smoother <- function(object, k, smoother = "auto", one_more = FALSE) {
  smoother <- check_smoother(smoother)
  Y <- response_targets(object)
  classes <- !is.null(object$levels)
  out <- list(k = k, levels = object$levels, smoother = smoother)
  if (k == 0L) return(c(out, list(kind = "mean", mean = colMeans(Y))))
  U <- whitened_scores(object, object$x, k)
  if (smoother == "gam") {
    if (classes && length(object$levels) > 2L)
      stop("smoother = \"gam\" takes a numeric or a two-class response; use \"kernel\"",
           call. = FALSE)
    data <- data.frame(U, .y = if (classes) Y[, 2L] else Y[, 1L])
    # mgcv's default basis size for a k-variate thin plate spline, 10 * 3^(k -
    # 1), at most half the rows (and above the k + 1 of its null space).
    basis <- max(min(10 * 3^(k - 1), floor((nrow(U) - 1) / 2)), k + 2)
    term <- sprintf("s(%s, k = %d)", paste(colnames(U), collapse = ", "), basis)
    gam <- mgcv::gam(stats::as.formula(paste(".y ~", term)), data = data, method = "REML",
                     family = if (classes) stats::binomial() else stats::gaussian())
    return(c(out, list(kind = "gam", gam = gam)))
  }
  if (classes) {
    rows <- evenly_spaced(nrow(U), smoother_rows)
    bw <- choose_bandwidth(U[rows, , drop = FALSE], Y[rows, , drop = FALSE], linear = FALSE)
    return(c(out, list(kind = "local constant", U = U[rows, , drop = FALSE],
                       Y = Y[rows, , drop = FALSE], h = bw$h, bandwidths = bw$table,
                       lo = apply(U, 2L, min), hi = apply(U, 2L, max))))
  }
  Z <- whitened_predictors(object, object$x)
  seed <- if (is.null(object$seed)) 1L else object$seed
  choice <- if (smoother == "kernel") "local linear" else smoother
  more <- choice == "auto" && one_more && k < ncol(object$directions)
  refit <- fold_directions(object, k + more)
  model <- response_model(U, Z, Y[, 1L], seed = seed, refit = refit, choice = choice)
  if (more) {
    # The same folds score the model on one more direction.
    wider <- response_model(whitened_scores(object, object$x, k + 1L), Z, Y[, 1L], seed = seed,
                            refit = refit)
    if (one_more_pays(model, wider)) return(c(out[names(out) != "k"],
                                              list(k = k + 1L, kind = "model", model = wider,
                                                   dimension = k)))
  }
  c(out, list(kind = "model", model = model, dimension = k))
}

# For the cross-validation of a fit's response model: a function of a
# fold's training and test rows that refits the fit's directions on the
# training rows by its method (the fit's problem set up on them, at its
# precisions, its dimension given; fold_fit_directions()) and gives both
# sets of rows their sufficient and whitened predictors, or NULL where that
# fails (a predictor constant on the training rows, say).  An object of no
# class is scored on its own directions.  The refit of a fold is kept for
# the next call with the same rows (the model on one more direction is
# scored on the same folds).
fold_directions <- function(object, k) {
  if (!inherits(object, "sdr")) return(NULL)
  kept <- new.env(parent = emptyenv())
  function(train, test) {
    key <- paste(test, collapse = " ")
    if (!is.null(kept[[key]])) return(kept[[key]]$view)
    view <- tryCatch({
      control <- object$control
      control$refine_bootstrap <- FALSE
      problem <- sdr_problem(object$x[train, , drop = FALSE], object$y[train], object$target,
                             "kernel", object$rule, object$theta,
                             if (object$target == "central") object$theta_y, FALSE, k, "auto",
                             control)
      fitted <- kernel_fit(problem$kernel, control$landmarks, problem$Z, problem$response$y,
                           problem$landmark_order, landmark_dimension(k, problem$p))
      eta <- fold_fit_directions(object, problem, fitted, k)
      whitened <- function(X) sweep(X, 2L, problem$means) %*% problem$whitening
      Z_test <- whitened(object$x[test, , drop = FALSE])
      list(U_train = problem$Z %*% eta, Z_train = problem$Z, U_test = Z_test %*% eta,
           Z_test = Z_test)
    }, error = function(e) NULL)
    kept[[key]] <- list(view = view)
    view
  }
}

# Predictions of a smoother at the sufficient predictors P (rows with a
# missing value give NA): a column of values, or one column of
# probabilities per class.
smoother_predict <- function(sm, P, Z) {
  m <- if (is.null(sm$levels)) 1L else length(sm$levels)
  out <- matrix(NA_real_, nrow(P), m)
  ok <- stats::complete.cases(P)
  if (sm$kind == "mean") {
    out[ok, ] <- rep(sm$mean, each = sum(ok))
  } else if (sm$kind == "gam") {
    value <- stats::predict(sm$gam, newdata = as.data.frame(P[ok, , drop = FALSE]),
                            type = "response")
    out[ok, ] <- if (ncol(out) == 2L) cbind(1 - value, value) else value
  } else if (any(ok) && sm$kind == "model") {
    out[ok, ] <- response_model_predict(sm$model, P[ok, , drop = FALSE], Z[ok, , drop = FALSE])
  } else if (any(ok)) {
    # Beyond the range of the training rows, the class probabilities at the
    # nearest point of it.
    box <- P[ok, , drop = FALSE]
    for (j in seq_len(ncol(box))) box[, j] <- pmin(pmax(box[, j], sm$lo[j]), sm$hi[j])
    out[ok, ] <- smooth_values(box, sm$U, sm$Y, sm$h, linear = FALSE)
  }
  if (!is.null(sm$levels)) {
    # Rounding aside the local constant fit sums to 1; the division makes it
    # exact.
    out <- pmin(pmax(out, 0), 1)
    out <- out / rowSums(out)
    colnames(out) <- sm$levels
  }
  rownames(out) <- rownames(P)
  out
}

# The predictions asked for by predict(type = "response" / "prob" / "class")
# from the smoother's columns.
response_values <- function(values, type, levels) {
  if (is.null(levels)) {
    if (type != "response")
      stop(sprintf("type = \"%s\" is for a factor response; use type = \"response\"", type),
           call. = FALSE)
    return(stats::setNames(values[, 1L], rownames(values)))
  }
  if (type == "prob") return(values)
  best <- max.col(values, ties.method = "first")
  best[!stats::complete.cases(values)] <- NA
  stats::setNames(factor(levels[best], levels = levels), rownames(values))
}

# The smoother for predictions from k sufficient predictors: the one the
# fit keeps when it is the one asked for, else fitted now.
smoother_for <- function(object, k, smoother) {
  if (is.null(smoother)) smoother <- fit_smoother(object)
  kept <- object$response
  if (!is.null(kept) && (is.null(k) || kept$k == k) && identical(kept$smoother, smoother))
    return(kept)
  response_smoother(object, if (is.null(k)) object$dimension else k, smoother)
}

# Predictions of the response (type "response", "prob" or "class") for the
# rows of the model matrix X, or for the training rows when X is NULL.
response_predictions <- function(object, X, k, type, smoother) {
  sm <- smoother_for(object, k, smoother)
  k <- sm$k
  if (is.null(X)) X <- object$x
  response_values(smoother_predict(sm, whitened_scores(object, X, k),
                                   whitened_predictors(object, X)), type, object$levels)
}

training_predictions <- function(object, k, type, smoother)
  response_predictions(object, NULL, if (!is.null(k)) check_k(k, ncol(object$directions)),
                       type, smoother)

# The smoother the fit was made with ("auto" for fits made before it was
# kept).
fit_smoother <- function(object) if (is.null(object$smoother)) "auto" else object$smoother

# The kept smoother in words, for print().
smoother_line <- function(sm) {
  what <- switch(sm$kind,
    mean = if (is.null(sm$levels)) "the mean (no direction)" else "the class frequencies",
    gam = "mgcv's gam, one joint smooth",
    `local constant` = "local means of the class indicators (the class probabilities)",
    model = response_model_line(sm$model))
  if (sm$kind == "model" && sm$smoother == "auto")
    what <- sprintf("%s%s (chosen by 5-fold cross-validation%s)", what,
                    if (!is.null(sm$dimension) && sm$k > sm$dimension)
                      sprintf(", on %d directions", sm$k) else "",
                    if (sm$model$rows < sm$model$n)
                      sprintf(" on %s of the rows", format_count(sm$model$rows)) else "")
  what
}

# interval of predict.sdr(), for a numeric response's predictions.
check_interval <- function(interval, level, type, object) {
  if (identical(interval, c("none", "prediction"))) interval <- "none"
  if (!is.character(interval) || length(interval) != 1L ||
      !interval %in% c("none", "prediction"))
    stop(sprintf(paste0("interval must be \"none\" or \"prediction\" (no confidence interval of ",
                        "the mean is given), not %s"),
                 if (is.character(interval) && length(interval) == 1L) dQuote(interval, FALSE)
                 else describe(interval)), call. = FALSE)
  if (interval == "none") return(interval)
  if (type != "response" || !is.null(object$levels))
    stop("interval = \"prediction\" is for type = \"response\" of a numeric response",
         call. = FALSE)
  if (!is.numeric(level) || is.object(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    stop(sprintf("level must be a single number in (0, 1), not %s", shown(level)), call. = FALSE)
  interval
}

# Prediction intervals from the out-of-fold residuals of the response model
# (split conformal intervals: the ceiling((m + 1) level)-th smallest
# |residual| of m on either side of the prediction).  They hold with
# probability about `level` for a new row drawn as the training rows were,
# averaged over the rows, not at each x; they are as wide everywhere.
prediction_interval <- function(object, k, smoother, fit, level) {
  sm <- smoother_for(object, k, smoother)
  residuals <- sm$model$residuals
  if (is.null(residuals))
    stop(paste0("interval = \"prediction\" needs the out-of-fold residuals of the response ",
                "model: smoother = \"auto\", with k >= 1"), call. = FALSE)
  m <- length(residuals)
  rank <- ceiling((m + 1) * level)
  if (rank > m)
    stop(sprintf(paste0("interval = \"prediction\" at level %s needs more than %d out-of-fold ",
                        "residuals"), format(level), m), call. = FALSE)
  width <- sort(abs(residuals))[rank]
  cbind(fit = fit, lwr = fit - width, upr = fit + width)
}
