VENV ?= .venv
PYTHON := $(VENV)/bin/python

.PHONY: setup demo test wheel bench fuzz clean

## setup: system packages, a Python 3.13 venv in .venv, vegidx built into it
setup:
	VENV=$(VENV) bash scripts/setup.sh

## demo: NDVI of a generated 4-band sample scene, with progress
demo: setup
	$(PYTHON) examples/demo.py demo

## test: the test suite, the repaired wheel included (GPU tests skip without a CUDA device)
test: wheel
	VEGIDX_WHEEL="$$(ls wheelhouse/vegidx-*.whl)" $(PYTHON) -m pytest -ra tests

## wheel: a self-contained wheel in wheelhouse/, GDAL and its libraries in vegidx.libs/
wheel: setup
	rm -rf dist wheelhouse
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps \
		--config-settings=build-dir=build/{wheel_tag} -w dist .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair -w wheelhouse dist/vegidx-*.whl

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
