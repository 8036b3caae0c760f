# The two entry points of the project; everything else is plain CMake.
#   make test   installs what is missing, runs the threaded suites (transport, RTC API, cloud service)
#               under ThreadSanitizer, then builds with ASan+UBSan and runs the whole suite
BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
JOBS ?= $(shell nproc)

.PHONY: test deps build tsan clean

deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLU_SANITIZE=ON -DLU_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# Suites whose callbacks arrive on engine or service threads also run under TSan.
TSAN_SUITES ?= transport_tests rtcapi_thread_tests cloudservice_service_tests cloudservice_request_tests \
  cloudservice_worker_tests
empty :=
space := $(empty) $(empty)

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLU_TSAN=ON -DLU_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_SUITES)
	cd $(TSAN_BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS) -L '^($(subst $(space),|,$(strip $(TSAN_SUITES))))$$'

test: tsan build
	cd $(BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS)

clean:
	rm -rf build
