# Front door: `make` builds into build/, `make test` runs every test,
# `make demo` installs the sample product into a fresh demo/ directory (`make
# demo-dos` in DOSBox),
# `make bench` times the installer against tar and cp, `make figures` prints
# the figures that the README states, as the build has them.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure test demo demo-dos bench figures fuzz sanitize tsan clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh scripts/deps.sh

configure: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: all
	rm -rf demo
	mkdir demo
	cp $(BUILD)/sample-install demo/
	@# The completion message has no line end of its own.
	cd demo && ./sample-install; status=$$?; echo; echo "installer exit status: $$status"

# The sample product behind the DOS stub, installed in DOSBox, and the
# final screen printed as text.
demo-dos: all
	@sh scripts/deps.sh dosbox nasm
	sh scripts/demo-dos.sh $(BUILD) demo-dos

# The stubs' sizes, the sample installer's --list and --check's exit
# statuses; tests/readme_test.cpp holds the README to them.
figures: all
	@sh scripts/figures.sh $(BUILD)

# The benchmark: some 15 minutes, and a few GiB of scratch space in
# $(BUILD)/bench (BENCH_DIR moves it); RUNS and QUICK_RUNS set the timed runs.
bench: all
	@sh scripts/deps.sh strace time bsdutils tar file
	bash bench/run.sh $(BUILD)

# Fuzzing with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer;
# each target runs for FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
SANITIZERS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
fuzz: all
	@sh scripts/deps.sh clang libclang-rt-14-dev
	@[ -f $(FUZZ_BUILD)/CMakeCache.txt ] || cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_COMPILER=clang++ -DVEMO_FUZZ=ON -DVEMO_STATIC_STUB=OFF \
	    "-DCMAKE_CXX_FLAGS=$(SANITIZERS) -fsanitize=fuzzer-no-link"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target install_fuzz inspect_fuzz make-fuzz-seeds
	rm -rf $(FUZZ_BUILD)/seeds && mkdir -p $(FUZZ_BUILD)/seeds
	$(FUZZ_BUILD)/make-fuzz-seeds $(FUZZ_BUILD)/seeds $(BUILD)/sample-install
	@for target in install_fuzz inspect_fuzz; do \
	    rm -rf $(FUZZ_BUILD)/corpus-$$target && cp -r $(FUZZ_BUILD)/seeds $(FUZZ_BUILD)/corpus-$$target; \
	    echo "Fuzzing $$target for $(FUZZ_SECONDS) s"; \
	    $(FUZZ_BUILD)/$$target -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=3 -max_len=16384 \
	        -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$target- $(FUZZ_BUILD)/corpus-$$target \
	        > $(FUZZ_BUILD)/$$target.log 2>&1; status=$$?; \
	    grep -E "^(Done|stat::number_of_executed_units|stat::peak_rss_mb)" $(FUZZ_BUILD)/$$target.log; \
	    if [ $$status -ne 0 ]; then tail -60 $(FUZZ_BUILD)/$$target.log; exit $$status; fi; \
	done

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_BUILD ?= build-sanitize
sanitize: deps
	@[ -f $(SANITIZE_BUILD)/CMakeCache.txt ] || cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVEMO_STATIC_STUB=OFF \
	    "-DCMAKE_CXX_FLAGS=$(SANITIZERS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# The tests that run writer threads, built with ThreadSanitizer (the stub
# linked dynamically, as under the other sanitizers): the fault sweeps, the
# names on a case-insensitive disk and the in-process runs that compare
# writers with the walk alone. The kill sweep (crash_tests) and the strace
# read faults need the static stub, and skip. A report makes the installer
# exit with 66 and fails the test that ran it. setarch -R turns address
# randomisation off, which the runtime cannot map its shadow memory beside
# where a kernel randomises more bits than it allows for.
TSAN_BUILD ?= build-tsan
TSAN_TESTS = fault_tests core_tests name_tests
TSAN_FILTER = ^(Faults|Names)\.|^InstallRun\.(WriterThreads|AFailedRead)|^Records/ExtractTable\.
tsan: deps
	@[ -f $(TSAN_BUILD)/CMakeCache.txt ] || cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMO_STATIC_STUB=OFF \
	    "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target vemo-install vemopkg $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" setarch -R \
	    ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_FILTER)'

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) demo demo-dos
