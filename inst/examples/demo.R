# quorvale demo: sdr() finds how many directions of X explain y, and which,
# where least squares finds nothing.
#
#   Rscript demo.R [plot.png]
#
# The plot goes to the path given, or to quorvale-demo.png in the current
# folder.
library(quorvale)

png_path <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(png_path)) png_path <- "quorvale-demo.png"

# Largest principal angle, in degrees, between the column spaces of U and V.
angle <- function(U, V) {
  s <- svd(crossprod(qr.Q(qr(U)), qr.Q(qr(V))))$d
  acos(min(1, min(s))) * 180 / pi
}
unit <- function(v) v / sqrt(sum(v^2))

## A single-index model with correlated predictors: y = f(beta'x) + noise
## with an even f, the square.  E[x y] = 0, so least squares has nothing to
## go on, and scaling the columns alone (no whitening) follows the largest
## principal component of X.
set.seed(2024)
n <- 1000; p <- 8
Sigma <- 0.6^abs(outer(1:p, 1:p, "-"))
X <- matrix(rnorm(n * p), n, p) %*% chol(Sigma)
colnames(X) <- paste0("x", 1:p)
beta <- unit(c(1, 0, 0, 0, -1, 0, 0, 0))
beta <- beta / sqrt(drop(beta %*% Sigma %*% beta))  # var(beta'x) = 1
y <- drop(X %*% beta)^2 + rnorm(n, sd = 0.2)
sim <- data.frame(X, y = y)

time_fit <- system.time(fit <- sdr(y ~ ., data = sim, seed = 1))[["elapsed"]]
print(fit)
beta_hat <- coef(fit, 1)
scaled <- directions(vecMfcn(scale(X), y, 1 / p, 1 / var(y)))$vectors / apply(X, 2, sd)
beta_ls <- lm.fit(cbind(1, X), y)$coefficients[-1]
cat(sprintf(paste("\nestimated dimension %d (true 1), fit in %.2f s with B = %d bootstrap",
                  "replicates and as many permutations\n"), fit$dimension, time_fit, fit$B))
cat("angle to the true direction:\n")
cat(sprintf("  sdr (centred and whitened)          %6.2f deg\n", angle(beta_hat, beta)))
cat(sprintf("  vecMfcn on scale(X), not whitened   %6.2f deg\n", angle(scaled, beta)))
cat(sprintf("  least squares                       %6.2f deg\n", angle(beta_ls, beta)))

## The plot: the ladle criterion and y against the sufficient predictor.
png(png_path, width = 1400, height = 650, res = 150)
plot(fit)
invisible(dev.off())
cat(sprintf("\nplot written to %s\n", normalizePath(png_path)))

## A data set that ships with R: daily ozone in New York against solar
## radiation, wind and temperature (the rows with a missing value dropped).
cat("\nairquality: Ozone against Solar.R, Wind and Temp\n")
print(sdr(Ozone ~ Solar.R + Wind + Temp, data = airquality, seed = 1))
