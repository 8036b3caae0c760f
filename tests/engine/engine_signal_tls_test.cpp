// wss:// for the engine's signalling client: a test CA made at test time becomes the only trusted
// one inside this process's own mount namespace (the system bundle is covered by a bind mount that
// no other process sees). A server it signed is reached; a self-signed one, and one it signed for
// another address, are refused.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/signal_test_support.h"

namespace {

const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

bool run(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && ok;
}

// Removes the folder whatever way the test ends.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (!path.empty()) run("rm -rf " + path);
  }
};

// Makes ca.crt and, signed by it, name.crt/key for the subject-alternative name san.
bool make_signed(const std::string &dir, const std::string &name, const std::string &san) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  return run("openssl req " + ec + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
             ".csr -subj /CN=" + name) &&
         write_file(dir + "/" + name + ".ext", "subjectAltName=" + san + "\n") &&
         run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.crt -CAkey " + dir +
             "/ca.key -CAcreateserial -out " + dir + "/" + name + ".crt -days 2 -extfile " + dir + "/" + name + ".ext");
}

// Makes ca.crt, server.crt/key (signed by it, for 127.0.0.1), other.crt/key (signed by it for
// another address and name) and rogue.crt/key (self-signed for 127.0.0.1) in dir.
bool make_certificates(const std::string &dir) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  return run("openssl req -x509 " + ec + " -keyout " + dir + "/ca.key -out " + dir +
             "/ca.crt -days 2 -subj /CN=signal-test-ca") &&
         make_signed(dir, "server", "IP:127.0.0.1") && make_signed(dir, "other", "IP:127.0.0.2,DNS:other.test") &&
         run("openssl req -x509 " + ec + " -keyout " + dir + "/rogue.key -out " + dir +
             "/rogue.crt -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
}

// Only this process (still single-threaded) sees the test CA as the system's trust.
bool trust_only(const std::string &ca) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Private first, so that the bind mount below cannot propagate out of this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount(ca.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) == 0;
}

TEST(SignalClientTls, WssReachesAServerOfATrustedCaAndRefusesAnUntrustedOne) {
  char dir_template[] = "/tmp/signal-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  TempDir temp{dir_template};
  const std::string &dir = temp.path;
  ASSERT_TRUE(make_certificates(dir));
  ASSERT_TRUE(trust_only(dir + "/ca.crt"));

  EngineRun engine;
  ASSERT_NO_FATAL_FAILURE(engine.start(kEngineSignalling));
  const EngineApi *api = engine.api;
  SignalLog log(api);
  SignalPeer trusted("script", dir + "/server.crt", dir + "/server.key");
  SignalPeer rogue("script", dir + "/rogue.crt", dir + "/rogue.key");
  SignalPeer misnamed("script", dir + "/other.crt", dir + "/other.key");
  ASSERT_TRUE(trusted.started());
  ASSERT_TRUE(rogue.started());
  ASSERT_TRUE(misnamed.started());
  ASSERT_EQ(trusted.url().compare(0, 6, "wss://"), 0);

  webrtc_signal *good = api->webrtc_signal_listen(trusted.url().c_str(), "tok", "dev-1", 0, SignalLog::on_event, &log,
                                                  nullptr, nullptr);
  webrtc_signal *bad = api->webrtc_signal_listen(rogue.url().c_str(), "tok", "dev-2", 0, SignalLog::on_event, &log,
                                                 nullptr, nullptr);
  webrtc_signal *wrong_name = api->webrtc_signal_listen(misnamed.url().c_str(), "tok", "dev-3", 0,
                                                        SignalLog::on_event, &log, nullptr, nullptr);
  ASSERT_NE(good, nullptr);
  ASSERT_NE(bad, nullptr);
  ASSERT_NE(wrong_name, nullptr);
  Json reg = trusted.next_message_of("register", 10000);
  ASSERT_TRUE(reg) << "registered over TLS";
  EXPECT_EQ(json_text(reg.get(), "device_id"), "dev-1");
  EXPECT_FALSE(rogue.next("open", 3000)) << "no socket opens to a server whose certificate is not trusted";
  EXPECT_FALSE(misnamed.next("open", 1000)) << "no socket opens to a server certified for another address";

  EXPECT_EQ(api->webrtc_signal_close_ex(good, SignalLog::on_finish, &log), 0);
  EXPECT_EQ(api->webrtc_signal_close_ex(bad, SignalLog::on_finish, &log), 0);
  EXPECT_EQ(api->webrtc_signal_close_ex(wrong_name, SignalLog::on_finish, &log), 0);
  EXPECT_TRUE(log.wait_finishes(3, 5000));
  engine.stop();
}

}  // namespace
