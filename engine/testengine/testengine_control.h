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
 *
 * Pairing. Every listener is registered by its signalling address (config) and device id. A
 * call whose address and remote device id match a live listener of the same process connects to
 * it through the engine alone; tokens are not part of the match. Nothing needs switching on: a
 * caller's peer connection makes its offer by itself whenever some listener is registered, and
 * a call that then matches none is scripted as before. A paired exchange runs on the worker
 * thread, whatever set_async says, in the order a signalling service and a real peer give:
 *   caller: "turn"; callee (through the listener): "call" with the offer, "turn", the caller's
 *   candidates; caller: "answer", the callee's candidates; both peer connections: gathering
 *   1 and 2, ICE 1 and 2, peer state 2, the selected pair; then every channel either side asked
 *   for opens on both sides with the same label, in the order asked. A channel asked for later
 *   opens at once.
 * Every send on a paired channel (plain, vector, video, audio or data) reaches the peer channel
 * as one message (a vector concatenated), through its extended message callback (the plain one
 * when only that is set) with a filled receive-info record: dci the channel's number, payload
 * the size, fid the message's sequence number on the channel, peer 1, tr and dbg 0 (no time
 * samples). media is TE_MEDIA_*, stream the stream id, ft the video frame kind (else 0). A send
 * returns the bytes accepted; -1 once the peer channel is closed.
 * Closing a paired channel closes its peer for sending. Closing a paired session or destroying
 * a paired peer connection gives the peer's peer connection one event TE_EVENT_REMOTE_CLOSE
 * (as a real peer's shutdown would); a paired session's close finishes by itself, and so does
 * the close of a listener that a call has matched (even one a knob refused); a listener no
 * call matched closes as scripted (complete_signal_close). advance_time ticks the timer of every
 * paired peer connection. reset forgets listeners, pairs and knobs.
 * Capture. Every channel, paired or not, keeps its last 16 sent messages with their bytes.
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

/* Sides of a pair. */
enum te_side { TE_SIDE_CALLER = 0, TE_SIDE_CALLEE = 1, TE_SIDE_BOTH = 2 };

/* Fault knobs of the calls to one listener (pair_knob). */
enum te_knob {
    TE_KNOB_REFUSE_CALL = 1,        /* value TE_REFUSE_*; 0 ends the refusal */
    TE_KNOB_DROP_CHANNEL = 2,       /* the channel labelled label never opens (value 1; 0 undoes) */
    TE_KNOB_DELAY_CHANNEL = 3,      /* the channel labelled label opens value ms after the others */
    TE_KNOB_ERROR_BEFORE_READY = 4, /* event value (negative) on side's peer connection(s) once the
                                       link is up, before any channel opens */
    TE_KNOB_ERROR_AFTER_READY = 5,  /* the same after every channel opened */
    TE_KNOB_EXTRA_CHANNEL = 6       /* one more channel labelled label opens after the asked ones,
                                       once per call of pair_knob: a duplicate label or a fourth
                                       channel */
};
#define TE_REFUSE_AT_CALL 1     /* the call entry returns NULL */
#define TE_REFUSE_BY_TIMEOUT 2  /* the caller's session reports "timeout" at once */

/* The event a peer connection gets when its paired peer went away. */
#define TE_EVENT_REMOTE_CLOSE (-8)

/* The media byte of a delivered message: by the send operation used. */
#define TE_MEDIA_PLAIN 0  /* webrtc_dc_send, webrtc_dc_sendv */
#define TE_MEDIA_AUDIO 1
#define TE_MEDIA_VIDEO 2
#define TE_MEDIA_DATA 3

/* What a channel's send carried besides its bytes (sent_message). */
typedef struct te_sent_info {
    int32_t length;   /* bytes of the message */
    uint8_t media;    /* TE_MEDIA_* */
    uint8_t stream;   /* stream id, 0 for plain sends */
    uint8_t reserved[2];
    int32_t ft;       /* video frame kind, else 0 */
    uint32_t seq;     /* 1 for the channel's first send */
} te_sent_info;

/* The events list format this engine reads in webrtc_lurtc_signal_events_list. */
struct webrtc_signal_events {
    int count;
    const webrtc_signal_event_entry *entries;
};

typedef struct te_api {
    /* Clears the call log, chosen results and texts, blocks, violations, listeners, knobs and
     * the pair numbering; leaves async mode; numbers of every kind restart at 1. */
    void (*reset)(void);
    /* How often the entry point name was called since reset. */
    int (*call_count)(const char *name);
    /* Arguments of the latest call of name into buffer; its length, -1 when never called. */
    int (*last_args)(const char *name, char *buffer, int size);
    /* The whole call log, one line per call; returns the length it needs. */
    int (*calls)(char *buffer, int size);
    /* The result name returns from now on (handle results: negative means NULL; sends: the
     * bytes accepted, negative refuses the send). */
    void (*set_result)(const char *name, int value);
    /* text NULL makes the entry report NULL (where it returns a text). */
    void (*set_text)(const char *name, const char *text);
    /* Calls of name park inside the engine (after being logged) until release(name). */
    void (*block)(const char *name);
    /* 1 once a call of name is parked, 0 after timeout_ms. */
    int (*wait_blocked)(const char *name, int timeout_ms);
    void (*release)(const char *name);
    /* on: the callbacks below are fired on the worker thread instead of the caller's. */
    void (*set_async)(int on);
    /* Waits until the worker has nothing left to do, delayed jobs (a delayed channel) included. */
    void (*drain)(void);
    /* Moves the engine clock (webrtc_time_ms) on; paired peer connections' timers tick. */
    void (*advance_time)(uint64_t ms);
    /* Number of the latest object of a kind, 0 when none. */
    int (*last_id)(int kind);
    /* Calls made on ended objects since reset, one line each into buffer; their number. */
    int (*violations)(char *buffer, int size);

    /* Callbacks; -1 when the object is unknown or ended or has no such callback. */
    /* An incoming call on a listener: a new session, reported through the listener's event
     * callback; returns the session's number. */
    int (*listen_event)(int signal, const char *event, const webrtc_signal_payload *payload);
    /* An event on a session, through its current callback. */
    int (*session_event)(int session, const char *event, const webrtc_signal_payload *payload);
    /* report_new: 1 reports a new signal handle (its number is returned), 0 the same one; a
     * registered listener is matched by the new handle from then on. */
    int (*token_invalid)(int signal, int report_new);
    /* Completes the pending create_offer/create_answer: success (ok 1) or failure with text. */
    int (*complete_sdp)(int pc, int ok, const char *text);
    /* Completes webrtc_set_remote_sdp_with_completion with result. */
    int (*complete_remote_sdp)(int pc, int result);
    /* which: te_state_kind; fires that state callback (TE_STATE_EVENT: the event callback). */
    int (*pc_state)(int pc, int which, int state);
    int (*selected_pair)(int pc, const char *local, const char *remote);
    int (*new_candidate)(int pc, const char *candidate);
    /* A data channel opened (label may be NULL); returns its number. */
    int (*new_channel)(int pc, const char *label);
    /* One tick of the timer callback, unless webrtc_pc_stop_timer was called. */
    int (*timer)(int pc);
    /* A received message through the plain message callback; message_ex through the extended
     * one (info may be NULL). */
    int (*message)(int dc, const void *data, int32_t length);
    int (*message_ex)(int dc, uint8_t media, uint8_t stream, int32_t ft, const void *data,
                      int32_t size, const webrtc_recv_info *info);
    int (*video_send_event)(int dc, uint8_t stream_id, const webrtc_video_send_event *event);
    int (*pressure)(int pc, const webrtc_video_stream_pressure *record);
    /* Finishes a pending webrtc_session_close / webrtc_signal_close_ex: the object ends, then
     * its finish callback runs. */
    int (*complete_session_close)(int session);
    int (*complete_signal_close)(int signal);
    /* The engine sending a tunnel datagram through the pc's send callback; its result. */
    int (*ice_datagram_send)(int pc, const void *data, uint32_t length);
    /* A line through the registered engine log handler; -1 without one. */
    int (*log)(const char *text, int severity);

    /* Pairing and knobs. */
    /* Sets a knob for every later call to the listener (config, device_id): side is te_side
     * (error knobs), label names a channel (channel knobs). 0, or -1 for a bad argument. */
    int (*pair_knob)(const char *config, const char *device_id, int knob, int side,
                     const char *label, int value);
    /* Number of the latest pair (1 for the first since reset), 0 when none. */
    int (*last_pair)(void);
    /* Number of the pair's peer connection or session on side, 0 when it has none. */
    int (*pair_pc)(int pair, int side);
    int (*pair_session)(int pair, int side);
    /* Number of the nth (from 0) channel labelled label on peer connection pc, 0 when none. */
    int (*channel_of)(int pc, const char *label, int nth);
    /* Fires event on side's peer connection(s) on the worker: an error on demand. 0 or -1. */
    int (*pair_event)(int pair, int side, int event);

    /* Capture. */
    /* The back-th latest message sent on channel dc (0 the latest): *info (may be NULL) and up
     * to size bytes into buffer; its full length, or -1 when not kept (kept: the last 16). */
    int (*sent_message)(int dc, int back, te_sent_info *info, void *buffer, int size);
    /* Messages sent on dc since it opened. */
    int (*sent_count)(int dc);
} te_api;

WEBRTC_EXPORT const te_api *testengine_api(void);

#ifdef __cplusplus
}
#endif
#endif
