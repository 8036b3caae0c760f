// A device against the reference platform and the verifying object store on 127.0.0.1: the
// services, a service created through the public API, synthetic media, and read-back of what the
// store holds.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cloudservice/service_test_util.h"
#include "tests/cloudservice/upload_outcomes.h"
#include "tests/support/service_process.h"
#include "varIrUZU.h"

constexpr char kFixtureDevice[] = "cam-1";
constexpr char kFixtureSecret[] = "device-secret-1";
constexpr char kFixtureToken[] = "bearer-1";
constexpr char kFixtureBucket[] = "recordings";
constexpr char kFixturePrefix[] = "rec/cam-1/20240101/";
// The key the platform hands out unless a test asks for fresh ones (base64 of 16 bytes).
constexpr char kFixtureKeyB64[] = "AAECAwQFBgcICQoLDA0ODw==";

struct StoredObject {
  std::string key;
  uint64_t size;
  std::string sha256;
};

class CloudFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Creates and starts a service with the platform as endpoint and the fixture's token.
  void start_service(uint32_t mode = LUCS_UPLOAD_MODE_BUFFERED, uint32_t depth = 6, uint32_t lead_s = 0,
                     uint32_t stream_bytes = 0);
  // 25 fps video (key frame every second) and 50 fps audio over [from, to), video first at equal
  // times; speedup > 0 paces the writes at that many times real time.
  void write_av(uint64_t from, uint64_t to, int speedup = 0);
  int request(uint64_t start, uint64_t duration);
  bool wait_results(size_t n, int limit_ms = 60000);

  std::string platform(const std::string &path, const std::string &body);
  std::string store(const std::string &path, const std::string &body);
  std::vector<StoredObject> stored_objects();
  // The stored bytes of key (the verifying store here; other stores override it).
  virtual std::string object_bytes(const std::string &key);
  // Decodes a stored object with the first of keys (base64) that yields the frames written.
  bool decode_stored(const std::string &key, const std::vector<std::string> &keys_b64, std::vector<DecodedFrame> *out);

  static std::unique_ptr<ServiceProcess> s_platform;
  static std::unique_ptr<ServiceProcess> s_store;
  int id = 0;
  Outcomes out;
};
