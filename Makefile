# make test: install the build and test dependencies, build with
#            AddressSanitizer and UndefinedBehaviorSanitizer, start the local
#            test services, run every test; then build the fuzz targets with
#            clang and run each for a few seconds; last, build the program
#            with the test libraries hidden (unoptimised, to save CI time)
#            and run its --help (check-build-alone). Before the tests, the
#            program and its libraries are also built with clang, which
#            checks the locking annotations (check-thread-safety).
# make run:  install what the build needs, build the release program and its
#            libraries (no tests, no benchmarks) and start the service in the
#            foreground with the demo settings under demo/.
# make bench: build a release configuration and run the benchmarks.
# make bench-compare: one table side by side (bare spawn loops, Korvane,
#            webhook; validation, alias loading, container runs), then
#            each one's own CPU per run at one connection;
#            BENCH_SECONDS per cell (default 5).
# make soak: the load and fault runs at full counts on the release build.
# make fuzz: build the fuzz targets with clang and libFuzzer and run each
#            for FUZZ_SECONDS (default 60), then print executions per target.
# make install: build the release program as `make run` does and install
#            it under PREFIX (default /usr/local): the program in PREFIX/bin,
#            its libraries in PREFIX/lib/korvane; DESTDIR stages the tree
#            elsewhere. The systemd unit and a sample settings file go to
#            PREFIX/share/doc/korvane as examples.
# make check-build-alone: the release program and its libraries built in
#            ALONE_BUILD with GoogleTest and Google Benchmark hidden (a
#            private mount namespace), then `korvane --help`.
# make check-thread-safety: the program and its libraries built with clang
#            in TSA_BUILD (unoptimised, no tests), so that clang's
#            thread-safety analysis checks every GUARDED_BY and REQUIRES.

JOBS ?= $(shell nproc)
TEST_BUILD ?= build/asan
RELEASE_BUILD ?= build/release
FUZZ_BUILD ?= build/fuzz
ALONE_BUILD ?= build/alone
TSA_BUILD ?= build/tsa
FUZZ_SECONDS ?= 60
BENCH_SECONDS ?= 5
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps test-deps test build-test build-release build-release-all run \
	bench bench-compare soak build-fuzz fuzz install clean check-build-alone \
	check-thread-safety

# What the program needs: compiler, build tools, libraries.
deps:
	scripts/install-deps

# That and GoogleTest, Google Benchmark, clang with libFuzzer, the Docker
# Engine, the registry and webhook of the tests and the comparison.
test-deps:
	scripts/install-deps --test

build-test: test-deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DKORVANE_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test build-fuzz check-thread-safety
	scripts/run-tests $(TEST_BUILD) $(JOBS)
	cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS)
	ALONE_FLAVOUR=quick scripts/check-build-alone $(ALONE_BUILD) $(JOBS)

# The fuzz build compiles only the parsers' libraries with clang; this one
# compiles every library and the program, where the locks are.
check-thread-safety: test-deps
	cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0" \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF
	cmake --build $(TSA_BUILD) -j $(JOBS)

# What `make run` builds, on a machine without the test libraries.
check-build-alone: deps
	scripts/check-build-alone $(ALONE_BUILD) $(JOBS)

# The program and its libraries only. Both options are given each time:
# the same build folder serves build-release-all, and CMake keeps options.
build-release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# The release program with its tests and benchmarks, for the figures.
build-release-all: test-deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKORVANE_TESTS=ON -DKORVANE_BENCH=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

run: build-release
	scripts/demo-run $(RELEASE_BUILD)

bench: build-release-all
	scripts/run-bench $(RELEASE_BUILD)

bench-compare: build-release-all
	scripts/bench-compare $(RELEASE_BUILD) $(BENCH_SECONDS)

soak: build-release-all
	scripts/run-soak $(RELEASE_BUILD)

build-fuzz: test-deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DKORVANE_FUZZ=ON -DKORVANE_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

install: build-release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf build
