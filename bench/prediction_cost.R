# What predictions of the response cost beside the fit at large n: sdr()
# with the dimension given (its response model fitted inside it), then
# fitted() on the training rows and predict(type = "response") on new rows,
# for the default response model and for each smoother alone.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib Rscript bench/prediction_cost.R [n] [new rows] [p]
#
# The model: y = sin(x1) + (x2 + x3)^2 / 2 + noise, x standard normal, the
# dimension 2 given (no bootstrap), landmarks as sdr() chooses them.
#
# One run each, n = 2 10^5, p = 5, 10^6 new rows, OPENBLAS_NUM_THREADS=1,
# one process on the shared 15-core machine at load 3-10, before and after
# the kernel smoother's sums were formed with one distance product per
# block and the weights of each smaller bandwidth squared from the last
# (times in s, before / after):
#   smoother   fit        fitted()   predict(10^6 rows)  error vs the true mean
#   auto       7.3 / 5.7  0.1 / 0.1  2.0 / 1.8           0.0002 (additive chosen)
#   additive   3.4 / 3.2  0.1 / 0.1  1.8 / 1.6           0.0002
#   kernel     3.0 / 2.7  1.0 / 0.5  1.2 / 0.6           0.0159 (2000 rows smoothed)
#   linear     2.8 / 2.6  0.0 / 0.0  0.2 / 0.1           2.08
# The automatic choice costs some 3 s at any n past 1500 rows (two models,
# on k and k + 1 directions, each scored over 5 folds of 1500 rows);
# fitted() is far within twice the fit's time and 10^6 predictions well
# under a minute.  Before, fitted() at this n ran for more than 10 minutes
# (an n x n pass).
suppressPackageStartupMessages(library(quorvale))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 2e5
n_new <- if (length(args) >= 2) args[2] else 1e6
p <- if (length(args) >= 3) args[3] else 5
simulate <- function(n, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  list(X = X, mean = sin(X[, 1]) + (X[, 2] + X[, 3])^2 / 2)
}
train <- simulate(n, 1)
y <- train$mean + 0.3 * rnorm(n)
new <- simulate(n_new, 2)
seconds <- function(expr) system.time(expr)[["elapsed"]]
cat(sprintf("n = %s, p = %d, %s new rows; load %s\n", format(n, big.mark = ","), p,
            format(n_new, big.mark = ","), paste(readLines("/proc/loadavg"), collapse = "")))
for (smoother in c("auto", "additive", "kernel", "linear")) {
  t_fit <- seconds(fit <- sdr(x = train$X, y = y, dimension = 2,
                              smoother = smoother, control = sdr_control(seed = 1)))
  t_fitted <- seconds(f <- fitted(fit))
  t_predict <- seconds(pred <- predict(fit, new$X, type = "response"))
  cat(sprintf(paste0("%-9s fit %6.1f s  fitted() %6.1f s  predict(%s rows) %6.1f s  ",
                     "test error against the mean %.4f (noise 0.09)  model: %s\n"),
              smoother, t_fit, t_fitted, format(n_new, big.mark = ","), t_predict,
              mean((pred - new$mean)^2), quorvale:::smoother_line(fit$response)))
}
