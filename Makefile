# Two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
RUN_DATA ?= $(CURDIR)/.run-data

.PHONY: deps build run test test-sanitize test-windows fuzz clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

run: build
	@mkdir -p "$(RUN_DATA)"
	@echo "data folder: $(RUN_DATA)"
	ZELK_DATA_DIR="$(RUN_DATA)" ./build/default/app/zelk-remote

# Under CI the suite also runs in a second tree built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and every fuzz target runs for a bounded time; the
# plain run comes last so its summary closes the output.
FUZZ_SECONDS ?= 15

test: build
ifneq ($(CI),)
	$(MAKE) --no-print-directory test-sanitize
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh
endif
	$(MAKE) --no-print-directory test-windows
	ctest --preset default -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The Windows 7 build, cross-compiled with MinGW-w64: its imports are checked
# against what Windows 7 has, and its tests run under Wine.
test-windows: deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	scripts/check-imports.sh build/windows/app/zelk-remote.exe build/windows/tests/zelk_tests.exe
	scripts/wine-tests.sh build/windows

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

clean:
	rm -rf build
