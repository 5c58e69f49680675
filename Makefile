# The two commands of the README (`make run`, `make test`) and their helpers. Everything goes into
# a local .venv so the build stays out of the user's own Python.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
DEPS := scikit-build-core nanobind==3.1.0 numpy scipy pytest hypothesis dask distributed

.PHONY: run test build bench clean

$(VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet $(DEPS)
	touch $@

# No build isolation: the persistent build tree under build/ then makes rebuilds incremental.
build: $(VENV)/.deps
	$(PIP) install --quiet --no-build-isolation --no-deps .

# The plot of the run needs matplotlib; the tests do not.
$(VENV)/.run-deps: $(VENV)/.deps
	$(PIP) install --quiet matplotlib
	touch $@

run: build $(VENV)/.run-deps
	$(PY) examples/run_experiment.py $(ARGS)

test: build
	$(PY) -m pytest -q $(ARGS)

bench: build
	$(PY) bench/run_all.py $(ARGS)

clean:
	rm -rf build $(VENV)
