# Short commands for people; CMake presets do the work (see CMakePresets.json).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

FUZZ_SECONDS ?= 60
FUZZERS = wav_input options library
# Library scripts need a few hundred bytes from the start to reach their later calls. Their
# cost spans three orders of magnitude (a stream of the high preset clears megabytes of tables):
# the cheaper ones are mutated more often. The rates of one script in sixteen lie arbitrarily far
# apart: 44100 Hz to 2 Hz in eight channels makes a plan and stream of 900 MB, and the script
# holds several streams beside the kept plans (3.4 GB at the peak under the sanitizers), more
# than libFuzzer's default limit of 2 GB, which is meant to catch leaks and runaway growth.
FUZZ_FLAGS_library = -max_len=400 -len_control=0 -entropic_scale_per_exec_time=1 -rss_limit_mb=6144

# What `make install` installs (the demo also needs the signal generator).
PROGRAM_TARGETS = vorl_cli vorl_shared vorl_static

.PHONY: all configure build test demo bench report install windows-test asan-test tsan-test fuzz clean python python-test python-bench

all: build

configure:
	cmake --preset release

build: configure
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset release -j $(JOBS)

demo: configure
	cmake --build --preset release -j $(JOBS) --target vorl_cli gen_signal
	tools/demo.sh build/release

bench: build
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done

# Measures the built program and rewrites docs/quality/ (plots and README.md).
PYTHON ?= /usr/bin/python3
report: build
	$(PYTHON) tools/quality_report.py --vorl build/release/vorl --out docs/quality

install: configure
	cmake --build --preset release -j $(JOBS) --target $(PROGRAM_TARGETS)
	cmake --install build/release --prefix $(PREFIX)

# The Python package, with the library just built, in a virtual environment that also sees
# the system's packages (numpy, pytest, soundfile, distributed): build/release/python-venv.
PYTHON ?= $(shell [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)
python: build
	python/install-venv.sh $(PYTHON) build/release/python-venv build/release/libvorl.so

python-test: build
	ctest --preset release -L python

python-bench: python
	build/release/python-venv/bin/python python/bench/bench_resample.py

# The Windows build (MinGW-w64 cross compiler) and every test it has, run under Wine.
# Wine programs started side by side on a new prefix race to set it up and start its server
# ("chdir to /tmp/wine-...: No such file or directory"), so one server is started and kept
# running for the whole test run, the prefix is set up once, and the server is stopped at the end.
# (wineboot's status is not trusted: it reports the 32-bit helpers a 64-bit prefix lacks; a
# prefix that is really broken fails every test.)
WINE_ENV = WINEPREFIX=$(CURDIR)/build/mingw/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
windows-test:
	cmake --preset mingw
	cmake --build --preset mingw -j $(JOBS)
	@if command -v wine > /dev/null; then \
	  mkdir -p build/mingw/wine && $(WINE_ENV) wineserver -p && { $(WINE_ENV) wineboot -i || true; }; fi
	status=0; ctest --preset mingw -j $(JOBS) || status=$$?; \
	  if command -v wineserver > /dev/null; then $(WINE_ENV) wineserver -k || true; fi; \
	  exit $$status

asan-test:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan-test:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Builds the libFuzzer harnesses with clang and runs each for FUZZ_SECONDS seconds, starting
# from the generated seeds, the inputs that once failed (fuzz/regressions, all of them run on
# every start) and the corpus kept from earlier runs in build/fuzz/corpus.
# Crashing inputs land in build/fuzz/artifacts.
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	build/fuzz/fuzz/fuzz_seeds build/fuzz/seeds
	@mkdir -p build/fuzz/artifacts
	@for f in $(FUZZERS); do \
	  mkdir -p build/fuzz/corpus/$$f; \
	  dict=; [ -f fuzz/$$f.dict ] && dict=-dict=fuzz/$$f.dict; \
	  extra=; [ $$f = library ] && extra="$(FUZZ_FLAGS_library)"; \
	  echo "== $${f}_fuzzer for $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz/$${f}_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=60 -close_fd_mask=3 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/$$f- $$dict $$extra \
	    build/fuzz/corpus/$$f build/fuzz/seeds/$$f fuzz/regressions/$$f || exit 1; \
	done

clean:
	rm -rf build
