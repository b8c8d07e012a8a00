# Thin wrapper over CMake. `make install` and `make test` each install what they need first.
BUILD ?= build
# `make install` builds the executable alone, in a folder of its own, and installs to PREFIX.
INSTALL_BUILD ?= build-install
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build deps test bench install clean format

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@$(MAKE) --no-print-directory build
	bench/run $(BUILD)

install: deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target vorn
	cmake --install $(INSTALL_BUILD) --prefix "$(PREFIX)" --strip

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')

clean:
	rm -rf $(BUILD) $(INSTALL_BUILD)
