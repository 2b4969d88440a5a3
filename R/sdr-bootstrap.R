# The bootstrap of the estimated subspaces, and what the dimension is read
# from: the ladle criterion.

# B replicates of the candidate matrix of `estimator` (a function of a
# whitened sample and its coded response), each a p x kmax matrix with
# orthonormal columns: the leading subspaces of the resample, nested (the
# first k columns span the first k directions), in the coordinates of Z.
# With `permuted` (list(list(kind = "response")), the test of no
# direction's) each replicate also draws a permutation of the response
# (after its resample, so that the resamples do not depend on it) and
# keeps the candidate matrix M* computed on it as the attribute "null" (a
# list of one p x p matrix); with `centre` the pass also computes the
# estimator's mean of M over the permutations of the response (M0,
# no_direction_centre()), kept as the attribute "centre" of the list:
# one pass of futures for the bootstrap and the test, whose statistics
# the session reads from these p x p matrices.  With landmarks M0 costs a
# pass over the data as a replicate does, and is a task like one, not a
# wait in the session before the pass.
#
# Each candidate matrix is a task of its own (a replicate's resample, its
# permutation, M0), so that the work spreads over more workers than there
# are replicates; the tasks go out in runs, as many futures as the work
# pays for (future_count(), future-count.R).  Every task of a replicate
# draws from the replicate's own random stream (future_map() gives it to
# each, whatever the runs): its resample first, then its permutation, so
# the replicates are the same on every plan and every count; M0 draws
# nothing.  The data go to each future once (replicate_data()); a
# replicate is a description over them (replicates.R).
bootstrap_subspaces <- function(Z, response, estimator, target, kmax, B, seed, permuted = NULL,
                                centre = FALSE, progress) {
  statistics <- c(list(list(kind = "resample", kmax = kmax)), permuted)
  each <- length(statistics)
  tasks <- lapply(seq_len(B * each), function(t) (t - 1L) %% each + 1L)
  streams <- rep(seq_len(B), each = each)
  if (centre) {
    statistics <- c(statistics, list(list(kind = "centre")))
    tasks <- c(list(each + 1L), tasks)
    streams <- c(1L, streams)
  }
  work <- length(tasks) * replicate_seconds(estimator, nrow(Z), ncol(Z))
  values <- future_map(tasks, replicate_task, data = replicate_data(Z, response, target),
                       estimator = estimator, statistics = statistics, progress = progress,
                       seed = if (is.null(seed)) TRUE else seed, streams = streams,
                       chunks = future_count(work, length(tasks)))
  M0 <- if (centre) values[[1L]]
  if (centre) values <- values[-1L]
  reps <- lapply(seq_len(B), function(b) {
    own <- values[(b - 1L) * each + seq_len(each)]
    basis <- own[[1L]]
    if (each > 1L) attr(basis, "null") <- own[-1L]
    basis
  })
  if (centre) attr(reps, "centre") <- M0
  reps
}

# One task of a replicate: its statistic number s (statistics[[s]]) on the
# resample, or on the permutation of the response drawn after it (its M*),
# or M0.  The resample's direction of its own whitened scale is mapped
# into the coordinates of Z.  One progress step, none for M0.
replicate_task <- function(s, data, estimator, statistics, progress) {
  # What the previous task left behind is collected first (a minor
  # collection, which leaves alone what a forked worker shares with the
  # session): a worker then holds one task's scratch beside the data, not
  # several.
  collect_scratch()
  statistic <- statistics[[s]]
  if (statistic$kind == "centre") return(no_direction_centre(estimator, data$Z, data$y))
  n <- nrow(data$Z)
  rows <- sample.int(n, n, replace = TRUE)
  out <- if (statistic$kind == "resample") {
    r <- resampled_replicate(data, rows)
    vectors <- symmetric_eigen(replicate_M(estimator, data, r))$vectors
    orthonormal_columns(plain_product(r$back, vectors[, seq_len(statistic$kmax), drop = FALSE]))
  } else {
    replicate_M(estimator, data, permuted_replicate(data, sample.int(n)))
  }
  progress()
  out
}

# M0 of the test of no direction: the estimator's mean of M over the
# permutations of the response (its attribute "permutation_mean"), a zero
# matrix for an estimator without one.
no_direction_centre <- function(estimator, Z, y) {
  centre <- attr(estimator, "permutation_mean")
  if (is.null(centre)) matrix(0, ncol(Z), ncol(Z)) else centre(Z, y)
}

# The ladle's bootstrap part: for k = 0, ..., kmax, the mean over the
# replicates of 1 - |det(V_k' V_k*)|, V_k the first k eigenvectors of the fit
# and V_k* those of a replicate (0 at k = 0).
variability <- function(vectors, reps, kmax) {
  c(0, vapply(seq_len(kmax), function(k) {
    V <- vectors[, seq_len(k), drop = FALSE]
    mean(vapply(reps, function(r)
      1 - abs(plain_det(plain_crossprod(V, r[, seq_len(k), drop = FALSE]))), 0))
  }, 0))
}

# The ladle criterion over k = 0, ..., kmax: the eigenvalues (the negative
# ones of the null directions as 0), normalised by their sum, and the
# bootstrap variability f, each normalised by one plus its sum over k;
# small where the (k+1)-th eigenvalue is small and the first k
# eigenvectors are stable.  The estimate is read from it by
# ladle_estimate().
ladle <- function(values, f) {
  kmax <- length(f) - 1L
  lambda <- pmax(values, 0)
  if (sum(lambda) > 0) lambda <- lambda / sum(lambda)
  lambda <- lambda[seq_len(kmax + 1L)]
  eigen_part <- lambda / (1 + sum(lambda))
  bootstrap_part <- f / (1 + sum(f))
  data.frame(k = 0:kmax, eigenvalue = eigen_part, bootstrap = bootstrap_part,
             criterion = eigen_part + bootstrap_part)
}

# The ladle's estimate: the k from 1 to kmax where the criterion is
# smallest.  (k = 0 is left to the permutation test: the eigenvalue part is
# scale-free and cannot tell the flat spectrum of noise from one direction.)
ladle_estimate <- function(table) which.min(table$criterion[-1L])
