# Entry points: `make run ARGS='run --help'` and `make test` do all the set-up.
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Most tests wait on their child processes and timeouts more than they
# compute: one more test than cores keeps the cores busy. Not under the
# sanitizers, where a test that starts hundreds of processes at once would
# starve a third test's daemon past its bounds.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
ARGS ?= --help

.PHONY: deps build test test-asan test-tsan check-tsa soak fuzz bench run install deb test-deb clean

deps:
	@bash scripts/deps.sh

# With ccache (scripts/deps.sh installs it) the package's tree reuses the
# objects of this one, whose compile commands it shares: paths are taken
# relative to the checkout, so the two trees' objects match.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
LAUNCHER = $$(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build/build.ninja: | deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LAUNCHER) $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(TEST_JOBS)

# The sanitizer trees keep line tables only (-g1): enough for every report's
# stack, at a fifth less compile time than full debug information. The
# browser test runs in the release tree only: the daemon under it is the
# same code the raw network tests drive here.
build-asan/build.ninja: | deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DBRIMFETCH_SANITIZE=address

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE browser

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DBRIMFETCH_SANITIZE=thread

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -LE browser

# The daemon under ThreadSanitizer for SOAK_SECONDS with steady submissions,
# jobs firing every second and the configuration rewritten every few seconds;
# prints a summary and fails on a lost or doubled task, on thread or
# descriptor growth, or on a sanitizer report. Not part of `make test`.
SOAK_SECONDS ?= 600

soak: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target brimfetch
	python3 scripts/soak.py build-tsan/brimfetch $(SOAK_SECONDS)

# Compiles the program with clang's thread-safety analysis: a mutex-guarded
# member touched without its mutex fails the build. The locks live in the
# program's code, so the tests are left out, and so is debug information.
build-tsa/build.ninja: | deps
	cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" -DBRIMFETCH_TESTS=OFF

check-tsa: deps build-tsa/build.ninja
	cmake --build build-tsa -j $(JOBS)

# libFuzzer targets (clang, ASan+UBSan), each run for FUZZ_SECONDS on a
# scratch copy of its seeds, so the committed corpus never grows by itself.
# A failing input is left in FUZZ_ARTIFACTS; keep it under fuzz/regressions/.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= url cron config submit answer lines shellquote
FUZZ_ARTIFACTS ?= build-fuzz/artifacts

build-fuzz/build.ninja: | deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DBRIMFETCH_FUZZ=ON $(CMAKE_FLAGS)

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)
	@bash scripts/fuzz.sh build-fuzz/fuzz $(FUZZ_SECONDS) $(FUZZ_ARTIFACTS) $(FUZZ_TARGETS)

# Only the program (and, for install, what is installed beside it): the
# tests are built by `make test`.
run: deps build/build.ninja
	cmake --build build -j $(JOBS) --target brimfetch
	@./build/brimfetch $(ARGS)

# PREFIX is fixed at configure time (the units name the binary's full path);
# DESTDIR is read from the environment by cmake --install.
PREFIX ?= /usr/local

# help2man first: without it the build leaves the man page out.
install: deps build/build.ninja
	bash scripts/deps.sh --man
	cmake -S . -B build -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target brimfetch brimfetch_packaging_files
	cmake --install build

# The Debian package, as a distribution builds it: the C++ runtime and
# yaml-cpp linked shared, installed under /usr, stamped with the version and
# commit, dated by the last commit for a reproducible result.
DEB_VERSION ?= 0.1.0
DEB_COMMIT ?= $(shell git rev-parse HEAD 2>/dev/null)
DEB_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || date +%s)

DEB_CMAKE_ARGS = -DCMAKE_INSTALL_PREFIX=/usr -DBRIMFETCH_STATIC_RUNTIME=OFF -DBRIMFETCH_TESTS=OFF \
  -DBRIMFETCH_INSTALL_CONFIG=ON -DBRIMFETCH_VERSION=$(DEB_VERSION) -DBRIMFETCH_COMMIT=$(DEB_COMMIT)

build-deb/build.ninja: | deps
	bash scripts/deps.sh --package
	SOURCE_DATE_EPOCH=$(DEB_EPOCH) cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(LAUNCHER) $(DEB_CMAKE_ARGS) $(CMAKE_FLAGS)

deb: deps build-deb/build.ninja
	SOURCE_DATE_EPOCH=$(DEB_EPOCH) cmake -S . -B build-deb $(DEB_CMAKE_ARGS)
	cmake --build build-deb -j $(JOBS)
	cd build-deb && SOURCE_DATE_EPOCH=$(DEB_EPOCH) cpack -G DEB
	@ls build-deb/*.deb

# Installs the package into a scratch root and checks what a user gets.
test-deb: deb
	bash scripts/test-deb.sh build-deb/brimfetch_$(DEB_VERSION)_*.deb

clean:
	rm -rf build build-asan build-tsan build-tsa build-bench build-deb build-fuzz

build-bench/build.ninja: | deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMFETCH_TESTS=OFF -DBRIMFETCH_BENCH=ON

bench: deps build-bench/build.ninja
	@bash scripts/deps.sh --bench
	cmake --build build-bench -j $(JOBS)
	@if [ -x build-bench/brimfetch_bench ]; then ./build-bench/brimfetch_bench; fi
	bash bench/run.sh
	bash bench/server.sh
	bash bench/hostile.sh
	bash bench/redis.sh
	bash bench/cluster_rates.sh
