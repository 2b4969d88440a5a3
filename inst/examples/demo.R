# quorvale demo: kernel matrices over a small cloud, then the direction that
# explains y found from the d x d matrix of a larger one.
library(quorvale)

set.seed(1)
n <- 200; d <- 3
X <- matrix(rnorm(n * d), n, d, dimnames = list(NULL, c("x1", "x2", "x3")))
y <- X[, 1]^2 + rnorm(n, sd = 0.1)

A <- Afc(X, y, theta = 1 / d, theta_y = 1)
cat(sprintf("Afc: %d x %d kernel matrix, symmetric: %s, diagonal all 1: %s\n",
            nrow(A), ncol(A), identical(A, t(A)), all(diag(A) == 1)))
cat("off-diagonal entries:\n")
print(summary(A[upper.tri(A)]))

# A single-index model y = f(beta'x) + noise with an even f: the leading
# eigenvector of M points along beta.
n <- 2000; d <- 8
beta <- c(1, 2, 0, 0, -1, 0, 0, 0) / sqrt(6)
X <- matrix(rnorm(n * d), n, d, dimnames = list(NULL, paste0("x", 1:d)))
y <- drop(X %*% beta)^2 + rnorm(n, sd = 0.2)
time <- system.time(M <- vecMfcn(X, y, theta = 1 / d, theta_y = 1 / var(y)))[["elapsed"]]
e <- eigen(M, symmetric = TRUE)
angle <- acos(min(1, abs(sum(e$vectors[, 1] * beta)))) * 180 / pi
cat(sprintf("\nvecMfcn on n = %d points in d = %d coordinates: %.3f s\n", n, d, time))
cat("eigenvalues of M:\n")
print(signif(e$values, 3))
cat(sprintf("angle between the leading eigenvector and beta: %.2f degrees\n", angle))
