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
refine_screen_cve <- TRUE
refine_screened <- function(n) if (n <= refine_screen_rows) 4L else 1L

screened_starts <- function(Z, T, scored, kernel_vectors, control, count = refine_screened(nrow(Z))) {
  n <- nrow(Z)
  p <- ncol(Z)
  rows <- evenly_spaced(n, refine_screen_rows)
  Zs <- Z[rows, , drop = FALSE]
  moments <- local_moment_rows(Zs, T[rows, , drop = FALSE])
  scored <- scored[rows, , drop = FALSE]
  anchors <- evenly_spaced(length(rows), refine_screen_anchors)
  h <- refine_bandwidth(Zs, 2 * (p + 1), anchors)
  gradients <- gradient_outer_products(Zs, Zs, moments, h, anchors, refine_ridge)$M
  pool <- cbind(kernel_vectors, symmetric_eigen(moment_matrix(Zs, T[rows, , drop = FALSE]))$vectors,
                symmetric_eigen(gradients)$vectors)
  fixed <- sliced_rows(cbind(1, Zs, moment_targets(moments, p)))
  # From each direction of the pool, minimum average variance steps and, on
  # the first target (the normal scores of the central target), conditional
  # variance steps: where the predictors' law bends the local slopes (a
  # mixture) only the latter find a periodic index (on 100 rows of
  # bench/refined.R's mixture row, the truth's score 0.10 and the best end
  # of the former 0.15 in each of three samples; the latter came within
  # 0.26 of it in one).
  leading <- moment_targets(moments, p)[, 1L, drop = FALSE]
  ends <- unlist(lapply(seq_len(ncol(pool)), function(j) {
    B <- pool[, j, drop = FALSE]
    for (s in seq_len(refine_screen_steps)) {
      h <- refine_bandwidth(plain_product(Zs, B), 5 * 2, anchors)
      B <- mave_step(Zs, B, moments, h, anchors, refine_ridge, fixed)
    }
    C <- pool[, j, drop = FALSE]
    if (refine_screen_cve) {
      state <- new.env(parent = emptyenv())
      h <- refine_bandwidth(plain_product(Zs, C), 3 * 2, anchors)
      for (s in seq_len(refine_screen_steps)) C <- cve_step(Zs, C, leading, h, anchors, state)
    }
    c(list(list(B = B, score = smoother_error(plain_product(Zs, B), scored))),
      if (refine_screen_cve) list(list(B = C, score = smoother_error(plain_product(Zs, C), scored))))
  }), recursive = FALSE)
  scores <- vapply(ends, `[[`, 0, "score")
  best <- order(scores)[seq_len(min(count, length(ends)))]
  stats::setNames(lapply(ends[best], `[[`, "B"), paste0("screened_", seq_along(best)))
}

refine_start_names <- c("kernel", "gradient", "least_squares", "moments")

# Ends within refine_merge (sdr-refine.R) of each other are one
# candidate; the first end of each group (in the order of the starts and
# stages) stands for it.
refine_polish_merge <- 0.1
# The stages of the search for the candidates and of the folds stop at half
# the merge's radius, or after refine_screen_iter steps: a stage still
# moving then drifts along a flat valley of the local fits (0.013 a step
# for 30 steps, on a four-index model at n = 400), which the polish of the
# candidates follows to the end.
refine_screen_iter <- 10L

# The group of each basis in a list: the index of the first earlier basis
# (a group's first) within `radius` of it, else its own.
merged_groups <- function(bases, radius = refine_merge) {
  group <- seq_along(bases)
  for (i in seq_along(bases)[-1L]) {
    for (j in unique(group[seq_len(i - 1L)])) {
      if (basis_distance(bases[[i]], bases[[j]]) < radius) {
        group[i] <- j
        break
      }
    }
  }
  group
}

# The refined fit on whitened predictors Z and the coded response, from the
# kernel fit `kernel_fit` (eigen_fit()) of `kernel`, at dimension k.
#
# The candidates.  Each start is refined through every stage of
# refine_path(), on all rows up to refine_screen_rows of them; beyond, on
# that many evenly spaced rows with refine_screen_anchors anchors (where a
# basin is found about as well as on all n, at a fixed cost), and the
# distinct ends (merged_groups()) then take minimum average variance steps
# on all the targets and all the rows (the "polish").  The ends merged
# again, with the kernel fit's own directions, are the candidates.
#
# The choice.  A candidate's score on the rows it was fitted to is
# optimistic, the more so the more the fit adapted to them: a refined one
# chosen that way predicted birthwt worse than the kernel fit it beat on
# its own rows.  So the candidates are scored by cross-fitting: the rows
# (up to refine_crossfit_rows of them, evenly spaced) are cut into
# refine_folds folds; on the others, each candidate's procedure runs again
# from its start made there (the kernel fit, least squares and the moments
# of the training rows), through its stages, and the error of a smoother of
# the targets of the tuning on its k sufficient predictors (the
# Nadaraya-Watson smoother of the tuning score, trained on those rows) is
# read on the held-out fold.  The candidate of least error summed over the
# folds is chosen (the kernel fit on a tie: crossfit_choice()), and its end
# on all the rows is the fit.  One task per start, per polished group and per fold on the
# future framework; nothing random is drawn, so the fit is the same on every
# plan.
refined_fit <- function(Z, response, target, kernel, kernel_fit, k, control,
                        progress = no_progress) {
  T <- refine_targets(response$y, target, response$classes)
  # The local regressions cost O(anchors x rows x p^2) per step: beyond
  # control$refine_rows rows they weigh that many evenly spaced rows of Z
  # (the starts still read all of them).
  local <- refine_local_rows(nrow(Z), control$refine_rows)
  Zl <- Z[local, , drop = FALSE]
  Tl <- T[local, , drop = FALSE]
  attr(Tl, "leading") <- attr(T, "leading")
  starts <- refine_starts(Z, T, kernel_fit$vectors, k)
  scored <- tuning_targets(response$y, target, response$classes)
  if (k == 1L) starts <- c(starts, screened_starts(Z, T, scored, kernel_fit$vectors, control))
  candidates <- refine_candidates(Zl, Tl, scored[local, , drop = FALSE], starts, k, control,
                                  progress)
  table <- candidates$table
  bases <- candidates$bases
  # The candidates: the kernel fit, then each group of ends.
  kernel_B <- kernel_fit$vectors[, seq_len(k), drop = FALSE]
  kept <- which(!vapply(bases, is.null, NA))
  group <- rep(NA_integer_, length(bases))
  # Group 0 is the kernel fit's; a group of ends is named by its first row.
  merged <- merged_groups(c(list(kernel_B), bases[kept]))[-1L]
  group[kept] <- ifelse(merged == 1L, 0L, kept[pmax(merged - 1L, 1L)])
  table$group <- group
  firsts <- sort(unique(group[!is.na(group) & group > 0L]))
  table$score <- NA_real_
  table$versus_kernel <- NA_real_
  table$versus_kernel_se <- NA_real_
  per_row <- if (length(firsts))
    crossfit_scores(Z, response, target, kernel, k, table[firsts, , drop = FALSE], control,
                    progress)
  choice <- if (length(firsts)) crossfit_choice(per_row) else 1L
  if (length(firsts)) {
    d <- per_row[, -1L, drop = FALSE] - per_row[, 1L]
    table$score[firsts] <- colMeans(per_row[, -1L, drop = FALSE])
    table$versus_kernel[firsts] <- colMeans(d)
    table$versus_kernel_se[firsts] <- apply(d, 2L, paired_se, attr(per_row, "fold"))
  }
  kernel_row <- data.frame(start = "kernel", stage = "none", iterations = 0L, converged = NA,
                           polish = NA_integer_, group = 0L, own_score = NA_real_,
                           score = if (length(firsts)) mean(per_row[, 1L]) else NA_real_,
                           versus_kernel = NA_real_, versus_kernel_se = NA_real_)
  table <- rbind(kernel_row, table[c("start", "stage", "iterations", "converged", "polish",
                                     "group", "own_score", "score", "versus_kernel",
                                     "versus_kernel_se")])
  chosen_group <- if (choice == 1L) 0L else firsts[choice - 1L]
  table$chosen <- c(chosen_group == 0L, seq_along(group) == chosen_group)
  table <- cbind(k = k, table)
  rownames(table) <- NULL
  if (chosen_group == 0L)
    return(c(kernel_fit[c("vectors", "values", "M")], list(dimension = k, refinement = table)))
  B <- bases[[chosen_group]]
  M <- refined_matrix(Zl, local_moment_rows(Zl, Tl), B, control)
  c(refined_directions(M, B), list(M = M, dimension = k, refinement = table))
}

# The candidates of refined_fit(): a table (start, stage, iterations,
# converged, polish: the iterations of the polish or NA) and their bases,
# one per row.
refine_candidates <- function(Z, T, scored, starts, k, control, progress = no_progress) {
  n <- nrow(Z)
  screen <- n > refine_screen_rows
  rows <- evenly_spaced(n, refine_screen_rows)
  anchors <- if (screen) evenly_spaced(length(rows), refine_screen_anchors)
  # All the starts in one task, so that their paths share their ends (see
  # refine_path()), to the precision of the merge only: the polish follows.
  Ts <- T[rows, , drop = FALSE]
  attr(Ts, "leading") <- attr(T, "leading")
  ends <- future_map(list(starts), refine_start_paths, k = k, Z = Z[rows, , drop = FALSE],
                     T = Ts, control = control, anchors = anchors,
                     tol = max(control$refine_tol, refine_merge / 2),
                     iter = min(control$refine_iter, refine_screen_iter),
                     progress = progress, label = "quorvale-refine-%d")[[1L]]
  table <- do.call(rbind, lapply(seq_along(starts), function(i)
    data.frame(start = names(starts)[i], stage = names(ends[[i]]), row.names = NULL,
               iterations = vapply(ends[[i]], `[[`, 0L, "iterations"),
               converged = vapply(ends[[i]], `[[`, NA, "converged"),
               polish = NA_integer_, stringsAsFactors = FALSE)))
  bases <- unlist(lapply(ends, function(e) lapply(e, `[[`, "B")), recursive = FALSE)
  names(bases) <- NULL
  # The polish of each group in turn, in one task (one that meets the end
  # of an earlier one stops there).  On a subset the ends are as far apart
  # as their noise there: those within refine_polish_merge of each other
  # are polished once.
  group <- merged_groups(bases, if (screen) refine_polish_merge else refine_merge)
  firsts <- unique(group)
  # Beyond refine_crossfit_candidates groups, those whose ends predict the
  # rows of the search best (the screening's leave-one-out score) are
  # polished and go on to the choice; the others are dropped.
  table$own_score <- NA_real_
  if (length(firsts) > refine_crossfit_candidates) {
    table$own_score[firsts] <- vapply(firsts, function(i)
      smoother_error(plain_product(Z[rows, , drop = FALSE], bases[[i]]),
                     scored[rows, , drop = FALSE]), 0)
    kept <- sort(firsts[order(table$own_score[firsts])[seq_len(refine_crossfit_candidates)]])
    group[!group %in% kept] <- NA_integer_
    firsts <- kept
  }
  polished <- future_map(list(bases[firsts]), polish_paths, stages = table$stage[firsts], k = k,
                         Z = Z, T = T, control = control, tol = control$refine_tol,
                         label = "quorvale-polish-%d")[[1L]]
  for (g in seq_along(firsts)) {
    members <- which(group == firsts[g])
    table$polish[members] <- polished[[g]]$iterations
    bases[members] <- list(polished[[g]]$B)
  }
  bases[is.na(group)] <- list(NULL)
  list(table = table, bases = bases)
}

# The paths of the starts through all the stages (refine_path()), in
# order, each stopping where it meets an end of those before it.
refine_start_paths <- function(starts, k, Z, T, control, anchors, tol, iter, progress) {
  moments <- local_moment_rows(Z, T)
  known <- new.env(parent = emptyenv())
  lapply(starts, function(B0) {
    ends <- refine_path(Z, moments, B0, k, control, anchors = anchors, tol = tol, known = known,
                        iter = iter)
    progress()
    ends
  })
}

# The polish of the ends of the stages `stages` on all the rows, to `tol`:
# minimum average variance steps on the targets of the stage (the leading
# ones for a stage on them alone, see refine_path()), in order, each
# stopping where it meets the end of one before it.
polish_paths <- function(bases, stages, k, Z, T, control, tol) {
  moments <- local_moment_rows(Z, T)
  known <- new.env(parent = emptyenv())
  lapply(seq_along(bases), function(i) {
    kind <- polish_stage(stages[i])
    refine_path(Z, moments, bases[[i]], k, control, ends = kind, tol = tol, known = known)[[kind]]
  })
}

polish_stage <- function(stage) {
  if (stage == "cve") return("cve")
  if (startsWith(stage, "leading_") && !endsWith(stage, "_all")) "leading_mave" else "mave"
}

# The cross-fitted errors of the kernel fit and of the candidates of
# `table` (one row each: start, stage, and polish, NA where the candidate
# was not polished), in that order: see refined_fit().
# Ten folds up to 200 rows, five beyond: on 80 of 100 rows at p = 20 the
# refinement of a periodic index fails more often than on 90, and the
# choice then keeps the kernel fit where the refinement on all 100 rows
# would have found the index.
refine_fold_count <- function(n) if (n <= 200L) 10L else 5L
refine_crossfit_rows <- 1000L
refine_crossfit_candidates <- 3L

crossfit_scores <- function(Z, response, target, kernel, k, table, control, progress = no_progress) {
  rows <- evenly_spaced(nrow(Z), refine_crossfit_rows)
  folds <- refine_fold_count(length(rows))
  fold <- (seq_along(rows) - 1L) %% folds + 1L
  scored <- tuning_targets(response$y, target, response$classes)[rows, , drop = FALSE]
  errors <- future_map(seq_len(folds), crossfit_fold, Z = Z[rows, , drop = FALSE],
                       response = held_rows(response, rows), scored = scored, fold = fold,
                       target = target, kernel = kernel, k = k, table = table,
                       control = control, progress = progress, chunks = folds,
                       label = "quorvale-crossfit-%d")
  # Row by row, in the order of the rows, per target.
  per_row <- matrix(0, length(rows), nrow(table) + 1L)
  for (f in seq_len(folds)) per_row[fold == f, ] <- errors[[f]]
  structure(per_row / ncol(scored), fold = fold)
}

# The candidate chosen from the cross-fitted errors of each held-out row
# (a column per candidate, the kernel fit's first): the refined candidate
# of least mean error, where it beats the kernel fit's directions by more
# than `se` standard errors of the mean of their paired differences
# (paired_se()); else the kernel fit's (1).
# A one-standard-error rule (se = 1) was measured against the least mean
# (se = 0), both with the response model cross-validated on refitted
# directions (fold_fit_directions()): on 12 sets of bench/prediction.R
# (20 repeats) the two predicted alike, within 0.005 of lm's error on
# every set, and neither put mtcars (+0.03) or rock (+0.02) level with the
# kernel fit; on bench/refined.R's models (20 replicates) the rule kept
# the kernel fit's directions where the refined ones were far better,
# adding 0.086 (SE 0.059), 0.059 (0.041), 0.076 (0.052) and 0.029 (0.029)
# to the errors of the periodic, mixture, log-link and three-squares rows
# (nothing elsewhere, never less), and it missed the change of spread of
# test-refined.R.  So
# the least mean is chosen, and the table reports each candidate's
# difference from the kernel fit and its standard error.
refine_choice_se <- 0
crossfit_choice <- function(per_row, se = refine_choice_se) {
  if (ncol(per_row) < 2L) return(1L)
  best <- 1L + which.min(colMeans(per_row[, -1L, drop = FALSE]))
  d <- per_row[, best] - per_row[, 1L]
  if (mean(d) + se * paired_se(d, attr(per_row, "fold")) < 0) best else 1L
}

# The standard error of the mean of the differences d of the rows, from
# their totals over the folds: the rows of a fold are predicted by one fit
# made without them, so they err together, and the folds are the
# replicates.
paired_se <- function(d, fold) {
  totals <- vapply(split(d, fold), sum, 0)
  sqrt(length(totals)) * stats::sd(totals) / length(d)
}

# The response of some rows (its coding stays that of all the rows; each
# fold codes its training rows again).
held_rows <- function(response, rows) {
  out <- response
  out$values <- response$values[rows]
  out$y <- response$y[rows]
  out
}

# One fold: the candidates' procedures on the other folds, each scored on
# this one.
crossfit_fold <- function(f, Z, response, scored, fold, target, kernel, k, table, control,
                          progress) {
  train <- fold != f
  test <- !train
  Zt <- Z[train, , drop = FALSE]
  yt <- if (response$classes) response$y[train] else code_response(response$values[train], target)$y
  # The kernel's M itself on the training rows: its landmarks are rows of
  # all of them, and a fold has at most refine_crossfit_rows.
  kernel$landmarks <- NULL
  kernel_vectors <- eigen_fit(kernel_M(Zt, yt, kernel))$vectors
  error_of <- function(B) heldout_error(plain_product(Zt, B), scored[train, , drop = FALSE],
                                        plain_product(Z[test, , drop = FALSE], B),
                                        scored[test, , drop = FALSE])
  errors <- cbind(error_of(kernel_vectors[, seq_len(k), drop = FALSE]))
  bases <- candidate_refits(Zt, refine_targets(yt, target, response$classes),
                            tuning_targets(yt, target, response$classes), kernel_vectors, k,
                            table, control)
  for (B in bases) errors <- cbind(errors, error_of(B))
  progress()
  errors
}

# The candidates of `table` (a row each: start, stage) refitted on other
# rows: on whitened predictors Z with the targets T of refine_targets() and
# S of the tuning, from the kernel fit's directions there, each
# candidate's procedure runs from its start made on these rows (the kernel
# fit, least squares, the moments) through its stages, as the search runs
# them, and its polish on all the rows, to 0.01 or ten steps.  A screened
# start is not the same direction from one set of rows to another: a
# candidate from any screened start runs from the best of these rows'
# screening.  A list of p x k bases, one per row of `table`.
candidate_refits <- function(Z, T, S, kernel_vectors, k, table, control) {
  starts <- refine_starts(Z, T, kernel_vectors, k)
  screened <- grepl("^screened_", table$start)
  if (any(screened)) starts$screened <- screened_starts(Z, T, S, kernel_vectors, control, 1L)[[1L]]
  n <- nrow(Z)
  rows <- evenly_spaced(n, refine_screen_rows)
  anchors <- if (n > refine_screen_rows) evenly_spaced(length(rows), refine_screen_anchors)
  Ts <- T[rows, , drop = FALSE]
  attr(Ts, "leading") <- attr(T, "leading")
  Zs <- Z[rows, , drop = FALSE]
  moments <- local_moment_rows(Zs, Ts)
  all_moments <- if (n > refine_screen_rows) local_moment_rows(Z, T) else moments
  tol <- max(control$refine_tol, refine_merge / 2)
  iter <- min(control$refine_iter, refine_screen_iter)
  paths <- list()
  lapply(seq_len(nrow(table)), function(i) {
    start <- if (screened[i]) "screened" else table$start[i]
    stage <- table$stage[i]
    paths[[start]] <<- refine_path(Zs, moments, starts[[start]], k, control, ends = stage,
                                   anchors = anchors, tol = tol, iter = iter,
                                   from = if (is.null(paths[[start]])) list() else paths[[start]])
    kind <- polish_stage(stage)
    refine_path(Z, all_moments, paths[[start]][[stage]]$B, k, control, ends = kind, tol = tol,
                iter = iter)[[kind]]$B
  })
}

# The refined fit's directions refitted on other rows (a fold of the
# response model's cross-validation): the candidate chosen (a row of the
# fit's table) refitted there by candidate_refits() at the fit's dimension
# k, then ordered as refined_fit() orders them; all p directions.
refined_refit <- function(Z, response, target, kernel_vectors, candidate, k, control) {
  T <- refine_targets(response$y, target, response$classes)
  S <- tuning_targets(response$y, target, response$classes)
  B <- candidate_refits(Z, T, S, kernel_vectors, k, candidate, control)[[1L]]
  local <- refine_local_rows(nrow(Z), control$refine_rows)
  Tl <- T[local, , drop = FALSE]
  attr(Tl, "leading") <- attr(T, "leading")
  Zl <- Z[local, , drop = FALSE]
  refined_directions(refined_matrix(Zl, local_moment_rows(Zl, Tl), B, control), B)$vectors
}

# The squared error of the Nadaraya-Watson smoother of the targets St on
# the training sufficient predictors Ut (the normal-reference bandwidth of
# their count, as loo_error() takes it) at each held-out row Uh, against
# its targets Sh, summed over the targets.  A held-out row with no training
# row within reach of the kernel is predicted by the training mean.
heldout_error <- function(Ut, St, Uh, Sh) {
  n <- nrow(Ut)
  k <- ncol(Ut)
  m <- ncol(St)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  T1 <- cbind(St, 1)
  right <- cbind(-2 * Uh, rowSums(Uh^2), 1)
  sums <- NULL
  for (rows in row_blocks(n)) {
    Ur <- Ut[rows, , drop = FALSE]
    W <- kernel_weights(plain_tcrossprod(cbind(Ur, 1, rowSums(Ur^2)), right), h)
    part <- weights_crossprod(W, weight_slices(T1[rows, , drop = FALSE]))
    sums <- if (is.null(sums)) part else sums + part
  }
  means <- smoothed_means(sums, m)
  fitted <- means$fitted
  alone <- means$alone
  if (any(alone)) fitted[alone, ] <- rep(colMeans(St), each = sum(alone))
  rowSums((fitted - Sh)^2)
}

# The smoother's weighted means from its sums (a column a target, then the
# weights); `alone` marks the rows that no row weighs on, whose means are
# left to the caller.
smoothed_means <- function(sums, m) {
  weight <- sums[, m + 1L]
  fitted <- sums[, seq_len(m), drop = FALSE]
  alone <- weight == 0
  fitted[!alone, ] <- fitted[!alone, , drop = FALSE] / weight[!alone]
  list(fitted = fitted, alone = alone)
}

# The leave-one-out error of that smoother on the rows it is fitted to
# (the screening's score, on at most refine_screen_rows rows): the mean
# squared error per row and target.
smoother_error <- function(U, S) {
  n <- nrow(U)
  k <- ncol(U)
  m <- ncol(S)
  h <- (4 / (k + 2))^(1 / (k + 4)) * n^(-1 / (k + 4))
  T1 <- cbind(S, 1)
  norms <- rowSums(U^2)
  sums <- NULL
  for (rows in row_blocks(n)) {
    W <- anchor_weights(U, rows, seq_len(n), norms, h)
    W[cbind(seq_along(rows), rows)] <- 0
    part <- weights_crossprod(W, weight_slices(T1[rows, , drop = FALSE]))
    sums <- if (is.null(sums)) part else sums + part
  }
  means <- smoothed_means(sums, m)
  fitted <- means$fitted
  alone <- means$alone
  if (any(alone))
    fitted[alone, ] <- sweep(-S[alone, , drop = FALSE], 2L, colSums(S), `+`) / (n - 1)
  sum((fitted - S)^2) / (n * m)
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
  if (is.null(rows) || n <= rows) return(seq_len(n))
  unique(round(seq(1, n, length.out = rows)))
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
#' 100 of them as the anchors of the local fits), and the four ends with
#' the smallest leave-one-out error of the tuning smoother (the one, beyond
#' 400 rows) are refined as the others are; a link that is not monotone,
#' which the moments and the kernel fit barely see, is then found more
#' often. From each start the outer products of the local gradients are
#' iterated (the working dimension halved at each step from that of the
#' start down to k), and steps of minimum average variance estimation run
#' from the start and from where the gradients end. For the central target
#' of a numeric y they run on the normal scores alone (stages
#' `leading_mave`, `leading_opg`, `leading_opg_mave`), whose gradients the
#' noise of the indicators does not blur on small samples, and from each of
#' their ends minimum average variance steps on all the smoothed functions
#' follow (`leading_mave_all`, ...), which add what only the indicators
#' see, such as a change of spread (with `mave`, those steps on all the
#' functions from the start). The minimum average variance steps fit k + 1
#' coefficients at each anchor and widen the bandwidth to at least 3 (k + 1)
#' points' worth of weight. For one direction a stage of conditional
#' variance estimation runs from each start too (`cve`: the direction that
#' minimises the average over the anchors of the kernel-weighted variance of
#' the normal scores, or of y for the mean target, about their local mean,
#' by steps of gradient descent with Armijo's rule), and the screening takes
#' five such steps from each direction of its pool besides the others: a
#' local mean is not misled where the predictors' law bends the local
#' slopes (a mixture of two clouds, say).
#'
#' This search runs on at most 400 evenly spaced rows (beyond, with 100
#' anchors), each stage stopping when two successive subspaces are within
#' the larger of `refine_tol` and 0.01 in
#' \eqn{\|P_a - P_b\|_F / \sqrt{2k}}{||P_a - P_b||_F / sqrt(2k)}, after 10
#' steps, or where it comes within 0.02 of an end that an earlier stage of
#' the same kind reached (the stages mostly meet in a few places). Ends
#' within 0.02 of each other (0.1 when the search ran on a subset of the
#' rows) are one candidate; up to three of them (those whose leave-one-out
#' error on the rows of the search is least) are then polished on all the
#' rows by minimum average variance steps (on the normal scores for an end
#' on them alone) until two steps are within `refine_tol`, or after
#' `refine_iter` steps. The polished ends, merged again with the kernel
#' fit's own first k directions, are the candidates.
#'
#' \strong{How the candidate is chosen.} A candidate's error on the rows it
#' was fitted to is optimistic, the more so the more the fit adapted to
#' them. So the candidates are scored on rows they were not fitted to, by
#' cross-fitting: the rows (up to 1000 of them, evenly spaced) are cut into
#' ten folds (five beyond 200 rows), taken in turn; on the other folds each
#' candidate's procedure runs again from its start made there (the kernel
#' fit, least squares, the moments and, for a screened start, the best of
#' the screening on those rows), through its stages to 0.01 and its polish,
#' and the Nadaraya-Watson smoother of the tuning score (the indicators of
#' y at its deciles, or y itself for the mean target, on the k sufficient
#' predictors, at the normal-reference bandwidth) fitted on those folds
#' predicts the held-out one. The candidate whose squared error summed over
#' the folds is least is chosen, the kernel fit's directions on a tie, and
#' its end on all the rows is the fit (the kernel fit itself, its M and
#' eigenvalues, when its directions are chosen). `refinement` lists every
#' end and each candidate's cross-fitted `score`, with its mean difference
#' from the kernel fit's (`versus_kernel`) and that difference's standard
#' error (`versus_kernel_se`, from the folds' totals: the rows of a fold
#' share one fit); a difference within a standard error or two says the
#' data hardly tell the two apart. (Keeping the kernel fit unless a
#' refined candidate beats it by a standard error predicted held-out data
#' no better on `bench/prediction.R` and lost much of the refinement's
#' accuracy on the simulated models of `bench/refined.R`.)
#'
#' The directions are the k found, ordered by the refined matrix `M` (the
#' average outer product of the local gradients on them) within their
#' span, then the eigenvectors of `M` on the rest; `eigenvalues` are those
#' of `M` on each part.
#'
#' With `dimension = NULL` the dimension is that of the kernel fit (the
#' permutation test, then the ladle), and the refinement runs at it. The
#' search, the polish and each fold run as tasks on the [future::plan()],
#' with a progress step for each start and fold; nothing random is drawn,
#' so the fit is the same on every plan.
#' The test of no direction, the tests of each dimension and
#' [coordinate_test()] and [drop1.sdr()] are of the kernel fit's matrix
#' (kept as `kernel_M`, on the same data and precisions), from which
#' their permuted statistics are computed: refining every permuted set would
#' cost a refined fit per permutation. A refined fit has no bootstrap
#' standard errors: the bootstrap replicates are of the kernel fit and do
#' not describe the refined directions (see [vcov.sdr()]).
#'
#' Each step of the refinement costs time in (anchors x rows x p^2) (at
#' p = 20 on one core, with OpenBLAS: about 1.3 s at n = 2000 and k = 2,
#' 5 s at n = 400 and k = 4, 3 s at n = 10^4 and k = 2), in
#' memory of n times (p + 1)(p + 2) / 2 plus p + 1 per smoothed function
#' (1.5 GB at n = 10^6 and p = 10, in the worker that runs the polish).
#' Beyond 10^5 rows the local regressions weigh max(10^5, n / 2) evenly
#' spaced rows (`refine_rows` of [sdr_control()]: a number of rows, or
#' `NULL` for all); the starts read all of them, the cross-fitting at most
#' 1000 evenly spaced ones. On m of n rows the refinement's error grows by about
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
#' `refinement` (the table of candidates: k, start (`"kernel"` with stage
#' `"none"` for the kernel fit's directions, `"screened_1"` and on for the
#' screened starts), stage, iterations and whether the stage converged in
#' the search, the iterations of the polish, the group of ends it belongs
#' to, the leave-one-out error on the rows of the search where more than
#' three groups were ranked by it, the cross-fitted score of each
#' candidate, its difference from the kernel fit's and the standard error
#' of that, and the one chosen); a refined fit is of class
#' `c("sdr_refined", "sdr")`.
#' @name sdr
#' @rdname sdr
NULL
