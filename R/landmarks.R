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

# The chunks of rows for m landmark columns: consecutive runs of rows, as
# many as the budget allows (at least one row, at most all).
landmark_chunks <- function(n, m, budget = landmark_budget) {
  size <- max(1L, min(n, floor(budget / (8 * 3 * max(m, 1L)))))
  split(seq_len(n), ceiling(seq_len(n) / size))
}

# The first pass of one chunk of rows of the problem p against the
# landmarks (their kernel coordinates Ul and codes yl): G = (w Z)' K_nL
# (p x m), k = K_Ln w, and the chunk of K_nL itself when it is kept.  The
# second, given v: Z' diag(w K_nL v) Z, from the kept chunk K or formed
# again.
first_pass <- function(rows, p, Ul, yl, v, K, keep, progress) {
  K <- landmark_kernel(p$U[rows, , drop = FALSE], Ul, p$y[rows], yl, p$classes)
  w <- p$w[rows]
  out <- list(G = crossprod(w * p$Z[rows, , drop = FALSE], K), k = drop(crossprod(K, w)),
              K = if (keep) K)
  progress()
  out
}

second_pass <- function(rows, p, Ul, yl, v, K, keep, progress) {
  if (is.null(K)) K <- landmark_kernel(p$U[rows, , drop = FALSE], Ul, p$y[rows], yl, p$classes)
  Za <- p$Z[rows, , drop = FALSE]
  out <- crossprod(Za, drop(p$w[rows] * (K %*% v)) * Za)
  progress()
  out
}

# The rows of a problem, as a problem of its own.
problem_rows <- function(problem, rows) {
  problem[c("Z", "U")] <- lapply(problem[c("Z", "U")], function(A) A[rows, , drop = FALSE])
  problem[c("y", "w")] <- lapply(problem[c("y", "w")], function(a) a[rows])
  problem
}

# The chunks of one share of a pass, on a worker: its rows sent as a
# problem of their own, their chunks numbered within it.
run_pass_share <- function(share, pass, Ul, yl, v, progress)
  lapply(share$chunks, pass, p = share$problem, Ul = Ul, yl = yl, v = v, K = NULL,
         keep = FALSE, progress = progress)

# A pass over the chunks of rows against the landmark rows l: in this
# process when K_nL is kept or read from `kept` (its chunks), otherwise on
# the future plan, each worker sent only the rows of its share of the
# chunks.  The chunks' results are added in their order, so the result
# does not depend on the plan or the shares.
landmark_pass <- function(pass, problem, l, chunks, v = NULL, kept = NULL, keep = FALSE,
                          progress = no_progress) {
  Ul <- problem$U[l, , drop = FALSE]
  yl <- problem$y[l]
  workers <- future::nbrOfWorkers()
  parts <- if (keep || !is.null(kept) || length(chunks) == 1L || workers <= 1)
    Map(pass, chunks, K = if (is.null(kept)) list(NULL) else kept,
        MoreArgs = list(p = problem, Ul = Ul, yl = yl, v = v, keep = keep, progress = progress))
  else {
    owner <- ceiling(seq_along(chunks) / ceiling(length(chunks) / min(workers, length(chunks))))
    shares <- lapply(split(chunks, owner), function(own) {
      rows <- unlist(own, use.names = FALSE)
      list(problem = problem_rows(problem, rows),
           chunks = split(seq_along(rows), rep(seq_along(own), lengths(own))))
    })
    unlist(future_map(shares, run_pass_share, pass = pass, Ul = Ul, yl = yl, v = v,
                      progress = progress, label = "quorvale-landmarks-%d"),
           recursive = FALSE, use.names = FALSE)
  }
  if (!is.list(parts[[1L]])) return(Reduce(`+`, parts))
  list(G = Reduce(`+`, lapply(parts, `[[`, "G")), k = Reduce(`+`, lapply(parts, `[[`, "k")),
       K = if (keep) lapply(parts, `[[`, "K"))
}

# The first-pass sums of more landmark columns joined to those before; the
# kept chunks of K_nL too, while they fit the budget of kept bytes.
join_sums <- function(a, b)
  list(G = cbind(a$G, b$G), k = c(a$k, b$k),
       K = if (!is.null(a$K) && !is.null(b$K)) Map(cbind, a$K, b$K))

# Whether K_nL for n rows and m landmarks is kept between the passes.
keep_kernel <- function(n, m) 8 * n * m <= landmark_keep

# What the passes read: Z, the coded y, the weights w (y for the mean
# target, 1 for the central one) and the kernel's coordinates.
landmark_problem <- function(Z, y, theta, theta_y, target, classes) {
  central <- target == "central"
  list(Z = Z, y = y, w = if (central) rep(1, nrow(Z)) else y, theta = theta,
       classes = central && classes,
       U = kernel_coordinates(Z, y, theta, theta_y, central, central && classes))
}

# M from the first-pass sums over the landmark rows l (on the chunks of
# rows they were made on).  K_LL gets the smallest jitter eps I that lets
# its Cholesky factor be formed (starting near the rounding of its
# entries): a landmark close to another makes K_LL nearly singular, and the
# directions it loses are those the landmarks cannot tell apart.
landmark_matrix <- function(sums, problem, l, chunks, progress = no_progress) {
  Z <- problem$Z
  n <- nrow(Z)
  p <- ncol(Z)
  m <- length(l)
  theta <- problem$theta
  KLL <- landmark_kernel(problem$U[l, , drop = FALSE], problem$U[l, , drop = FALSE],
                         problem$y[l], problem$y[l], problem$classes)
  KLL <- (KLL + t(KLL)) / 2
  eps <- 16 * m * .Machine$double.eps
  repeat {
    R <- tryCatch(chol(KLL + diag(eps, m)), error = function(e) NULL)
    if (!is.null(R)) break
    eps <- eps * 16
  }
  X <- backsolve(R, t(sums$G), transpose = TRUE)
  v <- backsolve(R, backsolve(R, sums$k, transpose = TRUE))
  D <- landmark_pass(second_pass, problem, l, chunks, v, kept = sums$K, progress = progress)
  alpha <- theta^2 + (theta + 1)^2
  beta <- 2 * theta * (theta + 1)
  M <- (alpha * crossprod(X) - beta * D + diag(theta * sum(sums$k * v), p)) / n^2
  M <- (M + t(M)) / 2
  dimnames(M) <- list(colnames(Z), colnames(Z))
  structure(M, landmarks = m)
}

# The landmark rows l without the repeats of a point (a resample draws some
# rows twice; discrete predictors repeat rows): a repeated landmark adds
# nothing and makes K_LL singular.
distinct_landmarks <- function(problem, l)
  l[!duplicated(cbind(problem$U[l, , drop = FALSE], problem$y[l]))]

# The approximate M on whitened Z and the coded response y (the values for
# the mean target, the scores or class codes for the central one) with the
# landmark rows l.
landmark_M <- function(Z, y, theta, theta_y, target, classes, l, progress = no_progress,
                       budget = landmark_budget) {
  problem <- landmark_problem(Z, y, theta, theta_y, target, classes)
  l <- distinct_landmarks(problem, l)
  # A resample leaves copies of the rows behind it (each the size of Z):
  # on every worker of a bootstrap of many rows at once, they would hold
  # as much memory as the work itself until the collector came by.
  if (8 * length(Z) > landmark_budget) gc(verbose = FALSE)
  chunks <- landmark_chunks(nrow(Z), length(l), budget)
  sums <- landmark_pass(first_pass, problem, l, chunks, keep = keep_kernel(nrow(Z), length(l)),
                        progress = progress)
  landmark_matrix(sums, problem, l, chunks, progress)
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
landmark_order <- function(n, size, seed) {
  if (is.null(seed)) return(sample.int(n, size))
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    restore_random_stream(old)
  })
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
  sample.int(n, size)
}

# How far the approximation moved from one set of landmarks to the next:
# the sine of the largest angle between their leading k-subspaces.
landmark_movement <- function(M1, M2, k) {
  V1 <- eigen(M1, symmetric = TRUE)$vectors[, seq_len(k), drop = FALSE]
  V2 <- eigen(M2, symmetric = TRUE)$vectors[, seq_len(k), drop = FALSE]
  norm(tcrossprod(V1) - tcrossprod(V2), "2")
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
  chunks <- landmark_chunks(n, length(order), budget)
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

