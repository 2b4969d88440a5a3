# The objects of the two builds of the tile loops, compiled from the package
# sources (when they are at hand) and read with GNU binutils.

test_that("the AVX2 object shares only baseline code with the other objects", {
  # An inline library function (std::isfinite, std::min, ...) is a weak
  # symbol in every object that uses it, and the linker keeps any one copy.
  # The copy in wide.o may be the one kept, and it must then run on a
  # processor without AVX: it must hold no VEX-encoded (AVX) instruction.
  # At -O0 nothing is inlined, so every such function has its copies.
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(R.version$arch == "x86_64", "the AVX2 build exists on x86-64 only")
  skip_if(under_memcheck(), "it only compiles and reads objects")
  src <- test_path("..", "..", "src")
  skip_if_not(file.exists(file.path(src, "matrices", "wide.cpp")), "the package sources are not at hand")
  skip_if(Sys.which("nm") == "" || Sys.which("objdump") == "", "nm or objdump is not available")
  r <- function(var) system2(file.path(R.home("bin"), "R"), c("CMD", "config", var), stdout = TRUE)
  cxx <- strsplit(paste(r("CXX17"), r("CXX17STD")), " +")[[1]]
  dir <- tempfile("objects"); dir.create(dir)
  compile <- function(name) {
    object <- file.path(dir, paste0(name, ".o"))
    status <- system2(cxx[1], c(cxx[-1], "-O0", "-I", shQuote(src), "-c",
                                shQuote(file.path(src, "matrices", paste0(name, ".cpp"))),
                                "-o", shQuote(object)))
    expect_identical(status, 0L, label = paste("compiling", name))
    object
  }
  weak <- function(object) {
    out <- system2("nm", c("--defined-only", shQuote(object)), stdout = TRUE)
    sub("^.* W ", "", grep(" W ", out, value = TRUE))
  }
  # VEX-encoded instructions (their mnemonics start with v) by function.
  vex <- function(object) {
    out <- system2("objdump", c("-d", "--no-show-raw-insn", shQuote(object)), stdout = TRUE)
    starts <- grepl("^[0-9a-f]+ <.*>:$", out)
    fn <- cumsum(starts)
    names <- sub("^[0-9a-f]+ <(.*)>:$", "\\1", out[starts])
    mnemonic <- sub("^ +[0-9a-f]+:\t(\\S+).*$", "\\1", out)
    is_vex <- !starts & fn > 0 & grepl("^ +[0-9a-f]+:\t", out) & grepl("^v", mnemonic)
    setNames(tabulate(fn[is_vex], length(names)), names)
  }
  wide <- compile("wide")
  # The baseline objects: those of matrices/ that the object list names, but
  # the wide build itself.
  lines <- readLines(file.path(src, "Makevars.in"))
  listed <- regmatches(lines, regexpr("matrices/[a-z_]+[.]o", lines))
  objects <- setdiff(sub("^matrices/(.*)[.]o$", "\\1", listed), "wide")
  expect_true(length(objects) >= 5, label = "the baseline objects found in src/Makevars.in")
  baseline <- vapply(objects, compile, "")
  in_wide <- vex(wide)
  expect_true(any(in_wide > 0), label = "wide.o has AVX instructions at all")
  shared <- intersect(weak(wide), unlist(lapply(baseline, weak)))
  expect_identical(shared[in_wide[shared] > 0], character(),
                   label = "shared weak symbols whose copy in wide.o has AVX instructions")
})
