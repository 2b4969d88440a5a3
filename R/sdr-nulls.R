# The null distributions of the permutation tests: the predictors held
# fixed, the response permuted among rows of nearly the same sufficient
# predictors.
#
# Every hypothesis tested here says that y depends on the predictors only
# through k sufficient predictors U = Z V (k = 0 for "no direction"; the
# first k directions for "d = k"; directions of the other predictors for
# "these predictors can be left out").  Under it, among rows with the same
# U the responses are exchangeable whatever the joint law of the
# predictors.  So a draw of the null keeps every row of X as it is, and
# with it every non-Gaussian or non-linear feature of their law and what
# that law alone puts into M, and moves the response among rows of nearly
# the same U: the response smoothed on U, plus its residuals permuted
# within cells of such rows (a factor response permuted within the cells
# itself), coded again as the fit codes it.  A permutation of the part of
# X beyond U, which the tests drew before, keeps X's law only when that
# part is independent of U, as for Gaussian predictors; on real predictors
# it made every test reject (bench/real_predictors.R).  At k = 0 the one
# cell is every row: the test of no direction, exact.
#
# The cells must follow the U of the hypothesis, not that of a fit that
# assumes elliptical predictors: the kernel fit's directions lean towards
# the predictors' own shape (on Boston's predictors by some 25 degrees),
# and a null built on them leaves part of the response's link to X in the
# data only.  So U comes from minimum average variance steps
# (sdr-refine.R) from the fit's directions, which assume nothing of X's
# law.  Being fitted to the same y, they follow it a little more closely
# than the true U, which errs on the side of a test that rejects less
# often.
#
# A draw is a new response vector over the same rows, what the bootstrap
# and the other permutations hand to the workers too.

# Cells hold from null_cell_rows to twice as many rows less one: small
# enough that U barely varies within one (a few hundredths of a standard
# deviation for k = 1 at n = 500), large enough that a row's response is
# moved in most draws (in nine of ten at 10 rows).
null_cell_rows <- 10L

# The cells of rows of nearly the same U (n x k, k >= 1): the rows are
# split at the median of the coordinate of U of widest range, and each
# half again, until a cell has fewer than 2 * size rows.  No random
# numbers, ties kept in row order: the cells are the same on every plan.
# Returns the cell of each row (1, 2, ...).
local_cells <- function(U, size = null_cell_rows) {
  n <- nrow(U)
  cell <- rep(1L, n)
  repeat {
    counts <- tabulate(cell)
    splitting <- which(counts >= 2L * size)
    if (!length(splitting)) break
    rows <- which(cell %in% splitting)
    group <- cell[rows]
    # The range of each coordinate within each cell to be split.
    widest <- rep(1L, length(splitting))
    best <- rep(-Inf, length(splitting))
    for (j in seq_len(ncol(U))) {
      v <- U[rows, j]
      spread <- vapply(split(v, factor(group, levels = splitting)),
                       function(x) max(x) - min(x), 0)
      wider <- spread > best
      widest[wider] <- j
      best[wider] <- spread[wider]
    }
    key <- U[cbind(rows, widest[match(group, splitting)])]
    o <- order(group, key)
    position <- sequence(counts[splitting])
    upper <- position > rep(counts[splitting] %/% 2L, counts[splitting])
    fresh <- length(counts) + seq_along(splitting)
    moved <- rows[o][upper]
    cell[moved] <- fresh[match(cell[moved], splitting)]
  }
  cell
}

# The null of a hypothesis on the coded response `y` (as the kernel takes
# it; `coding` "scores", "scaled" or "classes") whose sufficient
# predictors are U (NULL or no column: none).  `rows` are the rows grouped
# by cell, `cells` the cell of each of them.
null_of <- function(U, y, coding) {
  n <- length(y)
  cell <- if (is.null(U) || ncol(U) == 0L) rep(1L, n) else local_cells(U)
  rows <- order(cell)
  null <- list(rows = rows, cells = cell[rows], single = all(cell == cell[1L]), y = y,
               coding = coding)
  if (null$single || coding == "classes") return(null)
  trend <- smooth_trend(U, y)
  null$fitted <- trend$fitted
  null$residuals <- trend$residuals
  null
}

# The local-linear smooth of y on U (the columns of U whitened, so that one
# bandwidth suits them), its bandwidth and ridge by leave-one-out
# (choose_bandwidth(), sdr-response.R), and the residuals that a draw
# permutes.  Permuting the response itself within cells would carry its
# trend across each cell (at k = 2 and n = 500 a cell spans some 0.3
# standard deviations of U); the residuals of the smooth carry little of
# it.  Each draw keeps the smooth, and with it the part h_i of the noise of
# y_i that the smooth took in (h_i its weight on y_i), so the residuals are
# modified as in a residual bootstrap, r_i / sqrt(1 - h_i), for the
# permuted part to carry the whole spread of the noise: the leave-one-out
# residual of a local-linear smoother is r_i / (1 - h_i), so the modified
# residual is sign(r_i) sqrt(r_i r_i^(-i)).  Without it the coordinate test
# rejected in 5.6 % of the null cells at n = 100, p = 10
# (bench/coordinate_test.R).  Beyond null_smooth_rows rows the smoother is
# fitted on that many evenly spaced rows and evaluated at all, O(n min(n,
# 2000) k); the others weigh nothing in it and keep their residuals.
smooth_trend <- function(U, y) {
  U <- whiten(U)$Z
  rows <- evenly_spaced(nrow(U), null_smooth_rows)
  Ut <- U[rows, , drop = FALSE]
  Y <- matrix(y[rows])
  bw <- choose_bandwidth(Ut, Y, linear = TRUE)
  fitted <- smooth_everywhere(U, Ut, Y, bw)
  residuals <- y - fitted
  left_out <- y[rows] - drop(kernel_smooth(Ut, Ut, Y, bw$h, linear = TRUE, ridge = bw$ridge,
                                           exclude = seq_along(rows)))
  inside <- residuals[rows]
  residuals[rows] <- sign(inside) * sqrt(pmax(inside * left_out, 0))
  list(fitted = fitted, residuals = residuals)
}

null_smooth_rows <- 2000L

# The smooth at every row of U, in runs of rows on the plan (at n = 10^6
# and 2000 rows of the smooth some 75 s on one core, the session's alone
# before).  A run is whole blocks of kernel_smooth()'s rows, each block
# computed as it would be in one call, so the values are the same doubles
# on every plan; a future gets its run of U, not all of it.
smooth_everywhere <- function(U, Ut, Y, bw) {
  n <- nrow(U)
  block <- max(1L, floor(2^20 / nrow(Ut)))
  blocks <- ceiling(n / block)
  work <- as.double(n) * nrow(Ut) * 4e-8
  runs <- min(blocks, future_count(work, blocks))
  if (runs <= 1L) return(drop(kernel_smooth(U, Ut, Y, bw$h, linear = TRUE, ridge = bw$ridge)))
  edges <- block * ceiling(blocks * seq_len(runs - 1L) / runs)
  pieces <- lapply(split(seq_len(n), findInterval(seq_len(n) - 1L, edges)),
                   function(i) U[i, , drop = FALSE])
  unlist(future_map(pieces, smooth_piece, Ut = Ut, Y = Y, bw = bw, chunks = runs),
         use.names = FALSE)
}

smooth_piece <- function(P, Ut, Y, bw)
  drop(kernel_smooth(P, Ut, Y, bw$h, linear = TRUE, ridge = bw$ridge))

# One draw of the null response, from the caller's stream.
null_response <- function(null) {
  perm <- cell_permutation(null)
  if (is.null(null$fitted)) return(null$y[perm])
  v <- null$fitted + null$residuals[perm]
  if (null$coding == "scores") normal_scores(v) else centred_scaled(v)
}

# One draw: a permutation of the n rows within their cells, from the
# caller's stream (a single cell: sample.int(n), as the test of no
# direction always drew it).
cell_permutation <- function(null) {
  n <- length(null$rows)
  if (null$single) return(sample.int(n))
  perm <- integer(n)
  perm[null$rows] <- null$rows[order(null$cells, stats::runif(n))]
  perm
}

# The coding of the response that the fit's kernel takes.
response_coding <- function(classes, target)
  if (classes) "classes" else if (target == "central") "scores" else "scaled"

# A null needs its U only as far as the response's trend moves within a
# cell: the directions' error on m rows, about 1 / sqrt(m) (0.003 at 10^5
# rows), moves the trend by that fraction of its slope, far below the
# noise that the cells permute.  The refined fit's estimate, whose own
# error is the point, takes half the rows at large n; the null's 10^5
# rows keep the session at n = 10^6 under 3.1 GB where half of them took
# 3.9 GB (bench/landmarks.R million, 14 workers: 7.7 GB in all against
# 8.5 GB).
null_refine_rows <- 1e5

# The sufficient predictors of a hypothesis, U = Z V: the k directions
# `start` (p x k, on the scale of Z) refined by minimum average variance
# steps on the targets of the refinement (the normal scores and the
# indicators of the deciles for a numeric y of the central target, which
# see a change of spread as well as of level; the response for the mean
# target; the class indicators), to the stopping rule of the control.
# The local fits weigh the rows the refined fit weighs
# (refine_local_rows()), but with refine_rows = "auto" at most
# null_refine_rows of them: memory O(rows (p^2 + p m)), time O(anchors x
# rows x p k) per step.
null_predictors <- function(Z, response, target, start, control) {
  k <- ncol(start)
  if (k == 0L) return(NULL)
  limit <- if (identical(control$refine_rows, "auto")) null_refine_rows else control$refine_rows
  rows <- refine_local_rows(nrow(Z), limit)
  Zl <- Z[rows, , drop = FALSE]
  targets <- refine_targets(response$y, target, response$classes)[rows, , drop = FALSE]
  moments <- local_moment_rows(Zl, targets)
  anchors <- anchor_rows(length(rows), control$refine_anchors)
  basis <- orthonormal_columns(start)
  for (step in seq_len(control$refine_iter)) {
    h <- refine_bandwidth(plain_product(Zl, basis), 3 * (k + 1), anchors)
    next_basis <- mave_step(Zl, basis, moments, h, anchors, refine_ridge)
    change <- basis_distance(basis, next_basis)
    basis <- next_basis
    if (change < control$refine_tol) break
  }
  plain_product(Z, basis)
}
