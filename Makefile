VENV ?= .venv
PYTHON := $(VENV)/bin/python

.PHONY: setup install demo test test-wheel gdal wheel aarch64 bench fuzz clean

## setup: system packages and a Python 3.13 venv in .venv with the build and test
##        dependencies (vegidx itself is built by `install`)
setup:
	VENV=$(VENV) bash scripts/setup.sh

## install: builds the plain wheel once into dist/ and installs that wheel into .venv;
##          it links the system's GDAL, the same library as the osgeo bindings the tests use
install: setup
	rm -rf dist
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps \
		--config-settings=build-dir=build/{wheel_tag} -w dist .
	$(PYTHON) -m pip install -q --no-deps --force-reinstall dist/vegidx-*.whl

## demo: NDVI of a generated 4-band sample scene, with progress
demo: install
	$(PYTHON) examples/demo.py demo

## test: the test suite against the build that links the system's GDAL, a few minutes
##       (the wheel's tests and GPU tests skip; see test-wheel)
test: install
	$(PYTHON) -m pytest -ra tests

## test-wheel: the wheel's tests, against the self-contained wheel and its curated GDAL
##             (CI and releases; the first run builds that GDAL, about 40 minutes on two cores)
test-wheel: wheel
	VEGIDX_WHEEL="$$(ls wheelhouse/vegidx-*.whl)" $(PYTHON) -m pytest -ra tests/test_wheel.py tests/test_wheel_cli.py

## gdal: the curated GDAL 3.13 the wheel links, built once into ~/.cache/vegidx-gdal/ for
##       glibc 2.28 with Zig from PyPI (installed there through the venv's pip)
gdal: setup
	VEGIDX_PYTHON=$(PYTHON) bash scripts/build_gdal.sh >/dev/null

## wheel: a self-contained manylinux_2_28 wheel in wheelhouse/, built (in build/curated-zig-*)
##        with the curated GDAL's toolchain (Zig for glibc 2.28, libc++ linked statically;
##        nvcc's host code by g++) against the curated GDAL, not the system's: libgdal in
##        vegidx.libs/, the licence texts of what it holds under the dist-info's licenses/
wheel: install gdal
	rm -rf wheelhouse build/curated-dist
	mkdir -p build
	set -e; started=$$(date +%s); \
	prefix="$$(bash scripts/build_gdal.sh --prefix)"; \
	toolchain="$$(VEGIDX_PYTHON=$(PYTHON) bash scripts/build_gdal.sh --toolchain)"; \
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps \
		--config-settings=build-dir=build/curated-zig-{wheel_tag} \
		--config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$$toolchain" \
		--config-settings=cmake.define.GDAL_DIR="$$prefix/lib/cmake/gdal" \
		--config-settings=cmake.define.VEGIDX_GDAL_CONFIG="$$prefix/bin/gdal-config" \
		--config-settings=cmake.define.LIBDEFLATE_INCLUDE_DIR="$$prefix/include" \
		--config-settings=cmake.define.LIBDEFLATE_LIBRARY="$$prefix/lib/libdeflate.a" \
		-w build/curated-dist .; \
	echo "wheel: module built in $$(( $$(date +%s) - started )) s"; \
	PATH="$(abspath $(VENV))/bin:$$PATH" LD_LIBRARY_PATH="$$prefix/lib$${LD_LIBRARY_PATH:+:$$LD_LIBRARY_PATH}" \
		$(PYTHON) -m auditwheel repair --plat manylinux_2_28_x86_64 -w wheelhouse \
		build/curated-dist/vegidx-*.whl > build/auditwheel.log 2>&1 || { cat build/auditwheel.log; exit 1; }; \
	$(PYTHON) scripts/wheel_licenses.py --built "$$prefix" wheelhouse/vegidx-*.whl \
		2> build/wheel_licenses.log || { cat build/wheel_licenses.log; exit 1; }; \
	echo "wheel: $$(ls wheelhouse/vegidx-*.whl) in $$(( $$(date +%s) - started )) s"

## aarch64: compiles the CPU sources (those that need neither GDAL nor Python) for aarch64
aarch64: setup
	$(PYTHON) scripts/aarch64_compile.py

## bench: vegidx against gdal_calc.py, rasterio, OTB (if installed) and a GDAL floor
##        on a 10980 x 10980 4-band scene in four layouts (ARGS="--size 2000" for less)
bench: install
	$(PYTHON) bench/run.py --tall $(ARGS)

## fuzz: a longer corruption run (COUNT variants, from seed FIRST)
COUNT ?= 20000
FIRST ?= 1000
fuzz: install
	VEGIDX_DEVICE=cpu $(PYTHON) tests/corruption_run.py build/fuzz $(COUNT) $(FIRST) \
		| grep -v '^Writing NDVI' | tail -n 3

clean:
	rm -rf build dist wheelhouse demo .pytest_cache
