/*
 * Control interface of the scriptable test engine. The engine implements every entry point of
 * webrtc_engine.h without any networking; a test drives it through this table, obtained with
 * the exported function testengine_api() from the same loaded library instance:
 *  - every entry-point call is logged as one line "name(args)", handles shown as kind and
 *    number ("pc2", "dc5", "sess1", "sig1", "cfg2", ...), texts quoted, other pointers as "ptr"
 *    or "NULL";
 *  - results can be chosen per entry point (set_result; for handle results a negative value
 *    means NULL) and texts the engine reports per entry point (set_text);
 *  - an entry point can be parked inside the engine (block / wait_blocked / release);
 *  - every callback the engine can make is fired on request, synchronously on the calling
 *    thread or, after set_async(1), on the engine's own worker thread (drain waits for it).
 * Objects are numbered per kind from 1 in creation order. Like a real engine, it does not call
 * back an object that was ended (destroyed, closed, or finished closing), and ending an object
 * waits for its callbacks running on other threads. Calls on ended objects are counted as
 * violations.
 */
#ifndef TESTENGINE_CONTROL_H
#define TESTENGINE_CONTROL_H

#include "engine/include/webrtc_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

enum te_kind {
    TE_PC = 1,
    TE_DC = 2,
    TE_SESSION = 3,
    TE_SIGNAL = 4,
    TE_MUTEX = 5,
    TE_FACTORY = 6,
    TE_CONFIG = 7
};

/* Which state callback pc_state fires. */
enum te_state_kind {
    TE_STATE_EVENT = 0,
    TE_STATE_GATHERING = 1,
    TE_STATE_ICE = 2,
    TE_STATE_PEER = 3,
    TE_STATE_SIGNALING = 4
};

/* The events list format this engine reads in webrtc_lurtc_signal_events_list. */
struct webrtc_signal_events {
    int count;
    const webrtc_signal_event_entry *entries;
};

typedef struct te_api {
    /* Clears the call log, chosen results and texts, blocks and violations. */
    void (*reset)(void);
    int (*call_count)(const char *name);
    /* Arguments of the latest call of name into buffer; its length, -1 when never called. */
    int (*last_args)(const char *name, char *buffer, int size);
    /* The whole call log, one line per call; returns the length it needs. */
    int (*calls)(char *buffer, int size);
    void (*set_result)(const char *name, int value);
    /* text NULL makes the entry report NULL (where it returns a text). */
    void (*set_text)(const char *name, const char *text);
    void (*block)(const char *name);
    /* 1 once a call of name is parked, 0 after timeout_ms. */
    int (*wait_blocked)(const char *name, int timeout_ms);
    void (*release)(const char *name);
    void (*set_async)(int on);
    void (*drain)(void);
    void (*advance_time)(uint64_t ms);
    /* Number of the latest object of a kind, 0 when none. */
    int (*last_id)(int kind);
    int (*violations)(char *buffer, int size);

    /* Callbacks; -1 when the object is unknown or ended or has no such callback. */
    /* An incoming call on a listener: a new session, reported through the listener's event
     * callback; returns the session's number. */
    int (*listen_event)(int signal, const char *event, const webrtc_signal_payload *payload);
    int (*session_event)(int session, const char *event, const webrtc_signal_payload *payload);
    /* report_new: 1 reports a new signal handle (its number is returned), 0 the same one. */
    int (*token_invalid)(int signal, int report_new);
    int (*complete_sdp)(int pc, int ok, const char *text);
    int (*complete_remote_sdp)(int pc, int result);
    int (*pc_state)(int pc, int which, int state);
    int (*selected_pair)(int pc, const char *local, const char *remote);
    int (*new_candidate)(int pc, const char *candidate);
    /* A data channel opened (label may be NULL); returns its number. */
    int (*new_channel)(int pc, const char *label);
    int (*timer)(int pc);
    int (*message)(int dc, const void *data, int32_t length);
    int (*message_ex)(int dc, uint8_t media, uint8_t stream, int32_t ft, const void *data,
                      int32_t size, const webrtc_recv_info *info);
    int (*video_send_event)(int dc, uint8_t stream_id, const webrtc_video_send_event *event);
    int (*pressure)(int pc, const webrtc_video_stream_pressure *record);
    int (*complete_session_close)(int session);
    int (*complete_signal_close)(int signal);
    /* The engine sending a tunnel datagram through the pc's send callback; its result. */
    int (*ice_datagram_send)(int pc, const void *data, uint32_t length);
    int (*log)(const char *text, int severity);
} te_api;

WEBRTC_EXPORT const te_api *testengine_api(void);

#ifdef __cplusplus
}
#endif
#endif
