# Front door: `make` builds into build/, `make test` runs every test,
# `make demo` installs the sample product into a fresh demo/ directory.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure test demo clean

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

clean:
	rm -rf $(BUILD) demo
