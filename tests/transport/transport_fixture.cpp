/*
 * Captures transport log lines in one shared list behind a mutex and runs each test against a
 * newly started transport with a scripted engine. SetUp starts the transport first and only then
 * reopens the engine library to fetch the control table te, which the helpers use to complete SDP,
 * raise signalling events and read recorded calls. TearDown ends sessions and signals through te,
 * checks for engine violations, then shuts the transport down.
 */
#include "tests/transport/transport_fixture.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <filesystem>

#include <mutex>

#include "platform/dynlib.h"

namespace {
std::mutex g_log_mu;
std::vector<std::string> *g_lines;

// Formats on the stack before taking the lock; a message over 16383 characters is cut, and one
// that arrives while no TransportLog lives is dropped.
void sink(const char *format, va_list args) {
  char line[16384];
  va_list copy;
  va_copy(copy, args);
  vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lk(g_log_mu);
  if (g_lines) g_lines->push_back(line);
}
}  // namespace

TransportLog::TransportLog() {
  std::lock_guard<std::mutex> lk(g_log_mu);
  g_lines = new std::vector<std::string>();
  votrp_set_log_callback(sink);
}

TransportLog::~TransportLog() {
  // The callback is removed first; a sink call already under way either finishes its push before
  // the delete or finds g_lines null.
  votrp_set_log_callback(nullptr);
  std::lock_guard<std::mutex> lk(g_log_mu);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<std::string> TransportLog::lines() const {
  std::lock_guard<std::mutex> lk(g_log_mu);
  return *g_lines;
}

bool TransportLog::contains(const std::string &needle) const { return count(needle) > 0; }

// Counts matching lines, not occurrences, in the copy that lines() returns, so the lock is not
// held during the search.
int TransportLog::count(const std::string &needle) const {
  int n = 0;
  for (const std::string &l : lines())
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

void TransportLog::clear() {
  std::lock_guard<std::mutex> lk(g_log_mu);
  g_lines->clear();
}

std::string test_engine_dir() { return LU_TEST_ENGINE_DIR; }

webrtc_signal_payload make_payload(const char *remote, const void *data, const char *text2) {
  webrtc_signal_payload p;
  memset(&p, 0, sizeof p);
  p.remote_device_id = remote;
  p.text2 = text2;
  p.data = data;
  return p;
}

void TransportTest::SetUp() {
  ASSERT_NO_THROW(std::filesystem::current_path(LU_TEST_ENGINE_DIR));
  // Low byte 7 is the highest transport level and bit 8 (0x100) turns on the stat lines, so tests
  // can match either kind.
  votrp_set_log_level(0x107);
  votrp_init(0x80000);
  ASSERT_TRUE(votrp_is_initialized()) << "test engine not found from " << LU_TEST_ENGINE_DIR;
  // A second open of the loaded file yields the same instance, whose control table we need.
  engine_ref = SA_DynLibOpen((test_engine_dir() + "/" LU_TEST_ENGINE_FILE).c_str());
  ASSERT_NE(engine_ref, nullptr);
  auto get = reinterpret_cast<const te_api *(*)(void)>(SA_DynLibSymbol(engine_ref, "testengine_api"));
  ASSERT_NE(get, nullptr);
  te = get();
  te->reset();
  log.clear();
}

void TransportTest::TearDown() {
  // te is still null when SetUp failed before fetching it; gtest calls TearDown even then.
  if (te) {
    te->drain();
    te->set_async(0);
    // Sessions still open end as the service would end them: with a timeout, then closed.
    int sessions = te->last_id(TE_SESSION);
    for (int id = 1; id <= sessions; id++) te->session_event(id, "timeout", nullptr);
    for (int id = 1; id <= sessions; id++) te->complete_session_close(id);
    int signals = te->last_id(TE_SIGNAL);
    for (int id = 1; id <= signals; id++) te->complete_signal_close(id);
    char text[4096];
    EXPECT_EQ(te->violations(text, sizeof text), 0) << text;
    te->set_async(0);
  }
  votrp_uninit_sync();
  SA_DynLibClose(engine_ref);
}

std::string TransportTest::args(const char *name) const {
  char buffer[32768];
  return te->last_args(name, buffer, sizeof buffer) < 0 ? std::string() : std::string(buffer);
}

int TransportTest::calls(const char *name) const { return te->call_count(name); }

std::string TransportTest::all_calls() const {
  // The first call only asks for the size; strlen below then trims the unused tail.
  int need = te->calls(nullptr, 0);
  std::string out((size_t)need, '\0');
  te->calls(&out[0], need);
  out.resize(strlen(out.c_str()));
  return out;
}

votrp_listener *TransportTest::listening_listener(AppSide *app, int *signal) {
  votrp_listener *l = votrp_listener_new(4);
  if (!l) return nullptr;
  if (votrp_listener_bind(l, "wss://sig.local", "tok", "dev-1", AppSide::on_new_conn, app) != 0) return nullptr;
  if (votrp_listen(l) != 0) return nullptr;
  *signal = te->last_id(TE_SIGNAL);
  return l;
}

// conn must be the newest connection, because its peer connection is taken to be the last TE_PC
// handle.
int TransportTest::placed_call(votrp_connection *conn, int *pc) {
  *pc = te->last_id(TE_PC);
  votrp_connection_call(conn, "wss://sig.local", "tok", "client", "dev-9", 0, 10000);
  if (te->complete_sdp(*pc, 1, "v=0 offer") != 0) return -1;
  return te->last_id(TE_SESSION);
}

int TransportTest::incoming_call(int signal, const char *remote, const char *offer, const char *text2) {
  webrtc_signal_payload call = make_payload(remote, offer, text2);
  const int session = te->listen_event(signal, "call", &call);
  webrtc_turn_list none = {0, {}, nullptr, nullptr};
  webrtc_signal_payload turn = make_payload(nullptr, &none);
  te->session_event(session, "turn", &turn);
  return session;
}
