# Kestrune: `make run` opens the shell, `make test` runs every test.
# Both install what is missing first (Debian packages, .venv with Python 3.12)
# and stop with a message naming what to install when no Python 3.12 is found.

SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
JOBS  ?= 2
DIR   ?= $(CURDIR)/workdir
CMAKE_COMMON := -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja -DKRUNE_BUILD_PYTHON=OFF -DKRUNE_BUILD_TESTS=ON

.PHONY: all run test build deps venv layer-check cpp-test asan-test tsan-test thread-safety-check py-test bench clean soak soak-short fuzz

all: build

deps:
	@tools/install_deps.sh

# Everything that goes through .venv needs Python 3.12: with none on the machine
# find_python.sh names what to install and the build stops before anything else.
# A .venv of another Python does not count as installed and is made anew.
ifneq ($(shell $(PY) -c 'import sys; print(sys.version_info[:2] == (3, 12))' 2>/dev/null),True)
.PHONY: $(VENV)/.installed
endif

$(VENV)/.installed: requirements.txt tools/make_venv.sh tools/find_python.sh
	@tools/find_python.sh >/dev/null
	@$(MAKE) --no-print-directory deps
	@tools/make_venv.sh

venv: $(VENV)/.installed

# Builds the extension and installs the krune package into .venv.
build: venv
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .

run: build
	@mkdir -p "$(DIR)"
	@$(PY) -m krune "$(DIR)"

# No file under src/ includes a header of a layer above its own: the layer
# order is CMakeLists.txt's KRUNE_USES_<layer> lists (tools/check_layers.py).
layer-check: venv
	@$(PY) tools/check_layers.py

cpp-test: venv
	@$(CMAKE) -S . -B build/cpp $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build/cpp -j$(JOBS)
	@cd build/cpp && ../../$(VENV)/bin/ctest --output-on-failure -j$(JOBS)

# The C++ unit tests once more under AddressSanitizer and UBSan; any report fails.
asan-test: venv
	@$(CMAKE) -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKRUNE_SANITIZE=address,undefined >/dev/null
	@$(CMAKE) --build build/asan -j$(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		../../$(VENV)/bin/ctest --output-on-failure -j$(JOBS)

# Under ThreadSanitizer: the B+ tree's readers and writers, the feed's
# queues and a reader of a slot racing the packet parser, the worker pool,
# and several stream tasks pushing into the trade queue.
tsan-test: venv
	@$(CMAKE) -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRUNE_SANITIZE=thread >/dev/null
	@$(CMAKE) --build build/tsan -j$(JOBS) --target bplus_tree_test tick_feed_test thread_pool_test trade_handler_test
	@TSAN_OPTIONS=halt_on_error=1 build/tsan/bplus_tree_test --gtest_filter='BPlusTreeConcurrency*'
	@TSAN_OPTIONS=halt_on_error=1 build/tsan/tick_feed_test --gtest_filter='SpscQueue*:TornRows*'
	@TSAN_OPTIONS=halt_on_error=1 build/tsan/thread_pool_test
	@TSAN_OPTIONS=halt_on_error=1 build/tsan/trade_handler_test --gtest_filter='TradePacketsQueue*'

# The engine libraries built with clang and its thread-safety analysis: a lock
# missing where the annotations say one is held fails the build
# (src/base/thread_annotations.hpp). Nothing is linked or run.
thread-safety-check: venv
	@$(CMAKE) -S . -B build/clang $(CMAKE_COMMON) -DKRUNE_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=Debug -DKRUNE_THREAD_SAFETY_CHECK=ON >/dev/null
	@$(CMAKE) --build build/clang -j$(JOBS) --target krune_thread_safety_check

# libFuzzer targets (tests/fuzz) built with clang, address and undefined
# sanitizers, each run FUZZ_SECONDS (default 60); a crash, hang or report
# fails it (tools/run_fuzz.sh). Not part of `make test`.
FUZZ_SECONDS ?= 60
fuzz: venv deps
	@$(CMAKE) -S . -B build/fuzz $(CMAKE_COMMON) -DKRUNE_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
		-DKRUNE_SANITIZE=fuzzer-no-link,address,undefined -DKRUNE_FUZZ=ON >/dev/null
	@$(CMAKE) --build build/fuzz -j$(JOBS) --target statement_fuzzer json_fuzzer depth_fuzzer feed_fuzzer
	@FUZZ_SECONDS=$(FUZZ_SECONDS) tools/run_fuzz.sh

# The concurrency soak (tests/soak/): UDP ticks into four slots with
# indicators, strategies and batch writing, WebSocket clients joining and
# leaving, statements from several threads and a depth synchronisation, all
# at once; then nothing lost, nothing torn, memory flat. `soak` runs it for
# SOAK_SECONDS under ThreadSanitizer (any report fails it); `soak-short`
# runs it for 15 s in the normal build, as part of `make test`.
SOAK_SECONDS ?= 180
soak: venv
	@$(CMAKE) -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKRUNE_SANITIZE=thread >/dev/null
	@$(CMAKE) --build build/tsan -j$(JOBS) --target krune_soak
	@$(PY) tests/soak/run_soak.py build/tsan/krune_soak --tsan --seconds $(SOAK_SECONDS) --rate 1000

soak-short: venv
	@$(CMAKE) -S . -B build/cpp $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build/cpp -j$(JOBS) --target krune_soak
	@$(PY) tests/soak/run_soak.py build/cpp/krune_soak --seconds 15 --rate 2000

# The Python suites spend most of their time waiting on engine processes,
# sockets and deadlines, so two pytest workers (pytest-xdist) halve the wall
# time on two cores; every scenario has its own process, directory and ports.
PYTEST_WORKERS ?= 2
py-test: build
	@$(PY) -m pytest -q -p no:cacheprovider -n $(PYTEST_WORKERS) tests/py

test: layer-check thread-safety-check cpp-test asan-test tsan-test soak-short py-test

bench: build
	@$(PY) bench/run_bench.py

clean:
	rm -rf build workdir
