// The public header compiled as C++17: the declarations must keep C linkage
// and the exact C types, and every record must stay a plain C aggregate that
// C++ callers can memset, memcpy and brace-initialise.
#include "varIrUZU.h"

#include <cstdint>
#include <type_traits>

namespace {

template <typename T>
constexpr bool is_plain_record() {
    return std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value &&
           std::is_trivially_default_constructible<T>::value;
}

static_assert(is_plain_record<LuRtcFrameHeader>(), "LuRtcFrameHeader");
static_assert(is_plain_record<LuRtcCallbacks>(), "LuRtcCallbacks");
static_assert(is_plain_record<LuRtcWakeupInfo>(), "LuRtcWakeupInfo");
static_assert(is_plain_record<votrp_time_stats>(), "votrp_time_stats");
static_assert(is_plain_record<LuRtcVideoSendEvent>(), "LuRtcVideoSendEvent");
static_assert(is_plain_record<LuCloudStorageOptions>(), "LuCloudStorageOptions");
static_assert(is_plain_record<LuCloudStorageServiceConfig>(), "LuCloudStorageServiceConfig");
static_assert(is_plain_record<LuCloudStorageFrame>(), "LuCloudStorageFrame");
static_assert(is_plain_record<LuCloudStorageQueueInfo>(), "LuCloudStorageQueueInfo");
static_assert(is_plain_record<LuCloudStorageUploadParams>(), "LuCloudStorageUploadParams");
static_assert(is_plain_record<LuCloudStorageUploadProgress>(), "LuCloudStorageUploadProgress");
static_assert(is_plain_record<LuCloudStorageUploadResult>(), "LuCloudStorageUploadResult");

static_assert(sizeof(LuRtcFrameHeader) == 12, "frame header is 12 bytes");
static_assert(sizeof(votrp_time_stats) == 160, "time statistics are 160 bytes");
static_assert(sizeof(LuCloudStorageOptions) == 32, "options are 32 bytes");

// A few prototypes as C++ sees them (decltype does not odr-use the function).
static_assert(std::is_same<decltype(&LuRtcStart), int (*)(const char *, const LuRtcCallbacks *)>::value,
              "LuRtcStart");
static_assert(std::is_same<decltype(&atomic_get_cmd_sn), std::uint16_t (*)()>::value, "atomic_get_cmd_sn");
static_assert(std::is_same<decltype(&LuRtcGetSendBufferUsed), std::int64_t (*)(LuRtcConn *)>::value,
              "LuRtcGetSendBufferUsed");
static_assert(std::is_same<decltype(&LuCloudStorageUploadSetEnd), int (*)(int, int, std::uint64_t)>::value,
              "LuCloudStorageUploadSetEnd");
static_assert(LURTC_E_BUSY == -40006 && LUCS_E_QUEUE_FULL == -50202, "result codes");

}  // namespace

int main() {
    // Value-initialisation must give an empty callback table and a zeroed
    // request record, as C callers get from "= {0}".
    LuRtcCallbacks callbacks{};
    LuCloudStorageUploadParams params{};
    params.size = sizeof(params);
    const bool ok = callbacks.on_event == nullptr && callbacks.on_wakeup_info == nullptr &&
                    params.on_result == nullptr && params.start_ms == 0 && params.size == 48;
    return ok ? 0 : 1;
}
