# The refined fit of sdr(): the refinement run from several starts, on the
# future framework, the candidate of each start scored by the leave-one-out
# error of the tuning, and the dimension chosen by that score.

# Starting directions for k: the kernel fit's first k, the full-dimensional
# gradient start (the identity: the first step smooths on all of z), least
# squares (the leading directions of the regression coefficients b_c of the
# targets on z, completed by the kernel directions where they span fewer
# than k), and the first and second moments together (the leading
# eigenvectors of sum_c b_c b_c' + H_c^2, H_c = E[t_c z z'] the principal
# Hessian of target c, which sees even links that least squares misses).
refine_starts <- function(Z, T, kernel_vectors, k) {
  p <- ncol(Z)
  n <- nrow(Z)
  coefs <- plain_crossprod(Z, T) / (n - 1)
  s <- left_singular(coefs)
  ls <- s$u[, seq_len(min(sum(s$d > 1e-6 * max(s$d)), k)), drop = FALSE]
  if (ncol(ls) < k) {
    # The kernel fit's first k directions off the span of ls: the leading
    # left singular vectors of what remains.  (All p of them would leave
    # I - ls ls', whose singular vectors are any basis of the complement.)
    kv <- kernel_vectors[, seq_len(k), drop = FALSE]
    rest <- kv - plain_product(ls, plain_crossprod(ls, kv))
    ls <- cbind(ls, left_singular(rest)$u[, seq_len(k - ncol(ls)), drop = FALSE])
  }
  list(kernel = kernel_vectors[, seq_len(k), drop = FALSE], gradient = diag(p),
       least_squares = ls,
       moments = symmetric_eigen(moment_matrix(Z, T))$vectors[, seq_len(k), drop = FALSE])
}

# sum_c b_c b_c' + H_c^2: the least-squares coefficients b_c of the targets
# on z and their principal Hessians H_c = E[t_c z z'].
moment_matrix <- function(Z, T) {
  n <- nrow(Z)
  coefs <- plain_crossprod(Z, T) / (n - 1)
  moments <- plain_tcrossprod(coefs)
  for (c in seq_len(ncol(T))) {
    H <- plain_crossprod(Z * T[, c], Z) / n
    moments <- moments + plain_product(H, H)
  }
  moments
}

# The left singular vectors and the singular values of a p-row A, from the
# eigen-decomposition of A A' (the values the roots of its eigenvalues).
# Squaring A loses the singular values below about 1e-8 of the largest in
# rounding, which is why the rank above is read at 1e-6 of it; the
# vectors of the values above are as accurate as svd()'s.
left_singular <- function(A) {
  e <- symmetric_eigen(plain_tcrossprod(A))
  list(u = e$vectors, d = sqrt(pmax(e$values, 0)))
}

# Starts screened for a single direction.  Where the link is not monotone
# (a periodic one, say) the moments see little of it, the kernel fit and
# the gradients on all of z not much more, and each of the four starts can
# end in the same wrong basin of the local fits while a better direction
# scores clearly better.  The pool: every eigenvector of the kernel matrix,
# of the moment matrix and of the gradient outer products on all of z (3p
# directions, spanning the space several times over, each ordered by what
# its matrix sees, none tied to the coordinates).  Each direction takes
# refine_screen_steps steps of minimum average variance estimation, on at
# most refine_screen_rows evenly spaced rows and at most
# refine_screen_anchors of them as anchors (the cost of a step is mostly
# that of its anchors' local fits), where a basin is found about as well as
# on all n and at a fixed cost; the refine_screened(n) ends of
# smallest leave-one-out error are refined as the other starts are.  On the
# periodic single-index model of bench/refined.R (n = 100, p = 20) the
# four starts all ended far from the truth in a quarter of the samples, and
# some of the pool ended near it in most of those; the mean error went
# from 0.45 to 0.29.  With several directions the subsets of the pool to
# combine grow as (3p)^k, and the four starts are kept alone.  Beyond
# refine_screen_rows rows only the best end is refined: each refinement
# then costs as much as one of the four starts (at n = 10000 four more
# doubled the fit's time), and on a sample that large the local fits are
# accurate enough for the four starts to miss a basin far less often.
refine_screen_rows <- 400L
refine_screen_anchors <- 100L
refine_screen_steps <- 5L
refine_screened <- function(n) if (n <= refine_screen_rows) 4L else 1L

screened_starts <- function(Z, T, scored, kernel_vectors, control) {
  n <- nrow(Z)
  p <- ncol(Z)
  rows <- evenly_spaced(n, refine_screen_rows)
  Zs <- Z[rows, , drop = FALSE]
  moments <- local_moment_rows(Zs, T[rows, , drop = FALSE])
  scored <- scored[rows, , drop = FALSE]
  anchors <- evenly_spaced(length(rows), refine_screen_anchors)
  block <- refine_block(length(rows))
  h <- refine_bandwidth(Zs, 2 * (p + 1), anchors)
  gradients <- gradient_outer_products(Zs, Zs, moments, h, anchors, block, refine_ridge)$M
  pool <- cbind(kernel_vectors, symmetric_eigen(moment_matrix(Zs, T[rows, , drop = FALSE]))$vectors,
                symmetric_eigen(gradients)$vectors)
  ends <- future_map(seq_len(ncol(pool)), function(j) {
    B <- pool[, j, drop = FALSE]
    for (s in seq_len(refine_screen_steps)) {
      h <- refine_bandwidth(plain_product(Zs, B), 5 * 2, anchors)
      B <- mave_step(Zs, B, moments, h, anchors, block, refine_ridge)
    }
    list(B = B, score = loo_error(plain_product(Zs, B), scored))
  }, label = "quorvale-screen-%d")
  scores <- vapply(ends, `[[`, 0, "score")
  best <- order(scores)[seq_len(min(refine_screened(n), length(ends)))]
  stats::setNames(lapply(ends[best], `[[`, "B"), paste0("screened_", seq_along(best)))
}

refine_score_rows <- 2000L

refine_start_names <- c("kernel", "gradient", "least_squares", "moments")

# The refined fit on whitened predictors Z and the coded response, from the
# kernel fit `kernel_fit` (eigen_fit()).  `ks` are the dimensions to fit:
# the given one, or 1, ..., kmax when it is estimated.  One task per start
# and dimension on the future framework (no random numbers are drawn, and
# each task's result depends on its inputs alone, so the fit is the same on
# every plan), one progress step per task.  For each k the candidate (a
# start's end of either stage) with the smallest leave-one-out error of the
# tuning (loo_error()) is kept; with several k, the k whose candidate
# scores best.
refined_fit <- function(Z, response, target, kernel_fit, ks, control, progress = no_progress) {
  T <- refine_targets(response$y, target, response$classes)
  scored <- tuning_targets(response$y, target, response$classes)
  # The local regressions cost O(anchors x rows x p^2) per step: beyond
  # control$refine_rows rows they weigh that many evenly spaced rows of Z
  # (the starts and the score still read all of them).
  local <- refine_local_rows(nrow(Z), control$refine_rows)
  Zl <- Z[local, , drop = FALSE]
  Tl <- T[local, , drop = FALSE]
  attr(Tl, "leading") <- attr(T, "leading")
  # The score costs O(n^2) per candidate: beyond refine_score_rows rows it
  # is read on that many evenly spaced rows, where the candidates of a
  # large sample differ by far less than its noise.
  n <- nrow(Z)
  scored_rows <- evenly_spaced(n, refine_score_rows)
  tasks <- expand.grid(start = refine_start_names, k = ks,
                       stringsAsFactors = FALSE)
  # The starts are made here, from all the rows, and each task is sent only
  # the rows it reads and forms the moments itself: the n x O(p^2) moments
  # would be most of what goes to every worker.
  starts <- unlist(lapply(ks, function(k)
    refine_starts(Z, T, kernel_fit$vectors, k)[refine_start_names]), recursive = FALSE)
  screened <- if (1L %in% ks) screened_starts(Z, T, scored, kernel_fit$vectors, control)
  if (length(screened)) {
    tasks <- rbind(tasks, data.frame(start = names(screened), k = 1L, stringsAsFactors = FALSE))
    starts <- c(starts, screened)
  }
  ends <- future_map(seq_len(nrow(tasks)), refine_task, starts = starts, ks = tasks$k, Zl = Zl,
                     Tl = Tl, Zs = Z[scored_rows, , drop = FALSE],
                     scored = scored[scored_rows, , drop = FALSE], control = control,
                     progress = progress, label = "quorvale-refine-%d")
  table <- do.call(rbind, lapply(seq_len(nrow(tasks)), function(i)
    data.frame(k = tasks$k[i], start = tasks$start[i], stage = names(ends[[i]]), row.names = NULL,
               iterations = vapply(ends[[i]], `[[`, 0L, "iterations"),
               converged = vapply(ends[[i]], `[[`, NA, "converged"),
               score = vapply(ends[[i]], `[[`, 0, "score"), stringsAsFactors = FALSE)))
  bases <- unlist(lapply(ends, function(e) lapply(e, `[[`, "B")), recursive = FALSE)
  best <- which.min(table$score)
  table$chosen <- seq_len(nrow(table)) == best
  k <- table$k[best]
  B <- bases[[best]]
  M <- refined_matrix(Zl, local_moment_rows(Zl, Tl), B, control)
  c(refined_directions(M, B), list(M = M, dimension = k, refinement = table))
}

# One task of the refined fit: the path from start i at dimension ks[i] on
# the rows Zl (targets Tl) of the local regressions, each end scored on the
# rows Zs.
refine_task <- function(i, starts, ks, Zl, Tl, Zs, scored, control, progress) {
  path <- refine_path(Zl, local_moment_rows(Zl, Tl), starts[[i]], ks[i], control)
  progress()
  lapply(path, function(end) c(end, score = loo_error(plain_product(Zs, end$B), scored)))
}

# The rows the local regressions weigh: all n, or `rows` evenly spaced
# (no random numbers, so the fit is the same on every plan).  "auto" takes
# all up to 1e5 rows and beyond half of them, at least 1e5: on m of n rows
# the refined fit's error grows by about sqrt(n / m), and the kernel fit's
# falls as 1 / sqrt(n), so a fixed m would fall behind the kernel fit at
# large enough n.  On the rational model of bench/refine_rows.R at n = 1e6
# (4 draws) 1e5 rows and a quarter fell behind the kernel fit, half was
# level with it.  Half costs half the time and memory of all rows, and
# grows with n as the landmark kernel fit does.
refine_local_rows <- function(n, rows) {
  if (identical(rows, "auto")) rows <- max(refine_auto_rows, ceiling(n / 2))
  if (is.null(rows)) return(seq_len(n))
  evenly_spaced(n, rows)
}

refine_auto_rows <- 1e5

# The p directions of the refined fit: the k of B first, ordered by the
# refined matrix M within their span, then the rest of the eigenvectors of
# M on the orthogonal complement; the eigenvalues those of M restricted to
# each part (so that the first k need not be the largest k of M).
refined_directions <- function(M, B) {
  k <- ncol(B)
  p <- nrow(B)
  # The orthogonal complement of span(B): the eigenvectors of value 1 of
  # the projection I - B B' (its values are 1 and 0, nothing in between).
  rest <- symmetric_eigen(diag(p) - plain_tcrossprod(B))$vectors[, seq_len(p - k), drop = FALSE]
  parts <- lapply(list(B, rest), function(V) {
    e <- symmetric_eigen(plain_crossprod(V, plain_product(M, V)))
    list(vectors = plain_product(V, e$vectors), values = e$values)
  })
  list(vectors = cbind(parts[[1]]$vectors, parts[[2]]$vectors),
       values = c(parts[[1]]$values, parts[[2]]$values))
}

#' @section The refined fit:
#' With `method = "refined"` (`"kernel"`, the default, gives the kernel
#' matrix's eigenvectors alone) the directions are refined by
#' local-linear smoothing on the current sufficient predictors, in the
#' spirit of the refined outer products of gradients and of minimum average
#' variance estimation. The smoothed quantities are functions of the
#' response: for `target = "mean"` the response itself; for
#' `target = "central"` the indicators of y at or below its deciles (one
#' indicator per class for a factor) and, for a numeric y, its normal
#' scores, so that a change of spread is found as well as a change of
#' level. At each of up to `refine_anchors` points the local-linear fits
#' are weighted by a Gaussian kernel on the k current sufficient predictors
#' \eqn{u = B^T z}{u = B'z}, of the normal-reference bandwidth
#' \eqn{(4 / (k + 2))^{1/(k+4)} n^{-1/(k+4)}}{(4 / (k + 2))^(1 / (k + 4))
#' n^(-1 / (k + 4))}, widened where the median anchor would weigh fewer
#' points than a few times the number of coefficients it fits.
#'
#' Four starts are refined: the kernel fit's first k directions, the
#' identity (a first step that smooths on all the whitened predictors),
#' least squares, and the first and second moments together (the
#' least-squares coefficients and the principal Hessians of the smoothed
#' functions). For a single direction (k = 1) four more starts are
#' screened from a pool of 3p directions: every eigenvector of the kernel
#' matrix, of that moment matrix and of the outer products of the local
#' gradients on all the whitened predictors. Each takes five steps of
#' minimum average variance estimation (on at most 400 evenly spaced rows,
#' 100 of them as the anchors of the local fits),
#' and the four ends with the smallest leave-one-out error of the tuning
#' (the one, beyond 400 rows) are refined as the others are; a link that is not monotone, which the
#' moments and the kernel fit barely see, is then found more often. From
#' each start the outer products of the local gradients
#' are iterated (the working dimension halved at each step from that of the
#' start down to k), and steps of minimum average variance estimation run
#' from the start and from where the gradients end. For the central target
#' of a numeric y they run on the normal scores alone (stages `leading_mave`,
#' `leading_opg`, `leading_opg_mave`), whose gradients the noise of the indicators
#' does not blur on small samples, and from each of their ends minimum
#' average variance steps on all the smoothed functions follow
#' (`leading_mave_all`, ...), which add what only the indicators
#' see, such as a change of spread (with `mave`, those steps on all the
#' functions from the start). The minimum average variance steps
#' fit k + 1 coefficients at each anchor and widen the bandwidth to at
#' least 3 (k + 1) points' worth of weight. Each of these stages
#' stops when the subspaces of two successive steps are within `refine_tol`
#' in \eqn{\|P_a - P_b\|_F / \sqrt{2k}}{||P_a - P_b||_F / sqrt(2k)}, or
#' after `refine_iter` steps. Of the ends, the one whose k sufficient
#' predictors give the smallest leave-one-out error of the tuning score
#' (see the section on the precisions) is the fit; `refinement` lists them
#' all. The directions are the k found, ordered by the refined matrix `M`
#' (the average outer product of the local gradients on them) within their
#' span, then the eigenvectors of `M` on the rest; `eigenvalues` are those
#' of `M` on each part.
#'
#' With `dimension = NULL` the dimension is that of the kernel fit (the
#' permutation test, then the ladle), and the refinement runs at it. The
#' starts run as tasks on the [future::plan()], with a progress step each;
#' nothing random is drawn, so the fit is the same on every plan.
#' The test of no direction, the tests of each dimension and
#' [coordinate_test()] and [drop1.sdr()] are of the kernel fit's matrix
#' (kept as `kernel_M`, on the same data and precisions), from which
#' their permuted statistics are computed: refining every permuted set would
#' cost a refined fit per permutation. A refined fit has no bootstrap
#' standard errors: the bootstrap replicates are of the kernel fit and do
#' not describe the refined directions (see [vcov.sdr()]).
#'
#' Each step of the refinement costs time in (anchors x rows x p^2): some
#' 45-60 s for the whole refinement at n = 10^5 and p = 10 on one core, in
#' memory of n times (p + 1)(p + 2) / 2 plus p + 1 per smoothed function
#' (1.5 GB at n = 10^6 and p = 10, in each worker that runs a start).
#' Beyond 10^5 rows the local regressions weigh max(10^5, n / 2) evenly
#' spaced rows (`refine_rows` of [sdr_control()]: a number of rows, or
#' `NULL` for all); the starts and the leave-one-out score read all of
#' them. On m of n rows the refinement's error grows by about
#' \eqn{\sqrt{n / m}}{sqrt(n / m)}, while the kernel fit's keeps falling
#' with n: on the two-index models of `bench/refine_rows.R` (p = 10,
#' n = 20000) the refinement's error was 0.006 and 0.011 on all rows,
#' 0.009 and 0.017 on half, 0.011 and 0.025 on a quarter, against the
#' kernel fit's 0.040 and 0.025; at n = 10^6 on the second (4 draws)
#' 0.0054 on 10^5 rows, 0.0039 on a quarter and 0.0030 on half, against
#' the kernel fit's 0.0033, the refinement taking some 320 s on half the
#' rows (one core) where the landmark kernel fit took 42 s.

#' The fit then also has `method` (`"refined"`, or `"kernel"` where there
#' was nothing to refine: dimension 0 or p, or one predictor) and
#' `refinement` (the table of candidates: k, start (`"screened_1"` and
#' on, for the screened ones), stage, iterations,
#' whether the stage converged, score, and the one chosen); a refined fit
#' is of class `c("sdr_refined", "sdr")`.
#' @name sdr
#' @rdname sdr
NULL
