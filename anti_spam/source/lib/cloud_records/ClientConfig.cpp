/*
 * Fills a client config list from encoded bytes, which may come in either of two message forms,
 * tried one after the other. The list found is copied into the caller's target, and failures are
 * logged and returned as 1.
 */
#include "cloud_records/ClientConfig.h"

#include "DIdavo/vex_log.h"
#include "cloud_records/BaseItem.h"

namespace dwc {

int CopyClientConfigList(ClientConfigList& target, const ClientConfigList& source) {
    target.clear_last_error();
    // Room for the whole source is made first, so a failure here returns before any element is
    // assigned.
    if (const int code = target.Grow(source.size()); code != VEX_OK) {
        if (code != VEX_ERROR_NO_MEMORY) {
            vex_log_error("VEX_ERROR_INDICATION at %hs:220", wobl::kArraySourcePath);
        }
        return code;
    }
    return target.AssignFrom(source);
}

namespace LantrelDataManager {

namespace {

int CopyInto(ClientConfigList& target, const ClientConfigList& source) {
    const int code = CopyClientConfigList(target, source);
    if (code != VEX_OK) {
        vex_log_error("Error during ClientConfigLIst::Copy. Error code:%d", code);
        return 1;
    }
    return 0;
}

}  // namespace

int SetConfig(const VEXAllocator* allocator, const uint8_t* bytes, int64_t length, ClientConfigList& target) {
    ClientInternalItem message(allocator);
    const CodecResult decoded = message.Decode(bytes, length);
    // Emptied before either form is accepted, so refused input leaves an empty list, not the old
    // one.
    target.Clear();
    if (decoded.status == 0 && message.Selector() == ClientInternalItem::kConfig) {
        return CopyInto(target, *message.Get_Config());
    }
    // The same bytes are decoded again from the start. A good status is not enough, as another
    // kind of item may be selected.
    BaseItem item(allocator);
    const CodecResult base = item.Decode(bytes, length);
    if (base.status != 0 || item.Selector() != BaseItem::kClientConfig) {
        vex_log_warning("Incorrect input data for LantrelDataManager::SetConfig");
        return 1;
    }
    return CopyInto(target, *item.Get_ClientConfig());
}

}  // namespace LantrelDataManager

}  // namespace dwc
