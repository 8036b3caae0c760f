/*
 * Uses the installed SDK through its public header: both API families answer, and the SDK
 * loads the installed engine, which answers a WebRTC offer (LuRtcWhipAccept). Run it from
 * <prefix>/bin, where the SDK's loader looks for the engine in ../lib.
 * Prints one line per check; exit status 0 when all passed.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <varIrUZU.h>

/* A data-channel-only offer as browsers make it; nobody listens on its candidate, so the
 * session never connects, but the engine must still answer it. */
static const char kOffer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2113937151 127.0.0.1 9 typ host generation 0\r\n"
    "a=ice-ufrag:Xq3v\r\n"
    "a=ice-pwd:Rk8JcW2pLs9Vd4Hn6Tb1Mz0Q\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; /* leaf: g_answer, g_answered */
static pthread_cond_t g_answered_cond = PTHREAD_COND_INITIALIZER;
static char g_answer[8192];
static int g_answered;

static void on_answer(const char *sdp, int length, void *user) {
    (void)user;
    pthread_mutex_lock(&g_lock);
    if (length > 0 && (size_t)length < sizeof g_answer) {
        memcpy(g_answer, sdp, (size_t)length);
        g_answer[length] = '\0';
    }
    g_answered = 1;
    pthread_cond_broadcast(&g_answered_cond);
    pthread_mutex_unlock(&g_lock);
}

static void on_connect(int result, LuRtcConn *conn, void *user) {
    (void)result, (void)conn, (void)user; /* the offer's peer does not exist */
}

static int check(int ok, const char *what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    return ok ? 0 : 1;
}

static int engine_answers(void) {
    static const LuRtcCallbacks callbacks;
    int bad = check(LuRtcInit() == 0, "LuRtcInit");
    bad += check(LuRtcStart(NULL, &callbacks) == 0, "LuRtcStart without registration");
    int rc = LuRtcWhipAccept(kOffer, (int)strlen(kOffer), NULL, on_answer, on_connect, NULL);
    bad += check(rc == 0, "the engine takes the offer");
    if (rc == 0) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 20;
        pthread_mutex_lock(&g_lock);
        while (!g_answered && pthread_cond_timedwait(&g_answered_cond, &g_lock, &until) == 0) {
        }
        bad += check(g_answered && strstr(g_answer, "a=fingerprint:") && strstr(g_answer, "m=application"),
                     "the engine answers with a DTLS fingerprint and a data-channel section");
        pthread_mutex_unlock(&g_lock);
    }
    LuRtcStop();
    bad += check(LuRtcUninit() == 0, "LuRtcUninit");
    return bad;
}

static int cloud_family_answers(void) {
    LuCloudStorageOptions opts;
    memset(&opts, 0, sizeof opts);
    opts.size = sizeof opts;
    opts.endpoint = "http://127.0.0.1:9";
    int bad = check(LuCloudStorageInit(&opts) == 0, "LuCloudStorageInit");
    LuCloudStorageServiceConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.size = sizeof cfg;
    cfg.device_secret = "secret";
    int id = LuCloudStorageServiceCreate("consumer-device", &cfg);
    bad += check(id > 0, "LuCloudStorageServiceCreate");
    if (id > 0) bad += check(LuCloudStorageServiceDestroy(id) == 0, "LuCloudStorageServiceDestroy");
    bad += check(LuCloudStorageUninit() == 0, "LuCloudStorageUninit");
    return bad;
}

int main(void) {
    int bad = check(strcmp(LuRtcGetVersion(), "v2.6.3") == 0, "LuRtcGetVersion");
    bad += cloud_family_answers();
    bad += engine_answers();
    printf("consumer: %s\n", bad ? "failed" : "ok");
    return bad ? 1 : 0;
}
