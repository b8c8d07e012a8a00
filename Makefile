# Thin wrapper over CMake. `make install` and `make test` each install what they need first.
# Both use one build folder: `make install` builds the executable alone there, so a later
# `make test` compiles only what the tests add instead of everything again.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build deps test test-sanitize bench install clean format format-check golden

all: build

deps:
	@scripts/install-deps $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The golden hook scripts (tests/hooks/golden/repo and global) written again from the templates
# under src/hooks/scripts/, after a template change; review the diff before committing it.
golden: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target write_hook_scripts
	$(BUILD)/tests/write_hook_scripts tests/hooks/golden

# The product and the tests built with AddressSanitizer and UndefinedBehaviorSanitizer in a
# folder of their own, and the suite run there (scripts/test-sanitize says which part and why).
SANITIZE_BUILD ?= build-sanitize

test-sanitize:
	@scripts/install-deps $(SANITIZE_BUILD)
	@scripts/test-sanitize $(SANITIZE_BUILD) $(JOBS) $(CMAKE_FLAGS)

bench: deps
	@$(MAKE) --no-print-directory build
	bench/run $(BUILD)

install: deps
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vorn
	cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# Tracked sources and new ones git does not ignore, so a file is checked before its first `git add`.
SOURCES = $$(git ls-files --cached --others --exclude-standard 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' | sort -u)

format:
	clang-format -i $(SOURCES)

# Fails, naming each file, where a source is not formatted as `make format` would leave it, and
# says so when every one is. clang-format's own output is shown only when it failed otherwise.
format-check:
	@files="$(SOURCES)"; out="$$(clang-format --dry-run --Werror $$files 2>&1)"; status=$$?; \
	bad="$$(printf '%s\n' "$$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)"; \
	if [ -n "$$bad" ]; then \
	  echo "format-check: not formatted (run make format):"; printf '  %s\n' $$bad; exit 1; \
	elif [ $$status -ne 0 ]; then \
	  printf '%s\n' "$$out" >&2; echo "format-check: clang-format failed (exit status $$status)" >&2; exit 1; \
	fi; \
	echo "format-check: ok, $$(echo $$files | wc -w) files formatted"

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
