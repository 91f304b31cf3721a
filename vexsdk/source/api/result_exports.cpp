// The check-result exports: getters under the result table's read lock, reporting failures in
// band; no trace.

#include <mutex>
#include <shared_mutex>

#include "oem/helpers/qv_sdk/to_string.h"
#include "oxa/rtl/exceptions.h"
#include "result_table.h"
#include "vex_export.h"
#include "vexsdk.h"

using vexsdk::CheckResult;
using vexsdk::ResultTable;

namespace {

// Thrown by VEX_DestroyCheckResult when the handle belongs to an async result.
constexpr oxa::result_t kNotForAsync = static_cast<oxa::result_t>(0x80000042);

// Looks the handle up and runs the reader while the shared lock is held, so no result can be
// removed in mid-read. An exception, an invalid handle included, turns into `failed`, which is
// also what the readers give for a result with an error; VEX_GetResultError tells the two apart.
template <typename Value, typename Reader>
Value Read(VexCheckResultHandle handle, Value failed, Reader&& read) noexcept {
    try {
        ResultTable& table = ResultTable::Instance();
        std::shared_lock lock(table.lock);
        return read(*table.results.Get(handle));
    } catch (...) {
        return failed;
    }
}

}  // namespace

// The pointer leads into the result's own string: it is good until VEX_DestroyCheckResult, or for
// an async result until the callback returns.
VEX_EXPORT_C const char* VEX_GetResultMethod(VexCheckResultHandle result) {
    return Read(result, static_cast<const char*>(nullptr),
                [](const CheckResult& r) { return r.error != 0 ? nullptr : r.method.c_str(); });
}

VEX_EXPORT_C int32_t VEX_GetResultRating(VexCheckResultHandle result) {
    return Read(result, -1, [](const CheckResult& r) { return r.error != 0 ? -1 : int32_t{r.rating}; });
}

VEX_EXPORT_C VexResultCode VEX_GetResultError(VexCheckResultHandle result) {
    try {
        ResultTable& table = ResultTable::Instance();
        std::shared_lock lock(table.lock);
        // VEX_E_BAD_PARAMETER has two sources: the handle is invalid, or the scan itself recorded
        // that code, as ScanUnderEngine does for a bad message handle.
        return static_cast<VexResultCode>(table.results.Get(result)->error);
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

VEX_EXPORT_C const char* const* VEX_GetResultServiceHeaders(VexCheckResultHandle result, uint64_t* count) {
    if (!count) return nullptr;
    *count = 0;
    return Read(result, static_cast<const char* const*>(nullptr), [&](const CheckResult& r) -> const char* const* {
        if (r.error != 0) return nullptr;
        *count = r.service_headers.size();
        return r.header_pointers();
    });
}

VEX_EXPORT_C VexResultCode VEX_GetMessageUrls(VexCheckResultHandle result, const char* const** urls, int32_t* count) {
    if (!urls || !count) return VEX_E_BAD_PARAMETER;
    try {
        ResultTable& table = ResultTable::Instance();
        std::shared_lock lock(table.lock);
        const CheckResult& r = *table.results.Get(result);
        // A failed scan hands back its own error and leaves both outputs as the caller set them.
        if (r.error != 0) return static_cast<VexResultCode>(r.error);
        *urls = r.url_pointers();
        *count = static_cast<int32_t>(r.urls().size());
        return VEX_S_OK;
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}

VEX_EXPORT_C VexResultCode VEX_DestroyCheckResult(VexCheckResultHandle result) {
    try {
        ResultTable& table = ResultTable::Instance();
        std::lock_guard lock(table.lock);
        CheckResult* found = table.results.Get(result);
        // An async result is a local variable of AsyncScanTask::Execute, and
        // DeliverAsyncScanResult takes it out of the table after the callback. Deleting it here
        // would free stack memory.
        if (found->kind == CheckResult::kAsync) {
            throw oxa::ResultCodeException(__FILE__, __LINE__, kNotForAsync)
                << "There is no need to call VEX_DestroyCheckResult for async check result";
        }
        // Getters read under the shared lock, so with the exclusive lock held none is still using
        // the result.
        delete table.results.Remove(result);
        return VEX_S_OK;
    } catch (const vexsdk::XInvalidHandle&) {
        return VEX_E_BAD_PARAMETER;
    } catch (...) {
        return qv_sdk::ToApiResultCode(oxa::CurrentExceptionToResultCode());
    }
}
