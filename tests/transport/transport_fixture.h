// Runs the transport against the scriptable test engine, loaded by the engine loader from its
// search list: the tests work in the directory that holds the build's test engine, where the
// candidate "./libwebrtc.so" (on Windows "webrtc.dll") finds it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/testengine/testengine_control.h"
#include "transport/votrp_impl.h"

struct SA_DynLib;

// Transport log lines written while an instance lives (one at a time).
class TransportLog {
 public:
  TransportLog();
  ~TransportLog();
  std::vector<std::string> lines() const;
  bool contains(const std::string &needle) const;
  int count(const std::string &needle) const;
  void clear();
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Last arguments of an entry point ("" when never called) and its call count.
  std::string args(const char *name) const;
  int calls(const char *name) const;
  std::string all_calls() const;

  // Brings up a listener bound and listening; its signal handle number in *signal.
  votrp_listener *listening_listener(struct AppSide *app, int *signal);
  // A caller connection whose offer was created and call placed; returns its session.
  int placed_call(votrp_connection *conn, int *pc);
  // A peer's call reaches the listener of signal handle signal, then the service's TURN list for
  // it (no servers); returns the session.
  int incoming_call(int signal, const char *remote, const char *offer, const char *text2 = nullptr);

  const te_api *te = nullptr;
  TransportLog log;
  SA_DynLib *engine_ref = nullptr;
};

// Engine directory of this build (the test engine and its variants below it).
std::string test_engine_dir();

// Records callbacks of the application side.
struct AppSide {
  std::vector<int> errors;
  std::vector<votrp_connection *> new_conns;
  std::vector<votrp_channel *> channels;
  int closed = 0;
  int finished = 0;
  static void on_error(votrp_connection *, void *user, int code) {
    static_cast<AppSide *>(user)->errors.push_back(code);
  }
  static void on_new_conn(void *user, votrp_connection *c) {
    static_cast<AppSide *>(user)->new_conns.push_back(c);
  }
  static void on_channel(votrp_connection *, votrp_channel *ch, void *user) {
    static_cast<AppSide *>(user)->channels.push_back(ch);
  }
  static void on_closed(void *user) { static_cast<AppSide *>(user)->closed++; }
  static void on_finish(void *user) { static_cast<AppSide *>(user)->finished++; }
};

// A payload record with the given texts.
webrtc_signal_payload make_payload(const char *remote, const void *data, const char *text2 = nullptr);
