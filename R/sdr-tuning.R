# The choice of the precisions with tune = TRUE: a grid around the default
# (or given) pair, each point scored by how well the response is predicted,
# left out one row at a time, from its first k sufficient predictors.

# theta over 1/16 ... 8 times the centre by default: the wide kernels that
# suit monotone links (where M is driven by the low moments of y given the
# index) to the narrow ones that periodic links need.  theta_y over 1/4 ...
# 2 times the centre, tuned only where it is a precision on a numeric
# response.  The factors are those of the control; the centre is the
# kernel's own pair.  When the best point is on an edge, the grid goes on
# past it by the ratio of the last two factors there (2 by default), up to
# control$grid_extension steps: theta to 1/256 ... 128 times the centre,
# theta_y to 1/64 ... 32 times.

# The factor at position i of an axis whose sorted factors are f (i = 1 ..
# length(f) inside, below 1 and above length(f) past the edges).
grid_factor <- function(f, i) {
  m <- length(f)
  if (i < 1L) f[1L] * (f[1L] / f[2L])^(1L - i)
  else if (i > m) f[m] * (f[m] / f[m - 1L])^(i - m)
  else f[i]
}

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
# targets on the sufficient predictors U (n x k, uncorrelated with unit
# variance, as the whitened predictors projected on orthonormal
# directions), with the normal-reference bandwidth
# (4 / (k + 2))^(1 / (k + 4)) n^(-1 / (k + 4)).  For indicator targets it is
# the Brier score of the predicted conditional distribution function.  A
# row with no neighbour within reach of the kernel is predicted by the
# mean of the others.  `scored` (positions of rows, or NULL for all) are
# the rows whose errors are averaged, each predicted from all the other n
# - 1: the cost is n times their number.  They are scored in blocks on the
# future plan, and the blocks' errors added in their order, so the score
# does not depend on the plan, nor on the BLAS (loo_block()).
loo_error <- function(U, targets, scored = NULL) {
  n <- nrow(U)
  k <- ncol(U)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  V <- U / h
  half <- rowSums(V^2) / 2
  if (is.null(scored)) scored <- seq_len(n)
  rows <- split(scored, ceiling(seq_along(scored) / max(1L, floor(loo_block_entries / n))))
  errors <- future_map(rows, loo_block, V = V, half = half, targets = targets,
                       groups = target_groups(targets),
                       label = "quorvale-loo-%d")
  sum(unlist(errors)) / (length(scored) * ncol(targets))
}

# Kernel values held at once by a block of scored rows (the n x block
# matrix, and its exponents before it): 16 MB each.
loo_block_entries <- 2^21

# Targets whose rows take few distinct values (the indicators of the
# central target: at most one more than the cuts or the classes): the
# group of each row and the distinct rows, so that a block's kernel sums
# over the rows of each group once and the fitted values are a small
# product with the distinct rows.  NULL for other targets (the response
# of the mean target).
target_groups <- function(targets) {
  if (!all(targets == 0 | targets == 1) || ncol(targets) > 30L) return(NULL)
  code <- drop(plain_product(targets, 2^(seq_len(ncol(targets)) - 1L)))
  codes <- sort(unique(code))
  if (length(codes) > 64L) return(NULL)
  g <- match(code, codes)
  list(g = g, values = targets[match(seq_along(codes), g), , drop = FALSE])
}

# The squared leave-one-out errors of the rows i, summed.  The exponents
# -|v_a - v_i|^2 / 2 = v_a'v_i - |v_a|^2 / 2 - |v_i|^2 / 2 are built from
# products of one coordinate at a time, [v_a1, 1] [v_i1, -|v_i|^2 / 2]'
# and then v_ac v_ic for each further coordinate, added in R: a product of
# one or two terms (one of them exact) is the same double on every BLAS
# and thread count, where a longer one is not (a threaded BLAS's edge
# kernels sum in another order, or fuse the multiply-add).  Rounding can
# leave an exponent of a close pair a few units of |v|^2 above 0, a kernel
# value within as much of 1.  The kernel sums over the rows are R's own
# (rowsum(), colSums()), never a product along the n rows, so the score
# is the same double whatever the BLAS and its threads.
loo_block <- function(i, V, half, targets, groups) {
  n <- nrow(V)
  E <- tcrossprod(cbind(V[, 1L], 1), cbind(V[i, 1L], -half[i]))
  for (j in seq_len(ncol(V))[-1L]) E <- E + tcrossprod(V[, j], V[i, j])
  W <- exp(E - half)
  W[cbind(i, seq_along(i))] <- 0
  if (is.null(groups)) {
    weight <- colSums(W)
    fitted <- vapply(seq_len(ncol(targets)), function(j) colSums(W * targets[, j]),
                     numeric(length(i)))
    dim(fitted) <- c(length(i), ncol(targets))
  } else {
    sums <- rowsum(W, groups$g)
    weight <- colSums(sums)
    fitted <- plain_crossprod(sums, groups$values)
  }
  Ti <- targets[i, , drop = FALSE]
  alone <- weight == 0
  fitted[!alone, ] <- fitted[!alone, , drop = FALSE] / weight[!alone]
  if (any(alone)) {
    totals <- colSums(targets)
    fitted[alone, ] <- sweep(-Ti[alone, , drop = FALSE], 2L, totals, `+`) / (n - 1)
  }
  sum((fitted - Ti)^2)
}

# The rows the tuning scores: all of them up to tuning_all_rows (10^8
# kernel values a point of the grid), else tuning_rows drawn at random, the
# same for every point of the grid (so that the points' scores differ by
# the precisions alone).  The cost is n times the rows scored; the score's
# own error grows as they fall, and the choice with it: at n = 20000 the
# fit tuned on 4096 rows was 0.0026 (SE 0.0011) and 0.0036 (SE 0.0025)
# further from the true subspace than the one tuned on all (0.0138 and
# 0.0229; the default precisions 0.0216 and 0.0913), for 1/5 of the time
# (bench/tuning.R, "large").  Drawn from the fit's seed in a stream of
# their own (apart from the landmarks'), leaving the session's generator as
# it was, or from the session's generator without a seed.
tuning_all_rows <- 10000L
tuning_rows <- 4096L

scored_rows <- function(n, seed) {
  if (n <= tuning_all_rows) return(NULL)
  with_stream_seed(seed, sort(sample.int(n, tuning_rows)), stream = 1L)
}

# The search over the grid: score_at(a, b) scores the point (theta, theta_y)
# = centre times (a, b), and the best point is the smallest score (the
# centre when all are equal).  factors gives the sorted factors of each
# axis (one factor, 1, on an axis not tuned).  While the best is on an edge
# of the grid along an axis of two factors or more, the grid extends one
# step past that edge (a row or a column of new points), up to `extension`
# steps.  Each point is scored once.  Returns the points scored (positions
# `i`, `j` on the two axes, their factors and scores) in the order of
# expand.grid, those of the first grid marked `first`, and the best.
search_grid <- function(score_at, factors, extension) {
  f <- lapply(factors, sort)
  m <- lengths(f)
  span <- list(seq_len(m[1L]), seq_len(m[2L]))
  limits <- lapply(m, function(mi) if (mi >= 2L) c(1L - extension, mi + extension) else c(1L, 1L))
  scored <- data.frame(i = integer(), j = integer(), a = double(), b = double(),
                       score = double())
  repeat {
    grid <- expand.grid(i = span[[1L]], j = span[[2L]], KEEP.OUT.ATTRS = FALSE)
    new <- grid[!paste(grid$i, grid$j) %in% paste(scored$i, scored$j), , drop = FALSE]
    new$a <- vapply(new$i, grid_factor, 0, f = f[[1L]])
    new$b <- vapply(new$j, grid_factor, 0, f = f[[2L]])
    new$score <- mapply(score_at, new$a, new$b)
    scored <- rbind(scored, new)
    best <- best_point(scored)
    at <- c(scored$i[best], scored$j[best])
    moved <- FALSE
    for (axis in 1:2) {
      if (at[axis] == min(span[[axis]]) && at[axis] > limits[[axis]][1L]) {
        span[[axis]] <- c(at[axis] - 1L, span[[axis]])
        moved <- TRUE
      } else if (at[axis] == max(span[[axis]]) && at[axis] < limits[[axis]][2L]) {
        span[[axis]] <- c(span[[axis]], at[axis] + 1L)
        moved <- TRUE
      }
    }
    if (!moved) break
  }
  scored <- scored[order(scored$j, scored$i), , drop = FALSE]
  rownames(scored) <- NULL
  scored$first <- scored$i >= 1L & scored$i <= m[1L] & scored$j >= 1L & scored$j <= m[2L]
  best <- best_point(scored)
  at <- c(scored$i[best], scored$j[best])
  list(scored = scored, best = best,
       outside = at < 1L | at > m,
       at_limit = m >= 2L & extension > 0L &
         vapply(1:2, function(axis) at[axis] %in% limits[[axis]] && !at[axis] %in% c(1L, m[axis]),
                NA))
}

best_point <- function(scored) {
  if (length(unique(scored$score)) == 1L) which(scored$a == 1 & scored$b == 1)
  else which.min(scored$score)
}

# The precisions for k directions: the grid searched with each point scored
# by the leave-one-out error of its first k sufficient predictors.
# fit_at(kernel) gives the eigen-decomposition of M for a kernel.  Returns
# the chosen kernel, its fit, and the table of the points scored, with
# the factors of the chosen point and the axes on which it is at the limit
# of the extension as attributes.
tune_precisions <- function(fit_at, kernel, control, Z, y, k) {
  targets <- tuning_targets(y, kernel$target, kernel$classes)
  scored <- scored_rows(nrow(Z), control$seed)
  tuned_y <- kernel$target == "central" && !kernel$classes
  factors <- list(control$theta_factors, if (tuned_y) control$theta_y_factors else 1)
  fits <- list()
  search <- search_grid(function(a, b) {
    fit <- fit_at(with_precisions(kernel, kernel$theta * a, kernel$theta_y * b))
    fits[[paste(a, b)]] <<- fit
    loo_error(plain_product(Z, fit$vectors[, seq_len(k), drop = FALSE]), targets, scored)
  }, factors, control$grid_extension)
  s <- search$scored
  best <- search$best
  table <- data.frame(theta = kernel$theta * s$a, theta_y = kernel$theta_y * s$b, k = k,
                      score = s$score, chosen = seq_len(nrow(s)) == best, extended = !s$first)
  axes <- c("theta", if (tuned_y) "theta_y")
  keep <- seq_along(axes)
  attr(table, "chosen_factor") <- c(theta = s$a[best], theta_y = s$b[best])[keep]
  attr(table, "extended_axes") <- axes[search$outside[keep]]
  attr(table, "at_limit") <- axes[search$at_limit[keep]]
  list(kernel = with_precisions(kernel, table$theta[best], table$theta_y[best]),
       fit = fits[[paste(s$a[best], s$b[best])]], table = table)
}


# What print says of the tuning: nothing when the best point is inside the
# first grid; otherwise, on a line of its own, how far past its edge the
# grid went, and whether the best point is still on the edge, at the limit
# of the extension.
tuning_note <- function(tuning) {
  outside <- attr(tuning, "extended_axes")
  if (is.null(tuning) || length(outside) == 0L) return("")
  factor <- attr(tuning, "chosen_factor")[outside]
  times <- vapply(factor, function(f)
    if (f < 1) sprintf("1/%s of", format(signif(1 / f, 4))) else sprintf("%s times", format(signif(f, 4))),
    "")
  sprintf("\nThe tuning grid was extended past its edge: %s%s",
          paste(sprintf("%s = %s its centre", outside, times), collapse = ", "),
          if (length(attr(tuning, "at_limit"))) ", the limit (a better value may lie beyond)"
          else "")
}
