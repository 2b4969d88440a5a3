# Cross-validated prediction error of sdr() against lm, gam (mgcv) and a
# random forest (ranger) on 18 real regression data sets, every method on
# the same folds, and of the response models of sdr() on the same fit's
# sufficient predictors, to tell the error of the directions from that of
# the model of y on them.
#
#   OPENBLAS_NUM_THREADS=1 R_LIBS=$PWD/lib [BENCH_WORKERS=4] [BENCH_DATA=a,b] \
#     [BENCH_METHOD=kernel] [BENCH_RDS=file.rds] Rscript bench/prediction.R [repeats]
#
# BENCH_METHOD is the method of sdr(), "kernel" (the default) or "refined";
# BENCH_RDS saves the table and each repeat's errors.
# Each repeat is a 5-fold split of the rows (seed 1000 + repeat); in every
# fold each method is fitted on the other four fifths with its default
# settings.  The error of a repeat is its test RMSE over lm's on the same
# folds; the tables give its mean over the repeats and the standard error
# of the paired difference (over the repeats: it reflects the choice of the
# folds, not the sampling of the data).  Columns:
#   gam      mgcv::gam, REML, s() of each predictor with 10 or more values
#            (basis at most 10 and, in all, under a third of the rows),
#            the others linear
#   ranger   500 trees
#   sdr      sdr() with its defaults and predict(type = "response")
#   On the sufficient predictors of that same fit (its dimension):
#   model    the response model chosen by cross-validation on the training rows
#   ll       the local-linear smoother alone (sdr's response model before)
#   lin      the linear model
#   add      the package's additive penalised splines
#   gam_sp   mgcv::gam with s() of each sufficient predictor
#   rf_sp    ranger on them
# The bars: sdr at or below lm (a paired difference under 2 SE) on 15 of
# 18 sets, at or below the better of gam and ranger on 8.
# Needs mgcv, ranger, MASS, mlbench, AER and carData (the `bench` group of
# tools/debian-packages); the data sets of a missing package are left out.
# `least` is the response model with the blend of least error in place of
# the one-SE rule; t_* are the seconds per fit (t_sdr with its bootstrap,
# B = 100, and its response model).
#
# One run (5 repeats, 3 workers, OPENBLAS_NUM_THREADS=1, the shared
# 15-core machine at load 10-23, beside a test run).  before: sdr() when its response
# model was the local-linear smoother alone on the fit's dimension (the
# `ll` column of this script; its own run at load 4-7):
#           data    n dim  gam ranger | before    se |  sdr     se  vs_peer    se | gam_sp rf_sp | t_gam t_rf t_sdr (ms)
#       airquality  111 1.4 0.88   0.82 |   0.86 0.007 | 0.88 0.004  +0.057 0.008 |   0.86  0.93 |   130    35   479
# LifeCycleSavings   50 1.2 1.02   1.03 |   1.02 0.023 | 1.01 0.013  -0.011 0.011 |   1.03  1.12 |    35    24   372
#           mtcars   32 1.0 1.08   0.69 |   0.93 0.081 | 0.91 0.035  +0.215 0.010 |   0.98  0.95 |    55    17   932
#           quakes 1000 2.0 0.98   1.00 |   0.99 0.001 | 0.99 0.001  +0.010 0.001 |   1.00  1.05 |   160   233  2031
#             rock   48 1.9 1.15   1.11 |   0.99 0.019 | 1.02 0.027  -0.088 0.027 |   0.99  0.95 |    35    20   378
#        stackloss   21 1.0 1.01   1.46 |   1.16 0.072 | 1.00 0.008  -0.004 0.006 |   1.13  1.31 |    19    15   312
#            swiss   47 1.9 1.06   1.04 |   1.06 0.035 | 1.00 0.010  -0.044 0.012 |   1.14  1.09 |    40    24   521
#            trees   31 1.0 0.68   1.62 |   0.98 0.048 | 0.85 0.018  +0.166 0.018 |   0.84  1.43 |    30    17   227
#          birthwt  189 1.6 1.01   1.00 |   1.03 0.015 | 1.01 0.011  +0.007 0.010 |   1.02  1.07 |    52    49  1208
#           Boston  506 2.1 0.75   0.69 |   0.96 0.007 | 0.94 0.006  +0.251 0.008 |   1.05  1.00 |  2849   141  2846
#             cats  144 1.0 1.01   1.12 |   1.07 0.014 | 1.00 0.001  -0.012 0.005 |   1.06  1.14 |    32    24   339
#          UScrime   47 1.0 0.97   0.96 |   1.17 0.048 | 1.00 0.001  +0.042 0.032 |   1.14  1.19 |   150    22  1878
#   BostonHousing2  506 2.0 0.74   0.68 |   0.96 0.005 | 0.93 0.006  +0.255 0.010 |   1.04  0.99 |  2685   147  3290
#          OzoneLA  203 1.0 0.92   0.92 |   0.97 0.007 | 0.96 0.004  +0.043 0.003 |   0.95  1.08 |   225    64  1200
#            Servo  167 1.0 1.00   0.88 |   1.01 0.031 | 0.98 0.029  +0.101 0.039 |   1.05  1.11 |    13    39  2347
#          CPS1985  534 1.6 0.99   1.02 |   1.00 0.002 | 1.00 0.000  +0.013 0.000 |   1.00  1.09 |    81   129  3412
#      HousePrices  546 2.1 0.99   1.02 |   1.01 0.003 | 1.00 0.001  +0.012 0.002 |   1.01  1.11 |    39   125  2363
#         Prestige   98 1.7 0.89   0.97 |   1.00 0.015 | 0.97 0.006  +0.077 0.023 |   1.01  1.07 |    36    34   692
# (vs_peer: sdr minus the better of gam and ranger, paired by repeat.)
# sdr at or below lm within 2 SE: 18 of 18 (before 14), at or below it
# outright on 12; at or below the better of gam and ranger within 2 SE: 7
# (LifeCycleSavings, rock, stackloss, swiss, birthwt, cats, UScrime;
# before 4); the best of lm, gam and ranger on 1 (swiss).  Where the
# peers still win, gam and ranger fitted on the same sufficient predictors
# (gam_sp, rf_sp) do about as well as sdr's response model at best (0.01
# better on airquality, trees and OzoneLA, 0.07 on rock, worse elsewhere): the
# remaining gap is the directions, which keep less than the peers find in
# all the predictors (Boston and BostonHousing2 most: gam 0.75 on the 13
# predictors, 1.05 on the two sufficient ones), not the model on them.
# The settings of the response model (lm's fit as the linear candidate,
# GCV's gamma 1.4, two SE for the extra direction) were chosen on these
# sets, so the table flatters it somewhat.

suppressPackageStartupMessages(library(quorvale))
args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args) >= 1) as.integer(args[1]) else 5L
workers <- min(as.integer(Sys.getenv("BENCH_WORKERS", "4")), parallelly::availableCores())
out_file <- Sys.getenv("BENCH_RDS")
method <- Sys.getenv("BENCH_METHOD", "kernel")
for (pkg in c("mgcv", "ranger"))
  if (!requireNamespace(pkg, quietly = TRUE)) stop(sprintf("bench/prediction.R needs %s", pkg))
have <- function(pkg) {
  ok <- requireNamespace(pkg, quietly = TRUE)
  if (!ok) message(sprintf("%s is not installed: its data sets are left out", pkg))
  ok
}
from <- function(name, pkg) {
  e <- new.env()
  utils::data(list = name, package = pkg, envir = e)
  e[[name]]
}

cases <- list(
  list(name = "airquality", formula = Ozone ~ Solar.R + Wind + Temp, data = airquality),
  list(name = "LifeCycleSavings", formula = sr ~ ., data = LifeCycleSavings),
  list(name = "mtcars", formula = mpg ~ ., data = mtcars),
  list(name = "quakes", formula = mag ~ lat + long + depth, data = quakes),
  list(name = "rock", formula = perm ~ area + peri + shape, data = rock),
  list(name = "stackloss", formula = stack.loss ~ ., data = stackloss),
  list(name = "swiss", formula = Fertility ~ ., data = swiss),
  list(name = "trees", formula = Volume ~ Girth + Height, data = trees))
if (have("MASS")) cases <- c(cases, list(
  list(name = "birthwt", formula = bwt ~ age + lwt + race + smoke + ptl + ht + ui + ftv,
       data = within(MASS::birthwt, race <- factor(race))),
  list(name = "Boston", formula = medv ~ ., data = MASS::Boston),
  list(name = "cats", formula = Hwt ~ Bwt + Sex, data = MASS::cats),
  list(name = "UScrime", formula = y ~ ., data = MASS::UScrime)))
if (have("mlbench")) cases <- c(cases, list(
  list(name = "BostonHousing2", formula = cmedv ~ .,
       data = from("BostonHousing2", "mlbench")[-c(1, 2, 5)]),
  list(name = "OzoneLA", formula = V4 ~ V5 + V6 + V7 + V8 + V9 + V10 + V11 + V12 + V13,
       data = from("Ozone", "mlbench")),
  list(name = "Servo", formula = Class ~ ., data = from("Servo", "mlbench"))))
if (have("AER")) cases <- c(cases, list(
  # age is education + experience + 6: left out, as sdr() refuses collinear predictors.
  list(name = "CPS1985", formula = log(wage) ~ .,
       data = subset(from("CPS1985", "AER"), select = -age)),
  list(name = "HousePrices", formula = log(price) ~ ., data = from("HousePrices", "AER"))))
if (have("carData")) cases <- c(cases, list(
  list(name = "Prestige", formula = prestige ~ education + income + women + type,
       data = carData::Prestige)))
chosen <- Sys.getenv("BENCH_DATA")
if (nzchar(chosen))
  cases <- Filter(function(case) case$name %in% strsplit(chosen, ",")[[1]], cases)

# gam of the predictors of a model frame: a smooth of each numeric one with
# 10 or more distinct values, the others linear.
gam_formula <- function(frame, n_train) {
  predictors <- names(frame)[-1]
  smooth <- vapply(predictors, function(v) is.numeric(frame[[v]]) &&
                     length(unique(frame[[v]])) >= 10, NA)
  basis <- max(3L, min(10L, floor(n_train / 3 / max(1, sum(smooth)))))
  terms <- ifelse(smooth, sprintf("s(%s, k = %d)", predictors, basis), predictors)
  stats::as.formula(paste(".y ~", paste(terms, collapse = " + ")))
}
plain_names <- function(frame) {
  names(frame) <- make.names(names(frame), unique = TRUE)
  names(frame)[1] <- ".y"
  frame
}
sp_frame <- function(U, y = NULL) {
  d <- as.data.frame(U)
  if (!is.null(y)) d$.y <- y
  d
}
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

methods <- c("lm", "gam", "ranger", "sdr", "ll", "least", "lin_sp", "add", "gam_sp", "rf_sp")

score_repeat <- function(case, r) {
  data <- model.frame(case$formula, case$data)
  y <- model.response(data)
  n <- nrow(data)
  set.seed(1000 + r)
  fold <- sample(rep_len(1:5, n))
  se <- matrix(NA_real_, n, length(methods), dimnames = list(NULL, methods))
  seconds <- matrix(0, 5, 5, dimnames = list(NULL, c("lm", "gam", "ranger", "sdr", "model")))
  dims <- integer(5)
  frame <- plain_names(data)
  for (g in 1:5) {
    test <- fold == g
    train <- case$data[rownames(data)[!test], , drop = FALSE]
    newdata <- case$data[rownames(data)[test], , drop = FALSE]
    yt <- y[!test]
    yo <- y[test]
    f <- timed(lm(case$formula, data = train))
    se[test, "lm"] <- (predict(f$value, newdata) - yo)^2
    seconds[g, "lm"] <- f$seconds
    f <- timed(tryCatch(mgcv::gam(gam_formula(frame, sum(!test)), data = frame[!test, ],
                                  method = "REML"), error = function(e) NULL))
    if (!is.null(f$value)) se[test, "gam"] <- (predict(f$value, frame[test, ]) - yo)^2
    seconds[g, "gam"] <- f$seconds
    f <- timed(ranger::ranger(.y ~ ., data = frame[!test, ], num.trees = 500, seed = r * 10 + g,
                              num.threads = 1))
    se[test, "ranger"] <- (predict(f$value, frame[test, ])$predictions - yo)^2
    seconds[g, "ranger"] <- f$seconds
    f <- timed(sdr(case$formula, data = train, seed = 100 * r + g, method = method))
    fit <- f$value
    seconds[g, "sdr"] <- f$seconds
    se[test, "sdr"] <- (predict(fit, newdata, type = "response") - yo)^2
    k <- fit$dimension
    dims[g] <- k
    if (k == 0L) {
      se[test, c("ll", "least", "lin_sp", "add", "gam_sp", "rf_sp")] <- (mean(yt) - yo)^2
      next
    }
    U <- quorvale:::whitened_scores(fit, fit$x, k)
    X_new <- quorvale:::new_design(fit, newdata)
    V <- quorvale:::whitened_scores(fit, X_new, k)
    se[test, "ll"] <- (predict(fit, newdata, type = "response", smoother = "kernel") - yo)^2
    m <- timed(quorvale:::response_model(U, quorvale:::whitened_predictors(fit, fit$x), yt,
                                         seed = 100 * r + g, rule = "least"))
    seconds[g, "model"] <- m$seconds
    se[test, "least"] <- (quorvale:::response_model_predict(
      m$value, V, quorvale:::whitened_predictors(fit, X_new)) - yo)^2
    lin <- quorvale:::least_squares(U, yt)
    se[test, "lin_sp"] <- (drop(cbind(1, V) %*% lin) - yo)^2
    add <- quorvale:::additive_part(U, quorvale:::whitened_predictors(fit, fit$x), yt)
    se[test, "add"] <- (quorvale:::additive_value(add, V, quorvale:::whitened_predictors(fit, X_new)) - yo)^2
    sp_terms <- paste(sprintf("s(%s, k = %d)", colnames(U),
                              max(3L, min(10L, floor(sum(!test) / 3 / k)))), collapse = " + ")
    gsp <- tryCatch(mgcv::gam(stats::as.formula(paste(".y ~", sp_terms)),
                              data = sp_frame(U, yt), method = "REML"), error = function(e) NULL)
    if (!is.null(gsp)) se[test, "gam_sp"] <- (predict(gsp, sp_frame(V)) - yo)^2
    rsp <- ranger::ranger(.y ~ ., data = sp_frame(U, yt), num.trees = 500, seed = r * 10 + g,
                          num.threads = 1)
    se[test, "rf_sp"] <- (predict(rsp, sp_frame(V))$predictions - yo)^2
  }
  list(rmse = sqrt(colMeans(se)), seconds = colMeans(seconds), dimension = mean(dims))
}

if (workers > 1L) future::plan(future::multisession, workers = workers)
started <- Sys.time()
tasks <- expand.grid(r = seq_len(repeats), case = seq_along(cases))
rows <- future.apply::future_lapply(seq_len(nrow(tasks)), function(i)
  score_repeat(cases[[tasks$case[i]]], tasks$r[i]), future.seed = TRUE,
  future.scheduling = Inf, future.packages = "quorvale")
future::plan(future::sequential)

summary_of <- function(j) {
  mine <- rows[tasks$case == j]
  rmse <- do.call(rbind, lapply(mine, `[[`, "rmse"))
  ratio <- rmse / rmse[, "lm"]
  better <- if (mean(ratio[, "gam"]) <= mean(ratio[, "ranger"]) || anyNA(ratio[, "ranger"]))
    "gam" else "ranger"
  if (anyNA(ratio[, "gam"])) better <- "ranger"
  paired <- ratio[, "sdr"] - ratio[, better]
  seconds <- colMeans(do.call(rbind, lapply(mine, `[[`, "seconds")))
  data.frame(data = cases[[j]]$name, n = nrow(model.frame(cases[[j]]$formula, cases[[j]]$data)),
             dim = mean(vapply(mine, `[[`, 0, "dimension")),
             t(colMeans(ratio[, -1, drop = FALSE])),
             sdr_se = stats::sd(ratio[, "sdr"]) / sqrt(nrow(ratio)),
             vs_peer = mean(paired), vs_peer_se = stats::sd(paired) / sqrt(nrow(ratio)),
             t_lm = seconds[["lm"]], t_gam = seconds[["gam"]], t_ranger = seconds[["ranger"]],
             t_sdr = seconds[["sdr"]], t_model = seconds[["model"]],
             check.names = FALSE)
}
results <- do.call(rbind, lapply(seq_along(cases), summary_of))
cat(sprintf("method = \"%s\", %d repeats of 5-fold cross-validation, %d workers, %.0f s\n", method, repeats, workers,
            as.numeric(Sys.time() - started, units = "secs")))
cat("test RMSE over lm's on the same folds; sdr_se, vs_peer_se: SE of the paired difference\n")
if (nzchar(out_file)) saveRDS(list(results = results, rows = rows, tasks = tasks), out_file)
print(results, digits = 3, row.names = FALSE)
within_lm <- sum(results$sdr - 1 <= 2 * results$sdr_se)
within_peer <- sum(results$vs_peer <= 2 * results$vs_peer_se)
cat(sprintf("sdr at or below lm (under 2 SE): %d of %d; at or below the better of gam and ranger: %d\n",
            within_lm, nrow(results), within_peer))
