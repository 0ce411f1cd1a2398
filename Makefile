# Thin wrapper over CMake.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test run clean bench

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# With no COMDRV of the user's, the session runs on a loopback plug:
# what you type comes back.
run: build
	@if [ -z "$${COMDRV+set}" ]; then COMDRV=loop ./$(BUILD)/solkav; else ./$(BUILD)/solkav; fi

clean:
	rm -rf $(BUILD)

# The benchmark against the relay and the peers, outside the test run, on a
# Release build of its own. PEERS=install installs the peers first;
# BENCH_ARGS go to the driver (e.g. BENCH_ARGS="--only solkav --size 4").
bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSOLKAV_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target solkav bench_relay solkav_bench
	bench/run.sh $(if $(filter install,$(PEERS)),--install-peers) build-bench $(BENCH_ARGS)

# libFuzzer targets (clang), each run FUZZ_SECONDS (default 30) over a copy
# of its starting corpus.
.PHONY: fuzz
fuzz:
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
	share/doc/solkav/README.md share/doc/solkav/LICENSE

.PHONY: install uninstall

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@for f in $(installed_files); do \
		if [ -e "$(DESTDIR)$(PREFIX)/$$f" ]; then echo "rm $(DESTDIR)$(PREFIX)/$$f"; rm -f "$(DESTDIR)$(PREFIX)/$$f"; fi; \
	done
	@rmdir "$(DESTDIR)$(PREFIX)/share/doc/solkav" 2>/dev/null || true
