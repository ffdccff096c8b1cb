VENV ?= .venv
PYTHON := $(VENV)/bin/python

.PHONY: setup demo test gdal wheel bench fuzz clean

## setup: system packages, a Python 3.13 venv in .venv, vegidx built into it
setup:
	VENV=$(VENV) bash scripts/setup.sh

## demo: NDVI of a generated 4-band sample scene, with progress
demo: setup
	$(PYTHON) examples/demo.py demo

## test: the test suite against the system-GDAL build in .venv, and the wheel tests
##       against the repaired wheel with the curated GDAL (GPU tests skip without a device)
test: wheel
	VEGIDX_WHEEL="$$(ls wheelhouse/vegidx-*.whl)" $(PYTHON) -m pytest -ra tests

## gdal: the curated GDAL 3.13 the wheel links, built once into ~/.cache/vegidx-gdal/
gdal:
	bash scripts/build_gdal.sh >/dev/null

## wheel: a self-contained wheel in wheelhouse/, built against the curated GDAL
##        (not the system's), which goes with its libraries into vegidx.libs/
wheel: setup gdal
	rm -rf dist wheelhouse
	prefix="$$(bash scripts/build_gdal.sh --prefix)" && \
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps \
		--config-settings=build-dir=build/curated-gdal-{wheel_tag} \
		--config-settings=cmake.define.GDAL_DIR="$$prefix/lib/cmake/gdal" \
		--config-settings=cmake.define.VEGIDX_GDAL_CONFIG="$$prefix/bin/gdal-config" \
		-w dist . && \
	PATH="$(abspath $(VENV))/bin:$$PATH" LD_LIBRARY_PATH="$$prefix/lib$${LD_LIBRARY_PATH:+:$$LD_LIBRARY_PATH}" \
		$(VENV)/bin/auditwheel repair -w wheelhouse dist/vegidx-*.whl

## bench: vegidx against gdal_calc.py, rasterio, OTB (if installed) and a GDAL floor
##        on a 10980 x 10980 4-band scene in four layouts (ARGS="--size 2000" for less)
bench: setup
	$(PYTHON) bench/run.py --tall $(ARGS)

## fuzz: a longer corruption run (COUNT variants, from seed FIRST)
COUNT ?= 20000
FIRST ?= 1000
fuzz: setup
	VEGIDX_DEVICE=cpu $(PYTHON) tests/corruption_run.py build/fuzz $(COUNT) $(FIRST) \
		| grep -v '^Writing NDVI' | tail -n 3

clean:
	rm -rf build dist wheelhouse demo .pytest_cache
