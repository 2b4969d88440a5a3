# The lanes exp of the AVX2 build (src/matrices/exp_lanes.h) and its guard
# (exp_guard.cpp): the C library's doubles, and the library's own exp
# wherever the guard cannot vouch for that.

test_that("the table of 2^(i/128) in the sources is the output of its script", {
  skip_if(under_memcheck(), "it only runs bc")
  skip_if_not(file.exists(package_source("tools", "exp-table.sh")), "the package sources are not at hand")
  skip_if(Sys.which("bc") == "", "bc is not installed")
  written <- system2("sh", shQuote(package_source("tools", "exp-table.sh")), stdout = TRUE)
  expect_identical(written, readLines(package_source("src", "matrices", "exp_table.h")))
})

test_that("the lanes exp gives the C library's doubles over 10^8 arguments", {
  skip_unless_lanes_exp_testable()
  path <- lanes_call("exp_lanes_path")
  skip_if(path %in% c("no AVX2", "not built"), paste("no lanes exp here:", path))
  # On glibc 2.29 or later its exp is one of the two variants, whichever the
  # resolver chose (make test-exp-variants forces the unfused one and says
  # so in QUORVALE_EXPECT_EXP_PATH).
  expected <- Sys.getenv("QUORVALE_EXPECT_EXP_PATH")
  if (nzchar(expected)) expect_identical(path, expected)
  expect_true(path %in% c("lanes_fused", "lanes_unfused"), label = paste("the guard chose", path))
  r <- lanes_call("exp_lanes_agreement", 1e8, 19)
  names(r) <- c("checked", "fused", "unfused", "first")
  expect_gte(r$checked, 1e8)
  chosen <- if (path == "lanes_fused") r$fused else r$unfused
  expect_identical(chosen, 0, info = paste("first arguments:", paste(sprintf("%a", r$first), collapse = " ")))
  # The other variant differs on some of them, so the check tells them apart.
  other <- if (path == "lanes_fused") r$unfused else r$fused
  if (!is.na(other)) expect_gt(other, 1000)
})

test_that("the kernel matrix and the composite take the lanes exp when the guard allows it", {
  skip_unless_lanes_exp_testable()
  path <- lanes_call("exp_lanes_path")
  skip_if(path %in% c("no AVX2", "not built"), paste("no lanes exp here:", path))
  p <- random_cloud(150, 3)
  for (composite in 0:1) {
    r <- lanes_call("exp_lanes_blocks_of", composite, p$X, p$y, 0.5, 2)
    expect_equal(r[[2]] > 0, path != "library", label = paste("lanes blocks, composite =", composite))
    want <- if (composite) vecMfcn(p$X, p$y, 0.5, 2) else Afc_ref(p$X, p$y, 0.5, 2)
    expect_identical(matrix(r[[1]], nrow(want)), unname(want))
  }
})

test_that("an interposed exp that differs on the guard's list is the one the kernels take", {
  skip_unless_lanes_exp_testable()
  skip_if(Sys.which("bc") == "", "bc is not installed")
  path <- lanes_call("exp_lanes_path")
  skip_if(path %in% c("no AVX2", "not built", "library"), paste("no lanes exp here:", path))
  list_args <- lanes_call("exp_guard_arguments")
  negative <- list_args[list_args < 0]
  # Where this library's exp is not correctly rounded on the list.
  cr <- exp_correctly_rounded_bits(negative)
  misrounded <- negative[cr != lanes_call("bits_hex", exp(negative))]
  expect_true(length(misrounded) > 0, label = "list arguments where exp is not correctly rounded")
  off_list <- -c(0.75, 3.5, 12.25, 40.125)
  cases <- list(
    list(what = "one ulp up on half the list and on other arguments", falls_back = TRUE,
         argument = c(negative[c(TRUE, FALSE)], off_list), ts = c(negative[c(TRUE, FALSE)], off_list)),
    list(what = "correctly rounded where it differs on the list", falls_back = TRUE,
         argument = misrounded, ts = misrounded, rounded = TRUE),
    # What the guard cannot see: the kernels keep glibc's doubles.
    list(what = "one ulp up off the list only", falls_back = FALSE, argument = off_list,
         ts = off_list))
  for (case in cases) {
    value <- if (isTRUE(case$rounded)) {
      lanes_call("of_bits_hex", cr[match(case$argument, negative)])
    } else lanes_call("next_up", exp(case$argument))
    r <- run_with_exp(case$argument, value, case$ts)
    expect_false(any(r$r_exp == exp(case$ts)), label = paste(case$what, ": the shim is in place"))
    # The baseline build always calls the library's exp.
    if (case$falls_back || identical(Sys.getenv("QUORVALE_BUILD"), "baseline")) {
      if (case$falls_back) expect_identical(r$path, "library", label = case$what)
      expect_identical(r$kernel, matrix(r$r_exp, length(case$ts), 8), label = case$what)
      expect_true(all(r$composite_equal), label = case$what)
    } else {
      # The blocks of four lanes give glibc's doubles, the values left over
      # (a row's first pair and its last three) the interposed exp's.
      expect_true(r$path %in% c("lanes_fused", "lanes_unfused"), label = case$what)
      glibc <- matrix(exp(case$ts), length(case$ts), 8)
      shim <- matrix(r$r_exp, length(case$ts), 8)
      expect_true(all(r$kernel == glibc | r$kernel == shim), label = case$what)
      expect_true(all(r$kernel[, 2:5] == glibc[, 2:5]), label = case$what)
    }
  }
})
