# The landmark (Nystrom) approximation of the matrix M of the composites.
#
# With A the n x n kernel matrix (A_ij = w_i w_j K_ij: w = y for the mean
# target, whose values weigh the kernel, w = 1 for the central one, whose
# kernel K takes y as a coordinate), the composite is
#   n^2 M = alpha Z'AZ - beta Z' diag(A 1) Z + theta (1'A1) I,
#   alpha = theta^2 + (theta + 1)^2,  beta = 2 theta (theta + 1).
# m landmark rows L stand for all of them through K ~ K_nL K_LL^-1 K_Ln.
# With K_LL + eps I = R'R, G = (w Z)' K_nL, k = K_Ln w and v = K_LL^-1 k:
#   Z'AZ       ~ (G R^-1)(G R^-1)'
#   Z'diag(A1)Z ~ sum_l v_l H_l,  H_l = sum_i w_i K_il z_i z_i'
#   1'A1       ~ k'v
# Every piece is a sum over the rows of a product with a chunk of K_nL, so
# one pass over the rows in chunks gives them all, each chunk a few BLAS
# products, and a set of landmarks grown later adds columns only.  With
# every row a landmark the approximation is the composite itself.

# Bytes of K_nL (with the temporaries that build it) held at once by one
# chunk of rows: small, as every worker of a bootstrap holds one besides
# its resample.
landmark_budget <- 2^25

# The coordinates the kernel is a plain Gaussian of, exp(-|u_a - u_l|^2 / 2):
# sqrt(theta) z, and for a numeric response of the central target also
# sqrt(theta_y) y.  A factor's codes stay out: their kernel is the indicator
# of the same class, taken exactly.
kernel_coordinates <- function(Z, y, theta, theta_y, central, classes) {
  U <- sqrt(theta) * Z
  if (central && !classes) U <- cbind(U, sqrt(theta_y) * y)
  U
}

# The kernel between the rows of Ua and of Ul, its exponent in one BLAS
# product (gaussian-exponent.R).  For a factor, times the indicator of the
# same class.
landmark_kernel <- function(Ua, Ul, ya, yl, classes) {
  e <- tcrossprod(exponent_left(Ua), exponent_right(Ul))
  K <- exp(e)
  if (classes) K <- K * outer(ya, yl, `==`)
  K
}

# Bytes of the whole K_nL that a computation keeps from its first pass for
# its second, in place of forming it again (about half the time).  Whether
# it is kept depends on n and m alone, and a kept K_nL is computed in this
# process: the result is the same on every plan.
landmark_keep <- 2^29

# The chunks of `rows` (their positions) for m landmark columns:
# consecutive runs, as many rows as the budget allows (at least one row,
# at most all).
landmark_chunks <- function(rows, m, budget = landmark_budget) {
  size <- max(1L, min(length(rows), floor(budget / (8 * 3 * max(m, 1L)))))
  unname(split(rows, ceiling(seq_along(rows) / size)))
}

# What the passes read.  Z (n x p) and the coded response y (the values for
# the mean target, the scores or class codes for the central one) are
# those of the data; a replicate of them (replicates.R) adds the rows'
# counts and the map of its coordinates, z*_i = z_i A - shift, so that it
# is never a copy of the data: each chunk
# of rows is mapped when a pass reaches it.  w are the weights of the
# kernel (y for the mean target, 1 for the central one, times the counts),
# `active` the rows of nonzero weight (NULL: all), `size` the number of
# rows the matrix is of (the sum of the counts).
landmark_problem <- function(Z, y, theta, theta_y, target, classes, counts = NULL,
                             map = NULL) {
  central <- target == "central"
  w <- if (central) rep(1, nrow(Z)) else y
  if (!is.null(counts)) w <- w * counts
  list(Z = Z, y = y, w = w, theta = theta, theta_y = theta_y, central = central,
       classes = central && classes, map = map,
       active = if (!is.null(counts)) which(counts > 0),
       size = if (is.null(counts)) nrow(Z) else sum(counts))
}

# The rows of the problem that carry weight.
active_rows <- function(problem)
  if (is.null(problem$active)) seq_len(nrow(problem$Z)) else problem$active

# The coordinates of the rows `rows` under a map (replicates.R): R's own
# products, the same doubles whatever the BLAS.
mapped_rows <- function(Z, map, rows) {
  out <- Z[rows, , drop = FALSE]
  if (!is.null(map$A)) out <- plain_product(out, map$A)
  if (!is.null(map$shift)) out <- sweep(out, 2L, map$shift)
  out
}

# One chunk of rows of a problem: their coordinates, response, weights and
# kernel coordinates.
problem_chunk <- function(problem, rows) {
  Z <- if (is.null(problem$map)) problem$Z[rows, , drop = FALSE]
       else mapped_rows(problem$Z, problem$map, rows)
  y <- problem$y[rows]
  list(Z = Z, y = y, w = problem$w[rows],
       U = kernel_coordinates(Z, y, problem$theta, problem$theta_y, problem$central,
                              problem$classes))
}

# The first pass of one chunk of rows of the problem p against the
# landmarks (their kernel coordinates Ul and codes yl): G = (w Z)' K_nL
# (p x m), k = K_Ln w, and the chunk of K_nL itself when it is kept.  The
# second, given v: Z' diag(w K_nL v) Z, from the kept chunk K or formed
# again.
first_pass <- function(rows, p, Ul, yl, v, K, keep, progress) {
  chunk <- problem_chunk(p, rows)
  K <- landmark_kernel(chunk$U, Ul, chunk$y, yl, p$classes)
  out <- list(G = crossprod(chunk$w * chunk$Z, K), k = drop(crossprod(K, chunk$w)),
              K = if (keep) list(K))
  progress()
  out
}

second_pass <- function(rows, p, Ul, yl, v, K, keep, progress) {
  chunk <- problem_chunk(p, rows)
  if (is.null(K)) K <- landmark_kernel(chunk$U, Ul, chunk$y, yl, p$classes)
  out <- crossprod(chunk$Z, drop(chunk$w * (K %*% v)) * chunk$Z)
  progress()
  out
}

# The rows of a problem, as a problem of its own (its coordinates mapped).
problem_rows <- function(problem, rows) {
  Z <- if (is.null(problem$map)) problem$Z[rows, , drop = FALSE]
       else mapped_rows(problem$Z, problem$map, rows)
  problem$Z <- Z
  problem[c("y", "w")] <- lapply(problem[c("y", "w")], function(a) a[rows])
  problem$map <- NULL
  problem$active <- NULL
  problem
}

# The kernel coordinates and codes of the landmark rows l.
landmark_rows <- function(problem, l) {
  chunk <- problem_chunk(problem, l)
  list(U = chunk$U, y = chunk$y)
}

# Chunks whose sums are added together before they join the others'.  A
# pass adds its chunks' results in this grouping whatever the plan, and a
# worker's share of a pass is whole groups, so the result depends on n and
# m alone, and a pass holds one sum a group, never one a chunk (at n =
# 10^6 and m = 2048, the chunks' sums alone were 1 GB).
landmark_group <- 32L

# The sum of the results of `pass` over the chunks of one group, added in
# their order; with `keep`, the group's chunks of K_nL beside it.
group_sum <- function(chunks, kept, pass, problem, marks, v, keep, progress) {
  total <- NULL
  for (i in seq_along(chunks)) {
    part <- pass(chunks[[i]], p = problem, Ul = marks$U, yl = marks$y, v = v,
                 K = kept[[i]], keep = keep, progress = progress)
    total <- if (is.null(total)) part else add_sums(total, part)
    collect_scratch()
  }
  total
}

# A chunk's scratch collected as soon as it is done with (a minor
# collection, about a millisecond): the collector's threshold may be that
# of a much larger session, which a forked worker inherits (at n = 10^6 a
# fit's session holds 0.8 GB and its threshold is 0.9 GB), and under it a
# worker let hundreds of MB of scratch pile up in pages it then owns.
collect_scratch <- function() invisible(gc(verbose = FALSE, full = FALSE))

add_sums <- function(a, b) {
  if (!is.list(a)) return(a + b)
  list(G = a$G + b$G, k = a$k + b$k, K = if (!is.null(a$K)) c(a$K, b$K))
}

# The groups of one share of a pass, on a worker: its rows sent as a
# problem of their own, their chunks numbered within it.
run_pass_share <- function(share, pass, marks, v, progress)
  lapply(share$groups, function(g)
    group_sum(share$chunks[g], NULL, pass, share$problem, marks, v, FALSE, progress))

# A pass over the chunks of rows against the landmark rows l: in this
# process when K_nL is kept or read from `kept` (its chunks), or when
# `spread` is FALSE (a replicate, itself one task of a worker), otherwise
# on the future plan, each worker sent only the rows of its share of the
# groups of chunks.  The groups' sums are added in their order.
landmark_pass <- function(pass, problem, l, chunks, v = NULL, kept = NULL, keep = FALSE,
                          progress = no_progress, spread = TRUE) {
  marks <- landmark_rows(problem, l)
  groups <- unname(split(seq_along(chunks), ceiling(seq_along(chunks) / landmark_group)))
  workers <- if (spread) future::nbrOfWorkers() else 1L
  sums <- if (keep || !is.null(kept) || length(groups) == 1L || workers <= 1)
    lapply(groups, function(g)
      group_sum(chunks[g], if (!is.null(kept)) kept[g], pass, problem, marks, v, keep, progress))
  else {
    owner <- ceiling(seq_along(groups) / ceiling(length(groups) / min(workers, length(groups))))
    shares <- lapply(unname(split(groups, owner)), function(own) {
      ids <- unlist(own, use.names = FALSE)
      rows <- unlist(chunks[ids], use.names = FALSE)
      local <- split(seq_along(rows), rep(seq_along(ids), lengths(chunks[ids])))
      list(problem = problem_rows(problem, rows), chunks = unname(local),
           groups = unname(split(seq_along(ids), rep(seq_along(own), lengths(own)))))
    })
    unlist(future_map(shares, run_pass_share, pass = pass, marks = marks, v = v,
                      progress = progress, label = "quorvale-landmarks-%d"),
           recursive = FALSE, use.names = FALSE)
  }
  Reduce(add_sums, sums)
}

# The first-pass sums of more landmark columns joined to those before; the
# kept chunks of K_nL too, while they fit the budget of kept bytes.
join_sums <- function(a, b)
  list(G = cbind(a$G, b$G), k = c(a$k, b$k),
       K = if (!is.null(a$K) && !is.null(b$K)) Map(cbind, a$K, b$K))

# Whether K_nL for n rows and m landmarks is kept between the passes.
keep_kernel <- function(n, m) 8 * n * m <= landmark_keep

# M from the first-pass sums over the landmark rows l (on the chunks of
# rows they were made on).  K_LL gets the smallest jitter eps I that lets
# its Cholesky factor be formed (starting near the rounding of its
# entries): a landmark close to another makes K_LL nearly singular, and the
# directions it loses are those the landmarks cannot tell apart.  chol()
# reads the upper triangle alone; K_LL is formed again for each jitter
# tried rather than kept beside its factor, so that two m x m matrices are
# held at once (1 GB at the cap of 8192 landmarks), not four.
landmark_matrix <- function(sums, problem, l, chunks, progress = no_progress, spread = TRUE) {
  p <- ncol(problem$Z)
  m <- length(l)
  n <- problem$size
  theta <- problem$theta
  marks <- landmark_rows(problem, l)
  eps <- 16 * m * .Machine$double.eps
  repeat {
    R <- tryCatch(chol(jittered_kernel(marks, problem$classes, eps)), error = function(e) NULL)
    if (!is.null(R)) break
    eps <- eps * 16
  }
  X <- backsolve(R, t(sums$G), transpose = TRUE)
  v <- backsolve(R, backsolve(R, sums$k, transpose = TRUE))
  D <- landmark_pass(second_pass, problem, l, chunks, v, kept = sums$K, progress = progress,
                     spread = spread)
  alpha <- theta^2 + (theta + 1)^2
  beta <- 2 * theta * (theta + 1)
  M <- (alpha * crossprod(X) - beta * D + diag(theta * sum(sums$k * v), p)) / n^2
  M <- (M + t(M)) / 2
  dimnames(M) <- list(colnames(problem$Z), colnames(problem$Z))
  structure(M, landmarks = m)
}

# K_LL + eps I, formed a block of 1024 columns at a time into one m x m
# matrix.
jittered_kernel <- function(marks, classes, eps) {
  m <- nrow(marks$U)
  K <- matrix(0, m, m)
  for (b in split(seq_len(m), ceiling(seq_len(m) / 1024))) {
    Kb <- landmark_kernel(marks$U, marks$U[b, , drop = FALSE], marks$y, marks$y[b], classes)
    on <- cbind(b, seq_along(b))
    Kb[on] <- Kb[on] + eps
    K[, b] <- Kb
  }
  K
}

# The landmark rows l without the repeats of a point (a resample draws some
# rows twice; discrete predictors repeat rows): a repeated landmark adds
# nothing and makes K_LL singular.
distinct_landmarks <- function(problem, l) {
  marks <- landmark_rows(problem, l)
  l[!duplicated(cbind(marks$U, marks$y))]
}

# The approximate M on whitened Z and the coded response y (the values for
# the mean target, the scores or class codes for the central one) with the
# landmark rows l.
landmark_M <- function(Z, y, theta, theta_y, target, classes, l, progress = no_progress,
                       budget = landmark_budget) {
  problem <- landmark_problem(Z, y, theta, theta_y, target, classes)
  problem_M(problem, l, progress, budget)
}

# The approximate M of a problem (landmark_problem(), the data's or a
# replicate's) at the landmark rows l.  `spread`: its passes shared out on
# the plan; `keep`: K_nL kept between them, when it fits the budget.
problem_M <- function(problem, l, progress = no_progress, budget = landmark_budget,
                      spread = TRUE, keep = TRUE) {
  l <- distinct_landmarks(problem, l)
  rows <- active_rows(problem)
  chunks <- landmark_chunks(rows, length(l), budget)
  sums <- landmark_pass(first_pass, problem, l, chunks,
                        keep = keep && keep_kernel(length(unlist(chunks)), length(l)),
                        progress = progress, spread = spread)
  landmark_matrix(sums, problem, l, chunks, progress, spread)
}

# "auto": exact up to this many rows.  Below it one composite call costs no
# more than the approximation at the landmarks the subspace needs (p = 10:
# 0.09 s exact against 0.09 s with 256 landmarks at n = 5000, 1.4 s against
# 0.4 s at n = 20000, one core).
landmark_exact_rows <- 10000L

# "auto" starts from this many landmarks and doubles them up to the cap:
# 8192, and the last doubling within n / 32, which keeps the approximation
# several times cheaper than the exact M (its cost is about n m against
# n^2 / 4 for the exact one).
# Where the leading directions are noise (y independent of the predictors)
# they turn at every step and the growth ends at the cap; the permutation
# test stays valid, as it computes the same approximation on every
# permutation.
landmark_start <- 256L
landmark_cap <- 8192L
landmark_most <- function(n)
  min(n, landmark_cap, landmark_start * 2^max(0, floor(log2(n / 32 / landmark_start))))

# The order in which rows become landmarks: a random permutation, drawn from
# the fit's seed when it has one (in a stream of its own, leaving the
# session's generator as it was) and from the session's generator
# otherwise.  It is drawn once, in this process, so every plan sees the
# same landmarks; the first m rows of it are the landmarks at m.
landmark_order <- function(n, size, seed) with_stream_seed(seed, sample.int(n, size))

# How far the approximation moved from one set of landmarks to the next:
# the sine of the largest angle between their leading k-subspaces.
landmark_movement <- function(M1, M2, k) {
  V1 <- symmetric_eigen(M1)$vectors[, seq_len(k), drop = FALSE]
  V2 <- symmetric_eigen(M2)$vectors[, seq_len(k), drop = FALSE]
  max(abs(symmetric_eigen(plain_tcrossprod(V1) - plain_tcrossprod(V2), only.values = TRUE)$values))
}

# The tolerance of "auto" on n rows: 2 / sqrt(n), a fraction of the exact
# estimator's own sampling error (its subspace distance falls as c / sqrt(n),
# c about 5 for a single index with p = 10).  The error at the last step is
# about a third of the movement into it (it falls as about m^-2), and it
# adds to the sampling error nearly at right angles, so the excess is
# about error^2 / (2 c / sqrt(n)), a few per cent of the sampling error.
landmark_tolerance <- function(n) 2 / sqrt(n)

# The landmarks grown from landmark_start, doubling, until the leading
# k-subspace moves by less than tol from one to the next (or the cap, or all
# rows, is reached): the first pass of each step adds the new landmarks'
# columns only.  Returns the M of the last step and its landmark rows, with
# the movements seen.
grow_landmarks <- function(problem, order, k, tol, progress = no_progress,
                           budget = landmark_budget) {
  n <- nrow(problem$Z)
  # One layout of the chunks for every step, so that kept chunks join.
  chunks <- landmark_chunks(seq_len(n), length(order), budget)
  m <- min(landmark_start, length(order))
  l <- order[seq_len(m)]
  sums <- landmark_pass(first_pass, problem, l, chunks, keep = keep_kernel(n, m))
  M <- landmark_matrix(sums, problem, l, chunks)
  progress(sprintf("%d landmarks", m))
  moved <- numeric()
  while (m < length(order)) {
    grown <- min(2L * m, length(order))
    new <- order[(m + 1L):grown]
    sums <- join_sums(sums, landmark_pass(first_pass, problem, new, chunks,
                                          keep = keep_kernel(n, grown)))
    l <- c(l, new)
    M2 <- landmark_matrix(sums, problem, l, chunks)
    moved <- c(moved, landmark_movement(M, M2, k))
    progress(sprintf("%d landmarks, turned by %.2g", grown, moved[length(moved)]))
    M <- M2
    m <- grown
    if (moved[length(moved)] <= tol) break
  }
  list(M = M, rows = l, movement = moved)
}

# The landmark setting (NULL, a number of landmarks or "auto") checked.
check_landmarks <- function(landmarks) {
  if (is.null(landmarks) || identical(landmarks, "auto")) return(landmarks)
  if (!is_whole(landmarks, 1, .Machine$integer.max))
    stop(sprintf("landmarks must be NULL, \"auto\" or a whole number of at least 1, not %s",
                 shown(landmarks)), call. = FALSE)
  as.integer(landmarks)
}

# kernel_M() with the kernel's landmarks.
landmark_kernel_M <- function(Z, y, kernel)
  landmark_M(Z, as.double(y), kernel$theta, kernel$theta_y, kernel$target, kernel$classes,
             kernel$landmarks)

