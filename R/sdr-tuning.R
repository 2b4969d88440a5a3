# The choice of the precisions with tune = TRUE: a grid around the default
# (or given) pair, each point scored by how well the response is predicted,
# left out one row at a time, from its first k sufficient predictors.

# theta over 1/16 ... 8 times the centre: the wide kernels that suit
# monotone links (where M is driven by the low moments of y given the
# index) to the narrow ones that periodic links need.  theta_y over 1/4 ...
# 2 times the centre, tuned only where it is a precision on a numeric
# response.  The powers of 2 of each axis, and how far the grid may extend
# past them when the best point is on its edge: theta to 1/256 ... 128
# times the centre, theta_y to 1/32 ... 16 times.
grid_powers <- list(theta = -4:3, theta_y = -2:1)
grid_limits <- list(theta = c(-8L, 7L), theta_y = c(-5L, 4L))

# What the sufficient predictors must predict, one column per quantity
# (n x m).  For the central subspace the whole conditional distribution of
# y: the indicators of y at or below its deciles (of each class, for a
# factor), whose conditional means are the conditional distribution
# function there.  For the mean subspace the response itself.
tuning_targets <- function(y, target, classes) {
  if (target == "mean") return(matrix(y))
  if (classes) return(outer(y, sort(unique(y)), `==`) * 1)
  cuts <- unique(stats::quantile(y, (1:9) / 10, names = FALSE, type = 1))
  cuts <- cuts[cuts < max(y)]
  # Nine tenths of the values at the maximum: the cut just below it.
  if (length(cuts) == 0L) cuts <- max(y[y < max(y)])
  outer(y, cuts, `<=`) * 1
}

# Mean squared leave-one-out error of a Nadaraya-Watson smoother of the
# targets T on the sufficient predictors U (n x k, uncorrelated with unit
# variance, as the whitened predictors projected on orthonormal
# directions), with the normal-reference bandwidth
# (4 / (k + 2))^(1 / (k + 4)) n^(-1 / (k + 4)).  For indicator targets it is
# the Brier score of the predicted conditional distribution function.  A
# row with no neighbour within reach of the kernel is predicted by the
# mean of the others.  The kernel is formed a block of rows at a time.
loo_error <- function(U, T) {
  n <- nrow(U)
  k <- ncol(U)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  norms <- rowSums(U^2)
  totals <- colSums(T)
  rows <- split(seq_len(n), ceiling(seq_len(n) / max(1L, floor(2^20 / n))))
  sum(vapply(rows, function(i) {
    d2 <- pmax(outer(norms[i], norms, `+`) - 2 * tcrossprod(U[i, , drop = FALSE], U), 0)
    W <- exp(-d2 / (2 * h^2))
    W[cbind(seq_along(i), i)] <- 0
    weight <- rowSums(W)
    fitted <- W %*% T
    alone <- weight == 0
    fitted[!alone, ] <- fitted[!alone, , drop = FALSE] / weight[!alone]
    fitted[alone, ] <- sweep(-T[i[alone], , drop = FALSE], 2L, totals, `+`) / (n - 1)
    sum((fitted - T[i, , drop = FALSE])^2)
  }, 0)) / (n * ncol(T))
}

# The search over the grid: score_at(power, power_y) scores the point
# (theta, theta_y) = centre times 2^(power, power_y), and the best point is
# the smallest score (the centre when all are equal).  While the best is on
# an edge of the grid along one of the axes tuned, the grid extends one
# power of 2 past that edge (a row or a column of new points), up to
# grid_limits.  Each point is scored once.  Returns the points scored, in
# the order of expand.grid, with the first grid's marked, and the best.
search_grid <- function(score_at, axes) {
  powers <- list(theta = grid_powers$theta, theta_y = 0L)
  powers[axes] <- grid_powers[axes]
  scored <- data.frame(power = integer(), power_y = integer(), score = double())
  repeat {
    grid <- expand.grid(power = powers$theta, power_y = powers$theta_y, KEEP.OUT.ATTRS = FALSE)
    new <- grid[!paste(grid$power, grid$power_y) %in% paste(scored$power, scored$power_y), ,
                drop = FALSE]
    new$score <- mapply(score_at, new$power, new$power_y)
    scored <- rbind(scored, new)
    best <- best_point(scored)
    at <- c(theta = scored$power[best], theta_y = scored$power_y[best])
    moved <- FALSE
    for (axis in axes) {
      if (at[[axis]] == min(powers[[axis]]) && at[[axis]] > grid_limits[[axis]][1L]) {
        powers[[axis]] <- c(at[[axis]] - 1L, powers[[axis]])
        moved <- TRUE
      } else if (at[[axis]] == max(powers[[axis]]) && at[[axis]] < grid_limits[[axis]][2L]) {
        powers[[axis]] <- c(powers[[axis]], at[[axis]] + 1L)
        moved <- TRUE
      }
    }
    if (!moved) break
  }
  scored <- scored[order(scored$power_y, scored$power), , drop = FALSE]
  rownames(scored) <- NULL
  scored$first <- scored$power %in% grid_powers$theta &
    (!"theta_y" %in% axes | scored$power_y %in% grid_powers$theta_y)
  list(scored = scored, best = best_point(scored))
}

best_point <- function(scored) {
  if (length(unique(scored$score)) == 1L) which(scored$power == 0 & scored$power_y == 0)
  else which.min(scored$score)
}

# The precisions for k directions: the grid searched with each point scored
# by the leave-one-out error of its first k sufficient predictors.
# fit_at(theta, theta_y) gives the eigen-decomposition of M there.  Returns
# the chosen pair, its fit, and the table of the points scored.
tune_precisions <- function(fit_at, theta, theta_y, Z, y, kernel, k) {
  T <- tuning_targets(y, kernel$target, kernel$classes)
  axes <- c("theta", if (kernel$target == "central" && !kernel$classes) "theta_y")
  fits <- list()
  search <- search_grid(function(power, power_y) {
    fit <- fit_at(theta * 2^power, theta_y * 2^power_y)
    fits[[paste(power, power_y)]] <<- fit
    loo_error(Z %*% fit$vectors[, seq_len(k), drop = FALSE], T)
  }, axes)
  s <- search$scored
  best <- search$best
  table <- data.frame(theta = theta * 2^s$power, theta_y = theta_y * 2^s$power_y, k = k,
                      score = s$score, chosen = seq_len(nrow(s)) == best, extended = !s$first)
  chosen_power <- c(theta = s$power[best], theta_y = s$power_y[best])[axes]
  attr(table, "chosen_power") <- chosen_power
  attr(table, "at_limit") <- axes[vapply(axes, function(a)
    chosen_power[[a]] %in% grid_limits[[a]], NA)]
  list(theta = table$theta[best], theta_y = table$theta_y[best],
       fit = fits[[paste(s$power[best], s$power_y[best])]], table = table)
}

# What print says of the tuning: nothing when the best point is inside the
# first grid; otherwise, on a line of its own, how far past its edge the
# grid went, and whether the best point is still on the edge, at the limit
# of the extension.
tuning_note <- function(tuning) {
  power <- attr(tuning, "chosen_power")
  if (is.null(tuning) || is.null(power)) return("")
  outside <- vapply(names(power), function(a) !power[[a]] %in% grid_powers[[a]], NA)
  if (!any(outside)) return("")
  times <- function(e) if (e < 0) sprintf("1/%d of", 2^-e) else sprintf("%d times", 2^e)
  limit <- attr(tuning, "at_limit")
  sprintf("\nThe tuning grid was extended past its edge: %s%s",
          paste(sprintf("%s = %s its centre", names(power)[outside],
                        vapply(power[outside], times, "")), collapse = ", "),
          if (length(limit)) ", the limit (a better value may lie beyond)" else "")
}
