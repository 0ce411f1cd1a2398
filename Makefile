# Thin wrapper over CMake.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# CMake's own makes below this one: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
# Checks for the Debian packages a target needs and installs what is missing
# (scripts/deps); DEPS=: leaves the packages to you.
DEPS ?= scripts/deps

.PHONY: all build test run clean bench order deb

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Everything built, every test run, and the skipped ones named with their
# reason; a build made without the tests (by make run) gets them configured
# in. NO_SKIPS=1 makes a skipped test a failure; CTEST_ARGS go to ctest.
test:
	@$(DEPS) build test
	@if ! grep -qs '^SOLKAV_TESTS:BOOL=ON$$' $(BUILD)/CMakeCache.txt; then \
		echo "cmake -S . -B $(BUILD) -DSOLKAV_TESTS=ON $(CMAKE_FLAGS)"; \
		cmake -S . -B $(BUILD) -DSOLKAV_TESTS=ON $(CMAKE_FLAGS); fi
	cmake --build $(BUILD) -j $(JOBS)
	@status=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)) || status=$$?; \
		scripts/skipped-tests $(BUILD) $(if $(NO_SKIPS),--fail) || status=1; exit $$status

# Builds only the terminal itself (a first build needs nothing but the
# compiler and CMake) and starts it. With no COMDRV of the user's, the
# session runs on a loopback plug: what you type comes back.
run:
	@$(DEPS) build
	@[ -f $(BUILD)/CMakeCache.txt ] || { echo "cmake -S . -B $(BUILD) -DSOLKAV_TESTS=OFF $(CMAKE_FLAGS)"; \
		cmake -S . -B $(BUILD) -DSOLKAV_TESTS=OFF $(CMAKE_FLAGS); }
	cmake --build $(BUILD) -j $(JOBS) --target solkav
	@if [ -z "$${COMDRV+set}" ]; then COMDRV=loop $(BUILD)/solkav; else $(BUILD)/solkav; fi

clean:
	rm -rf $(BUILD)

# The C++ style (.clang-format): format rewrites the files, format-check
# only says which differ.
.PHONY: format format-check
format:
	@$(DEPS) style
	clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	@$(DEPS) style
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

# The Debian package, built by dpkg-buildpackage from a copy of the tree and
# checked by lintian: build-deb/solkav_VERSION_ARCH.deb.
deb:
	@$(DEPS) build package
	scripts/build-deb build-deb

# The benchmark against the relay and the peers, outside the test run, on a
# Release build of its own. PEERS=install installs the peers first;
# BENCH_ARGS go to the driver (e.g. BENCH_ARGS="--only solkav --size 4").
bench:
	@$(DEPS) build bench $(if $(filter install,$(PEERS)),peers)
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSOLKAV_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target solkav comdrv bench_relay solkav_bench
	bench/run.sh build-bench $(BENCH_ARGS)

# The functions a session runs, for the link's code order
# (cmake/code_order.txt): the benchmark's sessions under callgrind, on a
# Release build in build-order/ laid out without the list (valgrind names
# the functions of .text only). The next build lays the program out by it.
.PHONY: order
order:
	@$(DEPS) build bench
	cmake -S . -B build-order -DCMAKE_BUILD_TYPE=Release -DSOLKAV_TESTS=OFF -DSOLKAV_CODE_ORDER=OFF
	cmake --build build-order -j $(JOBS) --target solkav comdrv bench_relay solkav_bench
	build-order/bench/solkav_bench --solkav build-order/solkav \
		--relay build-order/bench/bench_relay --order cmake/code_order.txt

# libFuzzer targets (clang), each run FUZZ_SECONDS (default 30) over a copy
# of its starting corpus.
.PHONY: fuzz
fuzz:
	@$(DEPS) build fuzz
	bash fuzz/run.sh $(FUZZ_SECONDS)

# Soak test, outside the normal run: 256 MiB (SOAK_MIB) from the line with a
# capture open, screen and capture checked byte for byte.
.PHONY: soak
soak:
	BUILD=$(BUILD) bash tests/soak/run.sh $(SOAK_MIB)

# Installation under PREFIX, staged under DESTDIR when given (packaging).
PREFIX ?= /usr/local
DESTDIR ?=
installed_files = bin/solkav bin/comdrv share/man/man1/solkav.1 share/man/man1/comdrv.1 \
	share/doc/solkav/README.md share/doc/solkav/LICENSE share/doc/solkav/examples/ports \
	share/doc/solkav/examples/README.md share/doc/solkav/examples/yocto-serialcontrol.conf \
	share/doc/solkav/examples/twister-device-serial-pty share/doc/solkav/examples/lava-connect \
	share/doc/solkav/examples/microcom \
	share/bash-completion/completions/solkav share/bash-completion/completions/comdrv

.PHONY: install uninstall

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@for f in $(installed_files); do \
		if [ -e "$(DESTDIR)$(PREFIX)/$$f" ]; then echo "rm $(DESTDIR)$(PREFIX)/$$f"; rm -f "$(DESTDIR)$(PREFIX)/$$f"; fi; \
	done
	@rmdir "$(DESTDIR)$(PREFIX)/share/doc/solkav/examples" \
		"$(DESTDIR)$(PREFIX)/share/doc/solkav" 2>/dev/null || true
	@rmdir "$(DESTDIR)$(PREFIX)/share/bash-completion/completions" \
		"$(DESTDIR)$(PREFIX)/share/bash-completion" 2>/dev/null || true
