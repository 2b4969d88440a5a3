# vecMfmn and vecMfcn: the reduction of a kernel matrix that is never formed.
# (Empty and refused sizes: test-hostile.R.)

# The composites' inputs: clouds on both sides of the tile edges (n = 256:
# the stored matrix's columns lie a multiple of 2 KiB apart, and the
# reduction reads its tiles from a copy), the hostile cases (empty sizes,
# odd scalars, non-finite data: helper-cases.R) and points far from the
# origin (far_clouds(), helper-cases.R).
composite_cases <- function() {
  grid <- expand.grid(n = c(1, 2, 63, 64, 65, 128, 129, 256, 2100), d = c(1, 4, 12),
                      theta = c(0, 0.7))
  grid <- grid[grid$n != 2100 | grid$d == 4, ]
  on_grid <- lapply(seq_len(nrow(grid)), function(r) {
    p <- random_cloud(grid$n[r], grid$d[r])
    list(X = p$X, y = p$y, theta = grid$theta[r], theta_y = 0.6,
         label = sprintf("n = %d, d = %d, theta = %g", grid$n[r], grid$d[r], grid$theta[r]))
  })
  hostile <- Map(function(cs, label) list(X = cs$X, y = cs$y, theta = cs$theta,
                                          theta_y = cs$theta_y, label = label),
                 hostile_cases, names(hostile_cases))
  hostile <- hostile[!startsWith(names(hostile), "s =")]  # the composites take no s
  far <- lapply(far_clouds(), function(cl) list(X = cl$X, y = cl$y, theta = cl$theta,
                                                theta_y = 1, label = paste("far,", cl$label)))
  c(on_grid, unname(hostile), far)
}

test_that("each composite equals the kernel matrix followed by IplusMnorm, bit for bit", {
  # Through .C, which passes whatever scalars the table holds.
  last <- function(res) res[[length(res)]]
  for (cs in composite_cases()) {
    X <- cs$X; y <- cs$y; theta <- cs$theta
    n <- nrow(X); d <- ncol(X)
    sizes <- list(as.integer(n), as.integer(d))
    two_stages <- function(A) last(do.call(call_c, c(list("IplusMnorm", X, A), sizes,
                                                     list(theta, 1, double(d * d)))))
    Afm <- last(do.call(call_c, c(list("Afm", X, y), sizes, list(theta, double(n * n)))))
    Afc <- last(do.call(call_c, c(list("Afc", X, y), sizes, list(theta, cs$theta_y, double(n * n)))))
    fm <- last(do.call(call_c, c(list("vecMfmn", X, y), sizes, list(theta, double(d * d)))))
    fc <- last(do.call(call_c, c(list("vecMfcn", X, y), sizes, list(theta, cs$theta_y, double(d * d)))))
    expect_identical(fm, two_stages(Afm), label = paste("vecMfmn", cs$label))
    expect_identical(fc, two_stages(Afc), label = paste("vecMfcn", cs$label))
  }
})

test_that("closed forms: one point, theta = 0, and the general sum", {
  x0 <- c(1.5, -2, 0.25)
  X <- matrix(x0, 1)
  expect_equal(vecMfmn(X, 3, 0.7), 9 * (tcrossprod(x0) + diag(0.7, 3)), tolerance = 1e-15)
  expect_equal(vecMfcn(X, 3, 0.7, 5), tcrossprod(x0) + diag(0.7, 3), tolerance = 1e-15)

  p <- random_cloud(40, 3)
  n <- 40
  expect_equal(vecMfmn(p$X, p$y, 0), tcrossprod(crossprod(p$X, p$y)) / n^2, tolerance = 1e-14)
  Ay <- exp(-0.5 * 0.8 * outer(p$y, p$y, "-")^2)
  expect_equal(vecMfcn(p$X, p$y, 0, 0.8), crossprod(p$X, Ay %*% p$X) / n^2, tolerance = 1e-14)

  # The sum over all pairs of points, term by term.
  p <- random_cloud(6, 2)
  theta <- 0.7
  by_pairs <- function(weight) {
    M <- matrix(0, 2, 2)
    for (i in 1:6) for (j in 1:6) {
      xi <- p$X[i, ]; xj <- p$X[j, ]
      M <- M + weight(i, j) * (tcrossprod((theta + 1) * xi - theta * xj, (theta + 1) * xj - theta * xi) +
                               diag(theta, 2))
    }
    M / 36
  }
  dist2 <- function(i, j) sum((p$X[i, ] - p$X[j, ])^2)
  expect_equal(vecMfmn(p$X, p$y, theta),
               by_pairs(function(i, j) p$y[i] * p$y[j] * exp(-0.5 * theta * dist2(i, j))),
               tolerance = 1e-14)
  expect_equal(vecMfcn(p$X, p$y, theta, 1.2),
               by_pairs(function(i, j) exp(-0.5 * (theta * dist2(i, j) + 1.2 * (p$y[i] - p$y[j])^2))),
               tolerance = 1e-14)
})

test_that("the R functions name their result and refuse bad arguments", {
  X <- matrix(rnorm(40), 20, dimnames = list(NULL, c("a", "b")))
  y <- rnorm(20)
  expect_identical(dimnames(vecMfcn(X, y, 1, 1)), list(c("a", "b"), c("a", "b")))
  expect_error(vecMfcn(X, y[-1], 1, 1), "^y must have one value per row of X \\(20\\), not 19$")
  expect_error(vecMfmn(X, y, NA), "^theta must be a single number")
  expect_error(vecMfcn(X, y, 1, "a"), "^theta_y must be a single number")
  expect_error(vecMfmn(list(1, 2), y, 1), "^X must be a numeric matrix")
})

test_that("the library exports exactly the six entry points", {
  entry_points <- c("Afm", "Afc", "Mnorm", "IplusMnorm", "vecMfmn", "vecMfcn")
  for (name in entry_points) expect_true(is.loaded(name, PACKAGE = "quorvale"), label = name)
  symbols <- exported_symbols(getLoadedDLLs()[["quorvale"]][["path"]])
  skip_if(is.null(symbols), "no nm (objdump on Windows) to read the exports with")
  expect_setequal(symbols, entry_points)
})
