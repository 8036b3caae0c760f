# The two entry points of the project; everything else is plain CMake.
#   make test   installs what is missing, cross-builds the Windows DLL and runs its suite under
#               Wine, runs the threaded suites (transport, RTC API, cloud service, engine) under
#               ThreadSanitizer, builds the benchmarks (Release, not run), then builds with
#               ASan+UBSan and runs the whole suite
BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
WINDOWS_BUILD ?= build/windows
JOBS ?= $(shell nproc)

.PHONY: test deps build tsan windows bench-build clean

deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLU_SANITIZE=ON -DLU_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# Suites whose callbacks arrive on engine or service threads also run under TSan.
TSAN_SUITES ?= transport_tests rtcapi_thread_tests cloudservice_service_tests cloudservice_request_tests \
  cloudservice_worker_tests engine_tests engine_signal_tests engine_loop_tests engine_ws_tests
empty :=
space := $(empty) $(empty)

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLU_TSAN=ON -DLU_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_SUITES)
	cd $(TSAN_BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS) -L '^($(subst $(space),|,$(strip $(TSAN_SUITES))))$$'

# Windows x64: mbedTLS and cJSON from Debian's source packages, then the DLL, the test engine
# (webrtc.dll) and the suites that do not need Linux-only parts, run under Wine.
windows: deps
	bash tools/build-windows-deps.sh
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Debug -DLU_WERROR=ON
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	bash tools/run-windows-tests.sh $(WINDOWS_BUILD) -j $(JOBS)

# The benchmarks are built (not run: they take minutes) in a Release tree of their own, without
# the test suite, so that neither can stop the other from building.
BENCH_BUILD ?= build/bench
bench-build: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLU_BUILD_BENCH=ON -DLU_BUILD_TESTS=OFF \
	  -DLU_WERROR=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target http_client_bench bench_cs_data_path bench_cs_service \
	  engine_bench connect_time_bench

test: windows tsan build bench-build
	cd $(BUILD) && ctest --output-on-failure --no-label-summary -j $(JOBS)

clean:
	rm -rf build
