# Two entry points: `make demo` (the replay tool on its built-in recording) and `make test`
# (every suite); `make demo-live` runs the live loop on a played recording. Both set up what they need on a fresh Debian machine first.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build
CMAKE_COMMON := -G Ninja -DTIDEWELL_WERROR=ON
SYSTEM_PACKAGES := build-essential cmake ninja-build pkg-config libyaml-dev libgtest-dev libgmock-dev \
	libbenchmark-dev clang libclang-rt-14-dev iproute2 util-linux
FUZZ_SECONDS ?= 60
DEMO_LIVE_S ?= 60

.PHONY: demo demo-live test system-deps venv install build-release test-release test-sanitize test-tsan test-fuzz test-python bench clean

demo: system-deps install
	$(VENV)/bin/tidewell-replay

# The live loop against a played synthetic night, in the loopback-only network namespace.
demo-live: system-deps install
	tests/run-isolated bash -c '$(VENV)/bin/tidewell-play --loop & player=$$!; \
	  $(VENV)/bin/tidewell-live --duration $(DEMO_LIVE_S); status=$$?; kill -INT $$player; wait $$player; \
	  [ $$status = 0 ] && $(VENV)/bin/tidewell-live --evaluate live-output'

test: system-deps venv test-release test-sanitize test-tsan test-fuzz test-python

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

test-fuzz:
	@if [ -d tests/fuzz ]; then \
	  CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DTIDEWELL_BUILD_FUZZERS=ON -DTIDEWELL_BUILD_TESTS=OFF -DTIDEWELL_BUILD_PYTHON=OFF \
	    -DTIDEWELL_BUILD_SHARED=OFF && \
	  cmake --build $(BUILD)/fuzz && \
	  tests/fuzz/run-fuzzer $(BUILD)/fuzz $(FUZZ_SECONDS); \
	fi

# In a network namespace with only loopback: the live tests open LSL streams.
test-python: install
	tests/run-isolated $(VPY) -m pytest -q tests/python

bench: venv build-release
	@for b in $(BUILD)/release/bench/*_bench; do $$b; done

clean:
	rm -rf $(BUILD) $(VENV)
