# The two entry points of the project; everything else is plain CMake.
#   make test   installs what is missing, runs the threaded transport suite under
#               ThreadSanitizer, then builds with ASan+UBSan and runs the whole suite
BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
JOBS ?= $(shell nproc)

.PHONY: test deps build tsan clean

deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLU_SANITIZE=ON -DLU_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# The transport's callbacks arrive on engine threads: its suite also runs under TSan.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLU_TSAN=ON -DLU_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target transport_tests
	cd $(TSAN_BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS) -L transport_tests

test: tsan build
	cd $(BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS)

clean:
	rm -rf build
