# Entry points. Every target installs what is missing first (scripts/install-deps).
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build install test test-native test-sanitize test-windows demo bench compare fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset release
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

test: test-native test-sanitize test-windows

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
