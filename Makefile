VENV ?= .venv
PYTHON := $(VENV)/bin/python

.PHONY: setup demo test clean

## setup: system packages, a Python 3.13 venv in .venv, vegidx built into it
setup:
	VENV=$(VENV) bash scripts/setup.sh

## demo: NDVI of a generated 4-band sample scene, with progress
demo: setup
	$(PYTHON) examples/demo.py demo

## test: the test suite (GPU tests skip without a CUDA device)
test: setup
	$(PYTHON) -m pytest -ra tests

clean:
	rm -rf build demo .pytest_cache
