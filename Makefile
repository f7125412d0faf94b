# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
ASAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# CI also runs the C++ tests once under the sanitizers.
SANITIZE ?= $(if $(CI),1,)
# Paths relative to the checkout, so the compiler cache serves any clone.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all deps ui build run test test-cpp test-sanitize bench clean

all: build

deps:
	@bash scripts/install-deps.sh

ui: deps
	@if [ -f ui/package.json ]; then bash scripts/build-ui.sh; fi

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps ui $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD_DIR)/orvik

test: build
	@SANITIZE="$(SANITIZE)" BUILD_DIR="$(BUILD_DIR)" ASAN_BUILD_DIR="$(ASAN_BUILD_DIR)" JOBS="$(JOBS)" bash scripts/run-tests.sh

bench: build
	@bash scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR)
