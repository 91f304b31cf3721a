#pragma once

// The wrapper's message quarantine: messages kept as message and envelope files in one folder,
// found again through an in-memory index that InitQ rebuilds from the folder. One writer-preferring
// lock guards the index and the counts; the files are written and read outside it.

#include <sys/time.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ObjectBases.h"
#include "QuarantineFiles.h"
#include "QuarantineIndex.h"
#include "QuarantineInterfaces.h"
#include "oxa/system/sync/rw_lock.h"

namespace vex_engine::quarantine {
VEX_GENERATION_BEGIN

class CVEXQuarantine : public IVEXQuarantine, public ObjectRoot, public CParentHolder {
public:
    using Interfaces = oxa::Interfaces<IVEXQuarantine, IParentHolder>;
    // The wall clock: false when the time cannot be read.
    using Clock = std::function<bool(timeval&)>;

    explicit CVEXQuarantine(oxa::IServiceLocator* locator);
    virtual ~CVEXQuarantine();

    method_result_t InitQ(const QuarantineParams& params) override;
    method_result_t Put(const QuarantineEntryRecord& entry) override;
    method_result_t Put2(const oxa::u16string_t& path, const QuarantineEnvelope& envelope,
                         const oxa::string_t& mimeId) override;
    method_result_t Get(const uint64_t& timeout, QuarantineEntryRecord& entry) override;
    method_result_t Get2(const oxa::string_t& mimeId, QuarantineEntryRecord& entry) override;
    method_result_t Get3(const uint64_t& timeout, oxa::u16string_t& path, oxa::string_t& mimeId,
                         QuarantineEnvelope& envelope) override;
    method_result_t Delete(const oxa::string_t& mimeId) override;
    method_result_t GetASQuarantineStatistics(uint32_t& count, uint32_t& size) override;
    method_result_t SetCountLimit(uint32_t limit) override;
    method_result_t SetSizeLimit(uint32_t limit) override;

    // For tests: set before the store is used.
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    size_t index_capacity();
    // Replaces `out` by a new all-digit id; kFileFailed when the time cannot be read.
    method_result_t MakeUniqueMimeId(std::string& out);

private:
    struct Stored {
        std::string id;
        uint64_t envelope_size = 0;
    };

    template <typename... Parts>
    void Trace(int32_t level, const Parts&... parts);
    template <typename Body>
    method_result_t Guarded(const char* name, Body&& body);
    // The body under the exclusive lock: the index and the counts change only there.
    template <typename Body>
    method_result_t Locked(Body&& body);
    bool Now(timeval& now) const { return clock_(now); }

    method_result_t LoadFolder(const oxa::u16string_t& folder);
    method_result_t RegisterListed(const ListedFile& file);
    // Writes whatever is not in place yet and indexes the entry; files this call wrote are removed
    // again when a later step fails.
    method_result_t StoreEntry(std::string_view mimeId, const char* content, size_t length,
                               const QuarantineEnvelope* envelope, uint64_t counter, bool message_in_place,
                               const std::string& received, Stored& stored);
    method_result_t TimeChecks(uint64_t timeout, uint64_t counter);
    method_result_t ReadEntry(uint64_t counter, const std::string& id, QuarantineEntryRecord& entry);
    std::pair<uint32_t, uint32_t> Counts();
    void AddToCounts(uint64_t bytes);

    oxa::RwLock lock_;
    oxa::u16string_t folder_;
    std::atomic<uint32_t> count_limit_{0};
    std::atomic<uint32_t> size_limit_{0};
    QuarantineIndex index_;
    uint32_t count_ = 0;
    uint32_t size_ = 0;
    bool add_received_header_ = false;
    std::string host_;
    oxa::RefPtr<IQuarantineEncoder> encoder_;
    Clock clock_;
};

VEX_GENERATION_END
}  // namespace vex_engine::quarantine
