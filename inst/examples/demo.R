# quorvale demo: the leading eigenvector of M finds the direction of X that
# explains y, where least squares finds nothing.
#
#   Rscript demo.R [plot.png]
#
# The plot goes to the path given, or to quorvale-demo.png in the current
# folder.
library(quorvale)

png_path <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(png_path)) png_path <- "quorvale-demo.png"

# Angle in degrees between two directions (the sign of a direction is arbitrary).
angle <- function(u, v) {
  acos(min(1, abs(sum(u * v)) / sqrt(sum(u^2) * sum(v^2)))) * 180 / pi
}
unit <- function(v) v / sqrt(sum(v^2))

## A single-index model: y = f(beta'x) + noise with an even f, the square.
## E[x y] = 0, so least squares has nothing to go on.
set.seed(2024)
n <- 2000; d <- 8
beta <- unit(c(1, 2, 0, 0, -1, 0, 0, 0))
X <- scale(matrix(rnorm(n * d), n, d, dimnames = list(NULL, paste0("x", 1:d))))
y <- drop(X %*% beta)^2 + rnorm(n, sd = 0.2)

# The precisions: theta = 1/d for standardised coordinates, theta_y = 1/var(y).
theta <- 1 / d
theta_y <- 1 / var(y)
time_fc <- system.time(M <- vecMfcn(X, y, theta, theta_y))[["elapsed"]]
time_fm <- system.time(M_fm <- vecMfmn(X, drop(scale(y)), theta))[["elapsed"]]
dir_fc <- directions(M)
dir_fm <- directions(M_fm)
beta_hat <- dir_fc$vectors[, 1]
beta_ls <- unit(lm.fit(cbind(1, X), y)$coefficients[-1])

cat(sprintf("Single-index model y = (beta'x)^2 + N(0, 0.2^2), n = %d points in d = %d coordinates\n",
            n, d))
cat(sprintf("theta = 1/d = %.4g, theta_y = 1/var(y) = %.4g\n\n", theta, theta_y))
cat("direction          angle to beta   time of the call\n")
cat(sprintf("vecMfcn            %6.2f deg       %.3f s\n", angle(beta_hat, beta), time_fc))
cat(sprintf("vecMfmn            %6.2f deg       %.3f s\n", angle(dir_fm$vectors[, 1], beta), time_fm))
cat(sprintf("least squares      %6.2f deg\n\n", angle(beta_ls, beta)))
cat("the directions, each of unit length:\n")
print(round(cbind(beta = beta, vecMfcn = beta_hat * sign(sum(beta_hat * beta)),
                  vecMfmn = dir_fm$vectors[, 1] * sign(sum(dir_fm$vectors[, 1] * beta)),
                  least_squares = beta_ls), 3))
cat("\neigenvalues of M (vecMfcn):\n", paste(vapply(signif(dir_fc$values, 3), format, ""), collapse = " "),
    "\n", sep = "")

## The plot: y against the true index, the found one and least squares',
## and the eigenvalues of M.
png(png_path, width = 1400, height = 1100, res = 150)
old <- par(mfrow = c(2, 2), mar = c(4.2, 4.2, 3, 1), cex.main = 1)
point_colour <- grDevices::adjustcolor("steelblue4", alpha.f = 0.35)
index_plot <- function(v, xlab, main) {
  plot(drop(X %*% v), y, pch = 16, cex = 0.5, col = point_colour,
       xlab = xlab, ylab = "y", main = main)
}
index_plot(beta, "beta'x", "y against the true index")
index_plot(beta_hat * sign(sum(beta_hat * beta)), "beta_hat'x, beta_hat from vecMfcn",
           sprintf("y against the leading eigenvector of M\n(%.1f degrees from beta)",
                   angle(beta_hat, beta)))
index_plot(beta_ls, "b'x, b from lm", sprintf("y against the least-squares direction\n(%.1f degrees from beta)",
                                               angle(beta_ls, beta)))
barplot(dir_fc$values, names.arg = seq_len(d), col = c("firebrick", rep("grey70", d - 1)),
        xlab = "eigenvector", ylab = "eigenvalue", main = "Eigenvalues of M: one direction stands out")
par(old)
invisible(dev.off())
cat(sprintf("\nplot written to %s\n", normalizePath(png_path)))

## A data set that ships with R: daily ozone in New York against solar
## radiation, wind and temperature (the days with no missing value).
aq <- airquality[complete.cases(airquality), ]
Xa <- scale(aq[, c("Solar.R", "Wind", "Temp")])
ya <- aq$Ozone
Ma <- vecMfcn(Xa, ya, theta = 1 / ncol(Xa), theta_y = 1 / var(ya))
cat(sprintf("\nairquality: Ozone on %d days against standardised Solar.R, Wind and Temp\n",
            nrow(Xa)))
print(directions(Ma))
ls_a <- unit(lm.fit(cbind(1, Xa), ya)$coefficients[-1])
cat(sprintf("least squares for comparison: %s\n",
            paste(sprintf("%s %.3f", colnames(Xa), ls_a), collapse = ", ")))
