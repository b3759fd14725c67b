# Quick start: `make run` serves on port 8100; `make test` runs every test.
# Each target installs the Debian packages of its own set first (scripts/install-deps);
# SKIP_DEPS=1 skips that step.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release
FUZZ_SECONDS ?= 60

.PHONY: deps deps-demo deps-test deps-bench build run test fuzz bench demo soak deb clean

deps:
	@./scripts/install-deps build

deps-demo:
	@./scripts/install-deps demo

deps-test:
	@./scripts/install-deps test

deps-bench:
	@./scripts/install-deps bench

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS) --target quorvane

run: build
	./build/quorvane

# The tests run on an address + undefined-behaviour sanitizer build of everything.
test: deps-test
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@./scripts/run-tests build/asan

fuzz: deps-test
	@./scripts/run-fuzzers $(FUZZ_SECONDS)

# The bench set after the build set, one after the other: apt takes one install at a time.
bench: build
	@./scripts/install-deps bench
	@./bench/run $(if $(QUICK),--quick,) $(if $(BASELINE),--baseline $(BASELINE),)

# The demo checks its port before it installs the demo set (SKIP_DEPS=1 skips that too).
demo:
	@./scripts/demo

soak: deps-demo
	@./scripts/soak

# The Debian package in build/deb, checked by lintian (scripts/make-deb).
deb:
	@./scripts/install-deps package
	@./scripts/make-deb build/deb

clean:
	rm -rf build
