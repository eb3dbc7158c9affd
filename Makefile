# Two commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
RUN_DATA ?= $(CURDIR)/.run-data

.PHONY: deps build run test test-sanitize clean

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
# UndefinedBehaviorSanitizer; the plain run comes last so its summary closes the output.
test: build
ifneq ($(CI),)
	$(MAKE) --no-print-directory test-sanitize
endif
	ctest --preset default -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

clean:
	rm -rf build
