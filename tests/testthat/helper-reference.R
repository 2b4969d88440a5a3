# Transcriptions of the kernel formulas in plain R arithmetic (IEEE double,
# the C library's exp).  Squared distances are summed coordinate by
# coordinate, left to right: rowSums() and sum() would accumulate in long
# double and round differently.
squared_distances_ref <- function(X) {
  r <- matrix(0, nrow(X), nrow(X))
  for (k in seq_len(ncol(X))) r <- r + outer(X[, k], X[, k], "-")^2
  r
}

Afm_ref <- function(X, y, theta) {
  A <- exp((theta * -0.5) * squared_distances_ref(X)) * outer(y, y)
  diag(A) <- y * y
  A
}

Afc_ref <- function(X, y, theta, theta_y) {
  dy <- outer(y, y, "-")
  A <- exp((theta * squared_distances_ref(X) + (theta_y * dy) * dy) * -0.5)
  diag(A) <- 1
  A
}

# Calls an entry point through .C as R does, returning .C's list.
call_c <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "quorvale")

random_cloud <- function(n, d, seed = n * 100 + d) {
  set.seed(seed)
  list(X = matrix(rnorm(n * d, sd = 1.5), n, d), y = rnorm(n))
}
