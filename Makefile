# `make test` sets up everything on a fresh machine, builds and runs the whole suite twice (plain and
# under AddressSanitizer + UndefinedBehaviorSanitizer). `make run` starts the tray on the demo host.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

VENV   := .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.installed
REQS   := requirements.txt $(wildcard requirements-gui.txt)
SYSPKG := $(wildcard scripts/system-packages.sh)
PYTEST_ARGS ?=

# Python 3.12: $(PYTHON312) if given, else the newest pyenv 3.12, else python3.12 on PATH.
PYTHON312 ?= $(shell ls -d /root/.pyenv/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)
ifeq ($(PYTHON312),)
PYTHON312 := $(shell command -v python3.12 2>/dev/null)
endif

ASAN_RT := $(shell gcc -print-file-name=libasan.so 2>/dev/null)
# libstdc++ must be loaded at start-up too, or ASan cannot intercept C++ throws from the modules.
CXX_RT  := $(shell g++ -print-file-name=libstdc++.so.6 2>/dev/null)
REPORTS := build-asan/sanitizer-reports

.PHONY: setup build build-asan test test-plain test-asan run clean frozen-demo frozen-demo-asan

$(STAMP): $(REQS) $(SYSPKG)
	@if [ -z "$(PYTHON312)" ] || ! "$(PYTHON312)" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then \
	  echo "error: Python 3.12 not found (looked for /root/.pyenv/versions/3.12.*/bin/python3.12 and python3.12 on PATH); set PYTHON312=/path/to/python3.12" >&2; exit 1; fi
	@if [ -n "$(SYSPKG)" ]; then bash $(SYSPKG); fi
	"$(PYTHON312)" -m venv $(VENV)
	$(PY) -m pip install --disable-pip-version-check -q $(foreach r,$(REQS),-r $(r))
	touch $@

setup: $(STAMP)

build: $(STAMP)
	$(VENV)/bin/cmake -S . -B build -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(VENV)/bin/cmake --build build

build-asan: $(STAMP)
	$(VENV)/bin/cmake -S . -B build-asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(VENV)/bin/cmake --build build-asan

test-plain: build frozen-demo
	QUORVANE_STAGE=$(abspath build/stage) $(PY) -m pytest $(PYTEST_ARGS)

# The interpreter is not instrumented: preload the ASan runtime, route object allocations through
# malloc so freed objects are poisoned, keep leak checks off (the interpreter's own allocations), and
# write every report to a file so that a report from a child process fails the run as well.
test-asan: build-asan frozen-demo-asan
	@[ -f "$(ASAN_RT)" ] || { echo "error: libasan.so not found (gcc -print-file-name=libasan.so)" >&2; exit 1; }
	rm -rf $(REPORTS) && mkdir -p $(REPORTS)
	status=0; \
	QUORVANE_STAGE=$(abspath build-asan/stage) QUORVANE_SANITIZED=1 LD_PRELOAD="$(ASAN_RT) $(CXX_RT)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$(abspath $(REPORTS))/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath $(REPORTS))/ubsan \
	  $(PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS) || status=$$?; \
	if compgen -G "$(REPORTS)/*" >/dev/null; then \
	  echo "error: sanitizer reports:" >&2; cat $(REPORTS)/* >&2; exit 1; fi; \
	exit $$status

test: test-plain test-asan

# The demo host application frozen into one executable (PyInstaller, demo/quorvane-demo.spec) from
# the staged modules and their freezer hooks: build/frozen-demo/quorvane-demo. The ASan pass freezes
# its own from the sanitized stage. Rebuilt only when an input is newer (scripts/freeze-demo.sh).
frozen-demo: build
	bash scripts/freeze-demo.sh build

frozen-demo-asan: build-asan
	bash scripts/freeze-demo.sh build-asan

run: build
	bash scripts/run-demo.sh $(abspath build/stage)

clean:
	rm -rf build build-asan
