// The link matrix of engine_bench: our engine, libwebrtc and aiortc over impaired links made by
// the impairment relay, with a live stream of ours through the SDK's live-video gate and without
// it. Usage is in engine_bench.cpp's header comment.
#pragma once
#include "tests/engine/engine_harness.h"

// engine_bench --links / --link NAME [--seconds N]: argv after the program name.
int link_bench_main(const EngineApi *api, int argc, char **argv);
// engine_bench --receive-link CHANNELS: the receiving engine of one measured session.
int link_receive_main(const EngineApi *api, int channels);
