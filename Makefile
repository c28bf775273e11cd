# Two entry points: `make demo` (the replay tool on its built-in recording) and `make test`
# (every suite); `make demo-live` runs the live loop on a played recording. Both set up what they need on a fresh Debian machine first.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build
CMAKE_COMMON := -G Ninja -DTIDEWELL_WERROR=ON
SYSTEM_PACKAGES := build-essential cmake ninja-build pkg-config libyaml-dev libgtest-dev libgmock-dev \
	libbenchmark-dev clang libclang-rt-14-dev clang-format clang-tidy iproute2 util-linux \
	chromium chromium-driver
# The C and C++ sources that the format and static checks cover.
CXX_SOURCES = $(shell git ls-files '*.c' '*.cpp' '*.h')
FUZZ_SECONDS ?= 60
DEMO_LIVE_S ?= 60

.PHONY: demo demo-live test system-deps venv install build-release test-release test-sanitize test-python-sanitize \
	test-tsan test-fuzz test-python lint format bench bench-view clean

demo: system-deps install
	$(VENV)/bin/tidewell-replay

# The live loop against a played synthetic night, in the loopback-only network namespace.
demo-live: system-deps install
	tests/run-isolated bash -c '$(VENV)/bin/tidewell-play --loop & player=$$!; \
	  $(VENV)/bin/tidewell-live --duration $(DEMO_LIVE_S); status=$$?; kill -INT $$player; wait $$player; \
	  [ $$status = 0 ] && $(VENV)/bin/tidewell-live --evaluate "$$(ls -td live-output/*/ | head -n1)"'

test: system-deps venv lint test-release test-sanitize test-tsan test-fuzz test-python test-python-sanitize

# Installs the Debian packages the build needs, only those that are missing.
system-deps:
	@missing=$$(for p in $(SYSTEM_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing system packages:" $$missing; \
	  SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

venv: $(VENV)/.ready
$(VENV)/.ready: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

install: venv
	$(VPY) -m pip install -q --no-build-isolation .

build-release:
	cmake -S . -B $(BUILD)/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DTIDEWELL_BUILD_BENCHMARKS=ON -DPython_EXECUTABLE=$(CURDIR)/$(VPY)
	cmake --build $(BUILD)/release

test-release: venv build-release
	ctest --test-dir $(BUILD)/release --output-on-failure -j2

test-sanitize: venv
	cmake -S . -B $(BUILD)/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DTIDEWELL_SANITIZE=address,undefined -DTIDEWELL_BUILD_PYTHON=OFF
	cmake --build $(BUILD)/asan
	ctest --test-dir $(BUILD)/asan --output-on-failure -j2 -LE nosan

test-tsan: venv
	cmake -S . -B $(BUILD)/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DTIDEWELL_SANITIZE=thread -DTIDEWELL_BUILD_PYTHON=OFF
	cmake --build $(BUILD)/tsan
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD)/tsan --output-on-failure -j2 -L threads

# The extension module built with ASan and UBSan, and the Python suite run against it. The
# interpreter itself is not instrumented, so the ASan runtime must be loaded before it (with
# the C++ runtime, whose exception entry points ASan wraps and must find at start), and what
# the interpreter keeps until exit is not reported as leaks. The suites run here are those that
# drive the module's own interface (every method, argument, kind, column and the C face). The
# tools' suites stay out: they reach the module only through run_chunk and run_chunk_columns,
# which the module suites cover, and under ASan's allocator their hours of synthetic nights
# would take longer than the rest of the checks together; some also load native code of other
# projects (liblsl aborts under ASan inside its own sample pull) or start Chromium or clusters
# of worker processes.
SANITIZED_PYTHON = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 TIDEWELL_SANITIZED=1 \
	PYTHONPATH=$(CURDIR)/$(BUILD)/asan-python/src/bindings/python:$(CURDIR)/python $(VPY)

test-python-sanitize: install
	cmake -S . -B $(BUILD)/asan-python $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DTIDEWELL_SANITIZE=address,undefined -DTIDEWELL_BUILD_TESTS=OFF -DTIDEWELL_BUILD_SHARED=OFF \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY)
	cmake --build $(BUILD)/asan-python --target tidewell_python
	$(SANITIZED_PYTHON) -c 'import sys, tidewell; sys.exit("asan-python" not in tidewell.__file__)'
	$(SANITIZED_PYTHON) -m pytest -q -p no:cacheprovider tests/python/test_module_*.py \
	  tests/python/test_component_kinds.py tests/python/test_interpreter_exit.py

test-fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTIDEWELL_BUILD_FUZZERS=ON -DTIDEWELL_BUILD_TESTS=OFF -DTIDEWELL_BUILD_PYTHON=OFF \
	  -DTIDEWELL_BUILD_SHARED=OFF
	cmake --build $(BUILD)/fuzz
	tests/fuzz/run-fuzzer $(BUILD)/fuzz $(FUZZ_SECONDS)

# ruff's verdict on the Python code (the rules in pyproject.toml), clang-format's on every C and
# C++ source, and clang-tidy's (the checks in .clang-tidy, findings as errors) on the library,
# benchmark and example code of the release build, and on the headers of this checkout's src/.
# The tests stay out of clang-tidy: they set environment variables and mix integer types on
# purpose. Both patterns start with the checkout's own absolute path (its regex characters
# escaped), so that a checkout below some other folder called src, such as ~/src/tidewell,
# checks no more than any other.
CHECKOUT_REGEX = ^$(shell printf '%s' '$(CURDIR)' | sed 's/[][\\.*^$$+?(){}|]/\\&/g')
lint: venv build-release
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	clang-format --dry-run --Werror $(CXX_SOURCES)
	run-clang-tidy -quiet -j 2 -p $(BUILD)/release -extra-arg=-Wno-unknown-warning-option \
	  -header-filter='$(CHECKOUT_REGEX)/src/' \
	  '$(CHECKOUT_REGEX)/(src|bench|examples)/' >$(BUILD)/clang-tidy.log 2>&1 || \
	  { grep -E 'error:' $(BUILD)/clang-tidy.log >&2; exit 1; }

format:
	clang-format -i $(CXX_SOURCES)

# In a network namespace with only loopback: the live tests open LSL streams.
test-python: install
	tests/run-isolated $(VPY) -m pytest -q tests/python

bench: venv build-release
	@for b in $(BUILD)/release/bench/*_bench; do $$b; done

# Marker lateness and decision latency with the browser view open and drawing, against without;
# trains of four clicks give the p99 four times the markers of single pulses.
bench-view: system-deps install
	tests/run-isolated $(VPY) bench/view_bench.py --protocol bench/view_bench_train.yaml

clean:
	rm -rf $(BUILD) $(VENV)
