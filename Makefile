# The two entry points of the project; everything else is plain CMake.
#   make test   installs what is missing, builds with the sanitizers and runs the whole suite
BUILD ?= build/asan
JOBS ?= $(shell nproc)

.PHONY: test deps build clean

deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLU_SANITIZE=ON -DLU_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build
