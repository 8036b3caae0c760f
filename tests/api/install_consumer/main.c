/* Links against the installed library through the public header only. */
#include <stdio.h>
#include <string.h>

#include <varIrUZU.h>

int main(void) {
    int bad = 0;
    if (strcmp(LuRtcGetVersion(), "v2.6.3") != 0) bad = 1;
    if (strcmp(LuCloudStorageGetErrorString(LUCS_E_QUEUE_FULL), "Queue full") != 0) bad = 1;
    if (LuRtcSetOption(LURTC_OPT_SERVICE_URL, "ftp://x") != LURTC_E_INVALID_PARAMETER) bad = 1;
    printf("%s\n", bad ? "consumer: unexpected results" : "consumer: ok");
    return bad;
}
