# make test: install dependencies, build with AddressSanitizer and
#            UndefinedBehaviorSanitizer, start the local test services, run
#            every test.
# make run:  build a release binary and start the service in the foreground
#            with the demo settings under demo/.
# make bench: build a release configuration and run the benchmarks.
# make bench-compare: one table side by side (bare spawn loop, Korvane,
#            webhook; validation, alias loading, container runs);
#            BENCH_SECONDS per cell (default 5).
# make soak: the load and fault runs at full counts on the release build.

JOBS ?= $(shell nproc)
TEST_BUILD ?= build/asan
RELEASE_BUILD ?= build/release
BENCH_SECONDS ?= 5

.PHONY: deps test build-test build-release run bench bench-compare soak clean

deps:
	scripts/install-deps

build-test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKORVANE_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test
	scripts/run-tests $(TEST_BUILD) $(JOBS)

build-release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

run: build-release
	scripts/demo-run $(RELEASE_BUILD)

bench: build-release
	scripts/run-bench $(RELEASE_BUILD)

bench-compare: build-release
	scripts/bench-compare $(RELEASE_BUILD) $(BENCH_SECONDS)

soak: build-release
	scripts/run-soak $(RELEASE_BUILD)

clean:
	rm -rf build
