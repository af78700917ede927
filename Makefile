# Entry points. Every target installs what is missing first (scripts/install-deps).
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-native test-sanitize test-windows test-editor demo bench compare fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test-native: build
	ctest --preset release -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

test-windows: deps
	JOBS=$(JOBS) scripts/windows-leg

# The editor (quenra edit): its server's API with the real engine, then its page in headless
# chromium, driven by playwright-core (installed from web/tests/package-lock.json when missing).
test-editor: build
	QUENRA=build/release/quenra /usr/bin/python3 -m pytest -q tests/host/edit
	@test -d web/tests/node_modules/playwright-core || (cd web/tests && npm ci)
	QUENRA=build/release/quenra node web/tests/editor.test.mjs

test: test-native test-sanitize test-windows test-editor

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
