# Quick start: `make run` serves on port 8100; `make test` runs every test.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release
FUZZ_SECONDS ?= 60

.PHONY: deps build run test test-only fuzz bench demo soak clean

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTS=OFF >/dev/null
	@cmake --build build -j $(JOBS) --target quorvane

run: build
	./build/quorvane

# The tests run on an address + undefined-behaviour sanitizer build of everything.
test: deps
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@./scripts/run-tests build/asan

fuzz: deps
	@./scripts/run-fuzzers $(FUZZ_SECONDS)

bench: build
	@QUORVANE_BENCH=1 ./scripts/install-deps
	@./bench/run $(if $(QUICK),--quick,)

demo: deps
	@./scripts/demo

soak: deps
	@./scripts/soak

clean:
	rm -rf build
