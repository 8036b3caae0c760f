// The SDK's loader takes our engine: from the folder it is built into, "./libwebrtc.so" on the
// search list is this engine, and every required entry point resolves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "transport/votrp_loader.h"

TEST(EngineLoader, SdkLoaderFindsAndResolvesOurEngine) {
  ASSERT_EQ(chdir(LU_WEBRTC_ENGINE_DIR), 0);
  ASSERT_EQ(votrp_loader_init(nullptr), 0) << votrp_loader_get_error();
  EXPECT_EQ(std::string(votrp_loader_get_error()), "Loaded: ./libwebrtc.so");
  const webrtc_funcs *f = votrp_loader_get_functions();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->webrtc_c_api_version(), WEBRTC_C_API_VERSION);
  // Entry points of the signalling client fail clearly until it is built.
  EXPECT_EQ(f->webrtc_signal_listen("127.0.0.1", "t", "d", 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(votrp_loader_cleanup(), 0);
}
