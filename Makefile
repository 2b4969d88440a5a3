# quorvale: build, demo, tests, check and benchmarks.
#   make demo   install the package into ./lib and run the demo
#   make test   install the package into ./lib and run the tests
#   make check  R CMD check --as-cran on a tarball built from a clean copy,
#               its vignette built; fails on an ERROR or a WARNING
#   make memcheck  the tests under valgrind's memcheck; fails on any invalid
#               access, use of uninitialised memory or leak
#   make ubsan  the tests against a build with the undefined-behaviour
#               sanitizer; fails on any undefined behaviour
#   make docs   regenerate man/ and NAMESPACE from the roxygen comments in R/
#   make bench  install the package into ./lib and run the benchmarks
#   make test-clang  build with clang and -Wall -Wextra -pedantic (failing on
#               a warning from the package's sources) and run the tests
#   make test-fast-math  build with -Ofast -march=native, run the tests, and
#               compare the results with those of the default build
#   make cross-windows  link the Windows DLL with the mingw-w64 cross compiler
#               and check that it exports exactly the six entry points
#   make cross-macos  link the objects with LLVM's Mach-O linker and check
#               the exports likewise
#   make cross-arm64  compile the numerical objects for ARM64 and check that
#               they hold no fused multiply-add
#   make test-exp-variants  the tests of the lanes exp under each of glibc's
#               builds of exp: as its resolver picks, then forced to the
#               unfused ones
#   make test-cluster  start a one-node Slurm on this machine (as root) and run
#               the tests of the package's parallel work on it
# Each target first installs R and the R packages it needs when missing
# (Debian's packages; sudo is used when not run as root).

LIB := $(CURDIR)/lib
COMMA := ,
export R_LIBS := $(LIB)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# $(call debian_packages,GROUP): the packages of a group of
# tools/debian-packages, which .ci/run reads too.
debian_packages = $(shell sed -n 's/^$(1) //p' tools/debian-packages)
APT_PACKAGES := $(call debian_packages,r)
CHECK_APT_PACKAGES := $(call debian_packages,check) $(call debian_packages,vignettes)

.PHONY: deps check-deps install demo test test-baseline memcheck ubsan check docs bench clean \
  cross-deps test-clang test-fast-math cross-windows cross-macos cross-arm64 test-exp-variants \
  cluster-deps test-cluster

deps:
	@if ! command -v Rscript >/dev/null 2>&1 || \
	    ! Rscript -e 'quit(status = !all(vapply(c("testthat", "future.apply", "progressr"), requireNamespace, NA, quietly = TRUE)))' >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(APT_PACKAGES); \
	fi

# Objects in src/ subfolders are not tracked by R's build rules against the
# headers, so every install compiles from scratch.
install: deps clean
	mkdir -p $(LIB)
	R CMD INSTALL --library=$(LIB) .

demo: install
	Rscript inst/examples/demo.R

# The tests run twice: against a build with the baseline code only, and
# against the package as built (which picks the AVX2 build of its tile loops
# where the processor has it), so both paths are checked on this machine.
# The baseline run (QUORVALE_BUILD=baseline tells the tests) saves the
# results of the entry points over a table of sizes to BUILD_RESULTS, and the second run fails unless its own are
# identical to them (tests/testthat/test-builds.R).
BUILD_RESULTS := $(CURDIR)/build/baseline-results.rds
test: deps
	rm -f $(BUILD_RESULTS)
	QUORVALE_SAVE_BUILD_RESULTS=$(BUILD_RESULTS) $(MAKE) --no-print-directory test-baseline
	$(MAKE) --no-print-directory install
	QUORVALE_COMPARE_BUILD_RESULTS=$(BUILD_RESULTS) Rscript tools/run-tests.R

# $(call install_into,LIB,MAKEVARS): a fresh install of the package into LIB,
# built with the make variables MAKEVARS (printf text; none when empty), and
# src/ cleaned after it.
define install_into
	rm -rf $(1) && mkdir -p $(1)
	printf '$(2)' > $(1).mk
	R_MAKEVARS_USER=$(1).mk R CMD INSTALL --library=$(1) .
	$(MAKE) --no-print-directory clean
endef

BASELINE_LIB := $(CURDIR)/build/baseline-lib
BASELINE_MAKEVARS := CPPFLAGS += -DQUORVALE_BASELINE_ONLY\n
test-baseline: deps clean
	$(call install_into,$(BASELINE_LIB),$(BASELINE_MAKEVARS))
	R_LIBS=$(BASELINE_LIB) QUORVALE_BUILD=baseline Rscript tools/run-tests.R

# The suite under valgrind (about 50 times slower): QUORVALE_MEMCHECK makes
# the long-call tests smaller and skips what valgrind cannot judge.  Then
# the tests of the tile loops once more, against the baseline build (valgrind
# runs the AVX2 one where the processor has it), and the table of hostile
# calls (empty and refused sizes, non-finite data) against it too.  Any
# memcheck error, or memory definitely or indirectly lost at exit, makes
# valgrind end with status 3.  The logs go to build/memcheck/.
MEMCHECK_LIB := $(CURDIR)/build/memcheck-lib
MEMCHECK_LOG := $(CURDIR)/build/memcheck
VALGRIND := valgrind --error-exitcode=3 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --log-file=$(MEMCHECK_LOG)/valgrind.%p.log
MEMCHECK_RUN := QUORVALE_MEMCHECK=1 R -d "$(VALGRIND)" --vanilla --slave -f tools/run-tests.R
memcheck: deps clean
	@command -v valgrind >/dev/null 2>&1 || { \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends \
	    $(call debian_packages,memcheck); }
	rm -rf $(MEMCHECK_LOG) && mkdir -p $(MEMCHECK_LOG)
	$(call install_into,$(MEMCHECK_LIB),)
	$(call install_into,$(BASELINE_LIB),$(BASELINE_MAKEVARS))
	R_LIBS=$(MEMCHECK_LIB) $(MEMCHECK_RUN); status=$$?; \
	  R_LIBS=$(BASELINE_LIB) QUORVALE_TEST_FILTER='kernel-matrix|reduction$$|composite|hostile' \
	    $(MEMCHECK_RUN) || status=$$?; \
	  echo "valgrind, over the R processes and their forked workers:"; \
	  grep -h 'ERROR SUMMARY\|definitely lost\|indirectly lost' $(MEMCHECK_LOG)/*.log | \
	    sed 's/^==[0-9]*== *//' | sort | uniq -c; \
	  exit $$status

# GCC's UndefinedBehaviorSanitizer (signed overflow, out-of-range shifts,
# misaligned or null access, ...), which valgrind does not see: the first
# finding aborts the test run.
UBSAN_LIB := $(CURDIR)/build/ubsan-lib
UBSAN_MAKEVARS := CXX17FLAGS = -g -O1 -fsanitize=undefined -fno-sanitize-recover=undefined\nLDFLAGS += -fsanitize=undefined\n
ubsan: deps clean
	$(call install_into,$(UBSAN_LIB),$(UBSAN_MAKEVARS))
	R_LIBS=$(UBSAN_LIB) Rscript tools/run-tests.R

# Builds for other compilers, flags and platforms.  The cross builds compile
# against this machine's R headers and link as R does on the platform, but
# nothing of them runs here.
CROSS_APT_PACKAGES := $(call debian_packages,cross)
cross-deps: deps
	@if ! command -v clang++ >/dev/null 2>&1 || ! command -v llvm-nm >/dev/null 2>&1 || \
	    ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 || \
	    ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || [ -z "$(LD64_LLD)" ]; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(CROSS_APT_PACKAGES); \
	fi

# The package's objects, as src/Makevars.in lists them.
PKG_OBJECTS := $(shell sed -e ':a' -e '/\\$$/N; s/\\\n//; ta' src/Makevars.in | sed -n 's/^OBJECTS *= *//p')
PKG_SOURCES = $(addprefix src/,$(PKG_OBJECTS:.o=.cpp))
R_CPPFLAGS = $(shell R CMD config --cppflags 2>/dev/null)
SIX_ENTRY_POINTS := Afc Afm IplusMnorm Mnorm vecMfcn vecMfmn
CROSS_DIR := $(CURDIR)/build/cross
# $(call cross_compile,DIR,COMPILER AND FLAGS[,SOURCES]): the objects of the
# package (or of SOURCES) compiled into DIR.
define cross_compile
	rm -rf $(1) && mkdir -p $(1)
	for f in $(or $(3),$(PKG_SOURCES)); do \
	  $(2) -I inst/include -I src $(R_CPPFLAGS) -DNDEBUG -c $$f -o $(1)/$$(basename $$f .cpp).o || exit 1; \
	done
endef
# $(call check_exports,LISTING COMMAND): the names it prints, one a line,
# must be the six entry points.
define check_exports
	@names=$$($(1) | sort | tr '\n' ' '); echo "exported: $$names"; \
	  [ "$$names" = "$(SIX_ENTRY_POINTS) " ] || { echo "expected exactly: $(SIX_ENTRY_POINTS)"; exit 1; }
endef

# clang with the warnings on; a warning in a file of the package fails the
# build (those in R's headers do not count).
CLANG_LIB := $(CURDIR)/build/clang-lib
CLANG_MAKEVARS := CXX17 = clang++\nCXX17FLAGS = -O2 -Wall -Wextra -pedantic\n
test-clang: cross-deps clean
	rm -rf $(CLANG_LIB) && mkdir -p $(CLANG_LIB)
	printf '$(CLANG_MAKEVARS)' > $(CLANG_LIB).mk
	R_MAKEVARS_USER=$(CLANG_LIB).mk R CMD INSTALL --library=$(CLANG_LIB) . > build/clang-install.log 2>&1; \
	  status=$$?; cat build/clang-install.log; exit $$status
	$(MAKE) --no-print-directory clean
	@if grep -E '^[^/ ][^ :]*\.(cpp|h):[0-9]+:[0-9]+: warning' build/clang-install.log; then \
	  echo "make test-clang: warnings from the package's sources"; exit 1; fi
	R_LIBS=$(CLANG_LIB) Rscript tools/run-tests.R

# The results must not depend on the flags users build with: the tests
# against a build with -Ofast -march=native, and the entry points' results
# identical to those of the default build.
FAST_MATH_LIB := $(CURDIR)/build/fast-math-lib
DEFAULT_LIB := $(CURDIR)/build/default-lib
FAST_MATH_MAKEVARS := CXX17FLAGS = -Ofast -march=native\n
test-fast-math: deps clean
	$(call install_into,$(DEFAULT_LIB),)
	R_LIBS=$(DEFAULT_LIB) Rscript tools/flag-results.R save build/default-results.rds
	$(call install_into,$(FAST_MATH_LIB),$(FAST_MATH_MAKEVARS))
	R_LIBS=$(FAST_MATH_LIB) Rscript tools/run-tests.R
	R_LIBS=$(FAST_MATH_LIB) Rscript tools/flag-results.R compare build/default-results.rds

# Windows: objects from the mingw-w64 cross compiler with the flags of R's
# Windows build, linked as R's winshlib.mk links a package that has
# src/quorvale-win.def, against an import library for the part of R.dll the
# package calls (tools/R-windows-imports.def).  The DLL's export table must
# list the six entry points.  GCC keeps Windows' 16-byte stack alignment even
# for AVX2 code, so the AVX2 object must not address the stack with aligned
# 32-byte moves.
MINGW := x86_64-w64-mingw32
cross-windows: cross-deps
	$(call cross_compile,$(CROSS_DIR)/windows,$(MINGW)-g++ -std=gnu++17 -O2 -Wall -mfpmath=sse -msse2 -mstackrealign)
	$(MINGW)-dlltool -d tools/R-windows-imports.def -l $(CROSS_DIR)/windows/libR.dll.a
	cd $(CROSS_DIR)/windows && $(MINGW)-g++ -shared -s -static-libgcc -static-libstdc++ \
	  -o quorvale.dll $(CURDIR)/src/quorvale-win.def $(notdir $(PKG_OBJECTS)) -L. -lR
	@if $(MINGW)-objdump -d $(CROSS_DIR)/windows/wide.o | grep -E 'vmov(ap[sd]|dqa).*%ymm' | grep -E '\(%r[sb]p\)'; then \
	  echo "aligned 32-byte accesses to the stack, which Windows does not align"; exit 1; fi
	$(call check_exports,$(MINGW)-objdump -p $(CROSS_DIR)/windows/quorvale.dll | \
	  sed -n '/^\[Ordinal\/Name Pointer\] Table/$(COMMA)/^$$/s/^\s*\[ *[0-9]*\] //p')

# macOS: Mach-O objects from clang, compiled against this machine's C and
# C++ headers (no macOS SDK here; clang's Darwin keyword __nonnull would
# clash with glibc's macro of that name), linked by LLVM's Mach-O linker as
# R links on macOS (a dynamic library whose R symbols are resolved when R
# loads it) with the option configure chooses there: the GNU version script
# must be refused and the exported-symbols list taken.
LD64_LLD = $(firstword $(shell command -v ld64.lld ld64.lld-14 2>/dev/null) $(wildcard /usr/lib/llvm-*/bin/ld64.lld))
MACOS_CXX := clang++ --target=x86_64-apple-darwin -std=gnu++17 -O2 -fPIC -nostdinc++ -U__nonnull \
  -isystem /usr/include/c++/12 -isystem /usr/include/x86_64-linux-gnu/c++/12 \
  -isystem /usr/include -isystem /usr/include/x86_64-linux-gnu
MACOS_LINK = $(LD64_LLD) -dylib -arch x86_64 -platform_version macos 11.0 11.0 \
  -undefined dynamic_lookup -o $(CROSS_DIR)/macos/quorvale.so $(addprefix $(CROSS_DIR)/macos/,$(notdir $(PKG_OBJECTS)))
cross-macos: cross-deps
	$(call cross_compile,$(CROSS_DIR)/macos,$(MACOS_CXX))
	! $(MACOS_LINK) --version-script=tools/quorvale.map 2>/dev/null
	$(MACOS_LINK) -exported_symbols_list tools/quorvale.exp
	$(call check_exports,llvm-nm -gU $(CROSS_DIR)/macos/quorvale.so | sed 's/^.* _//')

# ARM64, where every compiler contracts a multiply and an add into one
# rounding unless told not to: no fused multiply-add, scalar or vector, in
# the numerical objects.
cross-arm64: cross-deps
	$(call cross_compile,$(CROSS_DIR)/arm64,aarch64-linux-gnu-g++ -std=gnu++17 -O2,$(filter src/matrices/%,$(PKG_SOURCES)))
	@fused=$$(aarch64-linux-gnu-objdump -d $(CROSS_DIR)/arm64/*.o | grep -cE '\s(fn?m(add|sub)|fml[as])\s'); \
	  echo "fused multiply-adds in the ARM64 objects: $$fused"; [ "$$fused" = 0 ]

# The lanes exp of the AVX2 build equals glibc's exp in whichever variant
# glibc runs: as its resolver picks it (the FMA build where the processor
# has FMA), then with the tunables that make it take its AVX build and its
# SSE2 build, both unfused; the guard must choose the unfused lanes exp then.
EXP_VARIANT_TESTS := QUORVALE_TEST_FILTER=exp-lanes Rscript tools/run-tests.R
test-exp-variants: install
	$(EXP_VARIANT_TESTS)
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA QUORVALE_EXPECT_EXP_PATH=lanes_unfused $(EXP_VARIANT_TESTS)
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX,-AVX2,-FMA QUORVALE_EXPECT_EXP_PATH=lanes_unfused $(EXP_VARIANT_TESTS)

bench: install
	@Rscript -e 'quit(status = !all(vapply(c("MASS", "mgcv", "ranger", "mlbench", "AER", "carData"), requireNamespace, NA, quietly = TRUE)))' || { \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends \
	    $(call debian_packages,bench); }
	Rscript bench/run.R

# The tests whose files are named *cluster* (blocked composites and sdr() on
# Slurm through future.batchtools, a job cancelled mid-call) against a
# one-node Slurm that tools/local-slurm.sh starts in a temporary folder and
# stops when they end; the jobs load the package from ./lib through R_LIBS,
# which they inherit.  Where Debian's threaded OpenBLAS is installed, the
# tests and their jobs run on it (R_LD_LIBRARY_PATH, also inherited), the
# caller with all its threads and the jobs with the template's.  Some two
# minutes.
OPENBLAS_DIR := /usr/lib/x86_64-linux-gnu/openblas-pthread
ON_OPENBLAS = $(if $(wildcard $(OPENBLAS_DIR)),R_LD_LIBRARY_PATH=$(OPENBLAS_DIR):$(shell R RHOME)/lib)
cluster-deps: deps
	@if ! command -v slurmctld >/dev/null 2>&1 || ! command -v slurmd >/dev/null 2>&1 || \
	    ! command -v sbatch >/dev/null 2>&1 || ! command -v munged >/dev/null 2>&1 || \
	    ! Rscript -e 'quit(status = !requireNamespace("future.batchtools", quietly = TRUE))' >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends \
	    $(call debian_packages,cluster); \
	fi

test-cluster: cluster-deps install
	QUORVALE_TEST_FILTER=cluster $(SUDO) env R_LIBS=$(R_LIBS) $(ON_OPENBLAS) \
	  sh tools/local-slurm.sh Rscript tools/run-tests.R

check-deps: deps
	@if ! command -v tidy >/dev/null 2>&1 || ! command -v pdflatex >/dev/null 2>&1 || \
	    ! command -v checkbashisms >/dev/null 2>&1 || ! command -v pandoc >/dev/null 2>&1 || \
	    ! command -v qpdf >/dev/null 2>&1 || \
	    ! Rscript -e 'quit(status = !all(vapply(c("knitr", "rmarkdown", "mgcv"), requireNamespace, NA, quietly = TRUE)))' >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(CHECK_APT_PACKAGES); \
	fi

# The check runs offline.  --as-cran turns the check for future file
# timestamps on whatever _R_CHECK_FUTURE_FILE_TIMESTAMPS_ says;
# _R_CHECK_SYSTEM_CLOCK_=FALSE keeps it to the local clock instead of asking
# a time server.  The check of dependencies reads the index of the package
# repository set in R's options: an empty local one stands in for CRAN.
# The PDF manual is set in Times (R_RD4PDF) rather than with the
# inconsolata font, which only Debian's very large texlive-fonts-extra has.
# The one NOTE to expect is about native routine registration: the routines
# are found by their symbol names, on purpose.  The build runs the vignette
# (knitr and rmarkdown, with pandoc; under a minute) against the package it
# installs for the purpose, and the check runs it again.
CHECK_DIR := $(CURDIR)/build/check
check: check-deps clean
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)/quorvale $(CHECK_DIR)/repo/src/contrib
	git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t $(CHECK_DIR)/quorvale
	touch $(CHECK_DIR)/repo/src/contrib/PACKAGES
	printf 'options(repos = c(CRAN = "file://%s/repo"))\n' '$(CHECK_DIR)' > $(CHECK_DIR)/offline.Rprofile
	cd $(CHECK_DIR) && R CMD build quorvale
	cd $(CHECK_DIR) && R_PROFILE_USER=$(CHECK_DIR)/offline.Rprofile \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
	  _R_CHECK_SYSTEM_CLOCK_=FALSE R_RD4PDF=times,hyper \
	  R CMD check --as-cran quorvale_*.tar.gz
	@if grep -q '^Status:.*WARNING' $(CHECK_DIR)/quorvale.Rcheck/00check.log; then \
	  echo "make check: R CMD check gave a WARNING:"; \
	  grep -A6 'WARNING$$' $(CHECK_DIR)/quorvale.Rcheck/00check.log; \
	  exit 1; \
	fi

docs:
	@if ! Rscript -e 'quit(status = !requireNamespace("roxygen2", quietly = TRUE))' >/dev/null 2>&1; then \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends \
	    $(call debian_packages,docs); \
	fi
	Rscript -e 'roxygen2::roxygenise()'

clean:
	rm -f src/*.o src/*/*.o src/*.so src/*.dll
