# Predictions of the response from the first k sufficient predictors: a
# Gaussian-kernel smoother of y on them (local linear for a numeric
# response, local constant for the class probabilities of a factor), its
# bandwidth chosen by leave-one-out, or a smooth of mgcv where installed.

# The first k sufficient predictors on the whitened scale, u = eta' z with
# z = W'(x - mu), W the fit's whitening: uncorrelated with unit variance on the training
# rows, so that one bandwidth suits every coordinate.  (The columns of
# predict(type = "sufficient") are the same up to a scale per column.)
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

# The slopes of the local linear fit are shrunk towards the least squares
# slopes of y on all of u, by a ridge of r times the local weight and h^2
# (the local spread of u in the bulk of the data).  With a small r the fit
# is close to the local linear one; with r = 1 it moves halfway towards a
# linear trend plus a local mean, which does not follow two or three
# neighbours far out where a point has few of them (at the edges of the
# data, in small samples).  Which of the two predicts better depends on the
# data (a smooth curvature over hundreds of rows against a few dozen rows
# of a nearly linear response): r is chosen with the bandwidth.
ridge_sizes <- c(0.01, 1)

# The least squares slopes of y on U.
global_slope <- function(U, y) {
  Uc <- sweep(U, 2L, colMeans(U))
  drop(solve(crossprod(Uc), crossprod(Uc, y - mean(y))))
}

# Weighted sums of the smoother at the points P (r x k) over the training
# points U (n x k) and targets Y (n x m), with Gaussian weights of bandwidth
# h; `exclude` gives for each row of P the training row to leave out (for
# leave-one-out) or 0.  Local linear (m = 1) or local constant fits.  Both
# are unchanged when the weights of a point are all multiplied by one
# number (the ridge is relative to their sum), so each point's weights are
# taken relative to its nearest training point: a point far out, beyond
# the reach of the kernel in double precision, is still predicted from its
# nearest neighbours (for the local linear fit, along the global slopes
# from them) rather than by 0 / 0.  The weights are formed a block of rows
# at a time.
kernel_smooth <- function(P, U, Y, h, linear, ridge = ridge_sizes[1L],
                          exclude = integer(nrow(P))) {
  n <- nrow(U)
  slope <- if (linear) global_slope(U, Y[, 1L])
  k <- ncol(U)
  norms <- rowSums(U^2)
  pairs <- if (linear) as.matrix(expand.grid(a = seq_len(k), b = seq_len(k)))
  basis <- if (linear) cbind(1, U, Y, U * Y[, 1], U[, pairs[, 1]] * U[, pairs[, 2]])
           else cbind(1, Y)
  rows <- split(seq_len(nrow(P)), ceiling(seq_len(nrow(P)) / max(1L, floor(2^20 / n))))
  beyond <- if (linear) beyond_range(P, U, exclude)
  fitted <- lapply(rows, function(i) {
    Pi <- P[i, , drop = FALSE]
    d2 <- pmax(outer(rowSums(Pi^2), norms, `+`) - 2 * tcrossprod(Pi, U), 0)
    left_out <- exclude[i] > 0
    d2[cbind(which(left_out), exclude[i][left_out])] <- Inf
    nearest <- d2[cbind(seq_along(i), max.col(-d2, ties.method = "first"))]
    W <- exp(-(d2 - nearest) / (2 * h^2))
    S <- W %*% basis
    if (linear) local_linear(S, Pi, h, ifelse(beyond[i], far_ridge, ridge), slope) else S[, -1L, drop = FALSE] / S[, 1L]
  })
  fitted <- do.call(rbind, fitted)
  alone <- !is.finite(rowSums(fitted))
  if (any(alone)) fitted[alone, ] <- rep(colMeans(Y), each = sum(alone))
  fitted
}

# Beyond the range of the training points in a coordinate, the local slopes
# are those of a few points at the edge, and a line through them can turn
# anywhere: there the fit goes on from its local level along the global
# slopes (a ridge so large that the local slopes are the global ones).
far_ridge <- 1e6

# Whether each point of P lies outside the range of the training points U
# in some coordinate (for leave-one-out, of the training points but the one
# left out).
beyond_range <- function(P, U, exclude) {
  out <- logical(nrow(P))
  for (j in seq_len(ncol(U))) {
    o <- order(U[, j])
    n <- length(o)
    low <- rep(U[o[1L], j], nrow(P))
    high <- rep(U[o[n], j], nrow(P))
    low[exclude == o[1L]] <- U[o[2L], j]
    high[exclude == o[n]] <- U[o[n - 1L], j]
    out <- out | P[, j] < low | P[, j] > high
  }
  out
}

# The local linear fit at each point p from its weighted sums S (columns
# 1, u, y, u y, u_a u_b): the intercept of the weighted least squares fit of
# y on u - p with the penalty rho |b - b0|^2 on its slopes b (rho = r S0
# h^2, b0 the global slopes), solved through its Schur complement,
#   a = (T0 - s' M^-1 t) / (S0 - s' M^-1 s),
# s the centred first moments of u, t those of u y plus rho b0, M the
# centred second moments of u plus rho I.
local_linear <- function(S, P, h, r, slope) {
  k <- ncol(P)
  S0 <- S[, 1L]
  S1 <- S[, 1L + seq_len(k), drop = FALSE]
  T0 <- S[, k + 2L]
  T1 <- S[, k + 2L + seq_len(k), drop = FALSE]
  S2 <- S[, 2L * k + 2L + seq_len(k * k), drop = FALSE]
  s <- S1 - S0 * P
  ridge <- r * S0 * h^2  # r: one size, or one per point
  t <- T1 - T0 * P + ridge * rep(slope, each = nrow(P))
  # M entry (a, b): S2_ab - S1_a p_b - p_a S1_b + S0 p_a p_b, plus the ridge.
  M_ab <- function(a, b) S2[, (b - 1L) * k + a] - S1[, a] * P[, b] - P[, a] * S1[, b] +
    S0 * P[, a] * P[, b] + if (a == b) ridge else 0
  if (k <= 2L) {
    # M^-1 in closed form, row by row at once.
    if (k == 1L) {
      v1 <- s[, 1L] / M_ab(1L, 1L)
      v2 <- t[, 1L] / M_ab(1L, 1L)
      a <- (T0 - s[, 1L] * v2) / (S0 - s[, 1L] * v1)
    } else {
      m11 <- M_ab(1L, 1L)
      m12 <- M_ab(1L, 2L)
      m22 <- M_ab(2L, 2L)
      det <- m11 * m22 - m12^2
      quad <- function(x, y) (x[, 1L] * (m22 * y[, 1L] - m12 * y[, 2L]) +
                                x[, 2L] * (m11 * y[, 2L] - m12 * y[, 1L])) / det
      a <- (T0 - quad(s, t)) / (S0 - quad(s, s))
    }
    a[!(S0 > 0)] <- NA_real_
    return(matrix(a))
  }
  a <- vapply(seq_len(nrow(P)), function(i) {
    if (!(S0[i] > 0)) return(NA_real_)
    M <- matrix(S2[i, ], k) - tcrossprod(S1[i, ], P[i, ]) - tcrossprod(P[i, ], S1[i, ]) +
      S0[i] * tcrossprod(P[i, ]) + diag(ridge[i], k)
    # Weights that all but underflow leave M numerically singular: no fit.
    v <- tryCatch(solve(M, cbind(s[i, ], t[i, ])), error = function(e) NULL)
    if (is.null(v)) return(NA_real_)
    (T0[i] - sum(s[i, ] * v[, 2L])) / (S0[i] - sum(s[i, ] * v[, 1L]))
  }, 0)
  matrix(a)
}

# Multiples of the normal-reference bandwidth (4 / (k + 2))^(1 / (k + 4))
# n^(-1 / (k + 4)) tried by leave-one-out.
bandwidth_factors <- 2^seq(-2, 1.5, by = 0.5)

# The bandwidth (and, for the local linear fit, the ridge) of least
# leave-one-out squared error (the Brier score for class indicators).  Past
# 1500 rows the error is that of a fixed subset of 1500 rows, each
# predicted from all the others: the same expectation at a cost linear in
# n.
choose_bandwidth <- function(U, Y, linear) {
  n <- nrow(U)
  k <- ncol(U)
  reference <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  rows <- evenly_spaced(n, 1500L)
  table <- expand.grid(h = reference * bandwidth_factors,
                       ridge = if (linear) ridge_sizes else NA_real_, KEEP.OUT.ATTRS = FALSE)
  table$loo_error <- mapply(function(h, ridge)
    mean((kernel_smooth(U[rows, , drop = FALSE], U, Y, h, linear, ridge, exclude = rows) -
            Y[rows, , drop = FALSE])^2), table$h, table$ridge)
  best <- which.min(table$loo_error)
  list(h = table$h[best], ridge = table$ridge[best], table = table)
}

check_smoother <- function(smoother) {
  if (!is.character(smoother) || length(smoother) != 1L || !smoother %in% c("kernel", "gam"))
    stop(sprintf("smoother must be \"kernel\" or \"gam\", not %s", describe(smoother)),
         call. = FALSE)
  if (smoother == "gam" && !requireNamespace("mgcv", quietly = TRUE))
    stop("smoother = \"gam\" needs the package mgcv", call. = FALSE)
  smoother
}

# The smoother of the response on the first k sufficient predictors of the
# training rows (k = 0: the mean, or the class frequencies).
response_smoother <- function(object, k, smoother = "kernel") {
  smoother <- check_smoother(smoother)
  Y <- response_targets(object)
  U <- whitened_scores(object, object$x, k)
  classes <- !is.null(object$levels)
  out <- list(k = k, U = U, Y = Y, levels = object$levels, smoother = smoother)
  if (k == 0L) return(c(out, list(kind = "mean")))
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
  bw <- choose_bandwidth(U, Y, linear = !classes)
  c(out, list(kind = if (classes) "local constant" else "local linear", h = bw$h,
              ridge = bw$ridge, bandwidths = bw$table))
}

# Predictions of a smoother at the sufficient predictors P (rows with a
# missing value give NA): a column of values, or one column of
# probabilities per class.
smoother_predict <- function(sm, P) {
  out <- matrix(NA_real_, nrow(P), ncol(sm$Y))
  ok <- stats::complete.cases(P)
  if (sm$kind == "mean") {
    out[ok, ] <- rep(colMeans(sm$Y), each = sum(ok))
  } else if (sm$kind == "gam") {
    value <- stats::predict(sm$gam, newdata = as.data.frame(P[ok, , drop = FALSE]),
                            type = "response")
    out[ok, ] <- if (ncol(out) == 2L) cbind(1 - value, value) else value
  } else if (any(ok)) {
    out[ok, ] <- kernel_smooth(P[ok, , drop = FALSE], sm$U, sm$Y, sm$h,
                               linear = sm$kind == "local linear", ridge = sm$ridge)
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

# Predictions of the response (type "response", "prob" or "class") for the
# rows of the model matrix X, or for the training rows when X is NULL.
response_predictions <- function(object, X, k, type, smoother) {
  if (is.null(smoother)) smoother <- fit_smoother(object)
  sm <- response_smoother(object, k, smoother)
  P <- if (is.null(X)) sm$U else whitened_scores(object, X, k)
  response_values(smoother_predict(sm, P), type, object$levels)
}

training_predictions <- function(object, k, type, smoother)
  response_predictions(object, NULL, check_k(k, ncol(object$directions)), type, smoother)

# The smoother the fit was made with.
fit_smoother <- function(object) object$smoother
