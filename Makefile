# Entry points. Every target installs what is missing first (scripts/install-deps).
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build install test test-native test-sanitize test-windows test-python test-editor demo bench compare fuzz clean

all: build

deps:
	@scripts/install-deps

# The release build includes the Python package's extension, which test-python runs.
build: deps
	cmake --preset release -DQUENRA3_BUILD_PYTHON=ON
	cmake --build --preset release -j $(JOBS)

# quenra, the engine library, its header and the manual page under PREFIX (bin, lib, include,
# share/man); DESTDIR is honoured for packaging.
install: build
	cmake --install build/release --prefix "$(PREFIX)"

test-native: build
	ctest --preset release -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

test-windows: deps
	JOBS=$(JOBS) scripts/windows-leg

# The Python package against the release build's engine and quenra, with Debian's interpreter
# (the python3 on PATH may lack numpy and pybind11).
test-python: build
	QUENRA3_BUILD_DIR=$(CURDIR)/build/release /usr/bin/python3 -m pytest -q python/tests

# The editor (quenra edit): its server's API with the real engine, then its page in headless
# chromium, driven by playwright-core (installed from web/tests/package-lock.json when missing).
test-editor: build
	QUENRA=build/release/quenra /usr/bin/python3 -m pytest -q tests/host/edit
	@test -d web/tests/node_modules/playwright-core || (cd web/tests && npm ci)
	QUENRA=build/release/quenra node web/tests/editor.test.mjs

test: test-native test-sanitize test-windows test-python test-editor

demo: build
	scripts/demo

bench: deps
	@scripts/install-deps --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/run-benchmarks

# The side-by-side comparison with Praat, Rubber Band, SoX and FFTW: builds what it runs (the
# release build's quenra, the bench build's fft_bench and voice_cases) and writes out/compare/.
compare: build
	@scripts/install-deps --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bench/compare

fuzz:
	@scripts/install-deps --fuzz
	scripts/fuzz

clean:
	rm -rf build out
