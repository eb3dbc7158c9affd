# Two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
# The WebRTC tests encode and decode in real time: more tests at once than
# cores starves them.
TEST_JOBS ?= $(JOBS)
RUN_DATA ?= $(CURDIR)/.run-data
STAGE := scripts/stage.sh

.PHONY: deps build build-release run test test-sanitize test-windows windows-libs fuzz bench clean

deps:
	@scripts/install-deps.sh

# The tree the tests run in: unoptimised, with line tables.
build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# The optimised tree: what `make run` starts and what the benchmarks measure.
# Under CI (CI set) a compiler warning fails it, as it fails the other trees.
build-release: deps
	cmake --preset release $(CI_CMAKE_FLAGS) >/dev/null
	cmake --build --preset release -j $(JOBS)

# The host (the desktop role, data in RUN_DATA), the test broker unless
# ZELK_BROKER_URL is set, and a local viewer whose page address is printed.
# Only what it starts is built (the launcher brings the executable and the
# test broker with it), not the benchmarks, and only the packages for that are
# checked. The host's window needs a display: without one it says so before
# anything is installed, built or started. A warning never stops it: a newer
# compiler may warn where ours does not.
run:
	@if [ -z "$$DISPLAY" ]; then \
	  echo "error: no display: the host shows its window and captures the screen of the X server named by DISPLAY, and DISPLAY is not set. Run it on a desktop, or give it one: DISPLAY=:N make run for an X server already running, or xvfb-run -a -s '-screen 0 1280x720x24' make run (Debian's xvfb) for a private one" >&2; \
	  exit 1; \
	fi
	@scripts/install-deps.sh run
	cmake --preset release -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF >/dev/null
	cmake --build --preset release -j $(JOBS) --target zelk-run-local
	@mkdir -p "$(RUN_DATA)"
	@echo "data folder: $(RUN_DATA)"
	./build/release/tools/zelk-run-local ./build/release/app/zelk-remote "$(RUN_DATA)"

# The benchmarks that carry their reference (ours and the reference alternated
# in rounds in the same run; each prints its ratio), on the cores BENCH_CPUS
# names, so that runs compare: `make bench BENCH_FILTER=<name>` runs one
# alone, `BENCH_FILTER=.` all of them.
BENCH_CPUS ?= 0,1
BENCH_FILTER ?= ^(BM_BgraToI420VsLibyuv|BM_Vp9EncodeCallOverLibvpx1080p|hash_file_vs_b3sum|get_1gib_in_memory|put_1gib_in_memory|get_256mib_over_data_channel|put_256mib_over_data_channel|BM_AcceptToFirstFrame|StreamCostMonitors)
bench: build-release
	taskset -c $(BENCH_CPUS) ./build/release/bench/zelk_bench '--benchmark_filter=$(BENCH_FILTER)'

# Under CI (CI set), scripts/ci-test.sh: the unit tests under the sanitizers,
# the fuzz targets, the end-to-end tests in the plain tree and the Windows
# build under Wine, each tree built while the previous one's tests run. A
# compiler warning fails every CI tree. Outside CI, every test in the plain
# tree, and the Windows build when its libraries are there.
FUZZ_TOTAL_SECONDS ?= 120
ifneq ($(CI),)
CI_CMAKE_FLAGS := -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
else
CI_CMAKE_FLAGS := -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
endif

test: deps
ifneq ($(CI),)
	@JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) FUZZ_TARGETS="$(FUZZ_TARGETS)" FUZZ_TOTAL_SECONDS=$(FUZZ_TOTAL_SECONDS) scripts/ci-test.sh
else
	@$(MAKE) --no-print-directory test-windows
	@cmake --preset default $(CI_CMAKE_FLAGS) -DZELK_E2E_ONLY=OFF >/dev/null
	@$(STAGE) "plain build" cmake --build --preset default -j $(JOBS)
	@$(STAGE) "plain run" ctest --preset default -j $(TEST_JOBS)
endif

# The sanitizer tree builds the tests and the fuzz targets; the developer
# tools and the benchmarks compile in the plain tree.
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/*_fuzz.cpp)))
test-sanitize: deps
	@cmake --preset sanitize $(CI_CMAKE_FLAGS) >/dev/null
	@$(STAGE) "sanitizer build" cmake --build --preset sanitize -j $(JOBS) --target zelk_tests $(FUZZ_TARGETS)
	@$(STAGE) "sanitizer run" ctest --preset sanitize -j $(TEST_JOBS)

# The Windows 7 build, cross-compiled with MinGW-w64: its imports are checked
# against what Windows 7 has, and its tests run under Wine. Only the two
# programs the stage checks and runs are built. Without its libraries
# (scripts/windows-libs.sh) it is skipped with one line saying how to build
# them.
test-windows: deps
	@libs="$$(scripts/windows-libs.sh)" && if [ -n "$$libs" ]; then \
	  cmake --preset windows -DZELK_WINDOWS_LIBS="$$libs" $(CI_CMAKE_FLAGS) >/dev/null && \
	  $(STAGE) "Windows build" cmake --build --preset windows -j $(JOBS) --target zelk-remote zelk_tests && \
	  $(STAGE) "Windows imports and Wine run" sh -c 'scripts/check-imports.sh build/windows/app/zelk-remote.exe build/windows/tests/zelk_tests.exe && scripts/wine-tests.sh build/windows'; \
	fi

# Builds the Windows libraries from Debian's sources into a cache outside the
# clone (about 20 minutes on 4 cores; run again, it rebuilds only what changed).
windows-libs:
	scripts/build-windows-libs.sh

fuzz: deps
	FUZZ_TOTAL_SECONDS=$(FUZZ_TOTAL_SECONDS) scripts/fuzz.sh

clean:
	rm -rf build
