#pragma once

// The logo detection of mail checking: the two logo bases, and the outline check of one image.

#include <cstdint>
#include <memory>

#include "ap/cfg_file_system.h"
#include "internal/logo/image_provider.h"
#include "internal/logo/logo_check_result.h"
#include "internal/logo/neuro_detector.h"
#include "internal/logo/outline_grouper.h"
#include "internal/logo/sums_db.h"

namespace ap {

class LogoFinder {
public:
    struct DB {
        std::shared_ptr<logo::LogoDetectorI> detector;
        std::shared_ptr<SumsDB> sums;
    };

    explicit LogoFinder(CfgFileSystemI& container);
    const std::shared_ptr<const DB>& db() const { return db_; }

private:
    std::shared_ptr<const DB> db_;
};

std::shared_ptr<LogoFinder> CreateLogoFinder(CfgFileSystemI& container);

// The grouper of one check; its groups are where the outline stage ends.
class CheckHelper : public ::logo::OutlineGrouper {};

// Seams of the check: which decoders run, and what was scanned.
struct OutlineCheckOptions {
    const logo::ImageReaders* readers = nullptr;
    // The scanned image's size and the groups it gave; not called when nothing is scanned.
    void (*on_scan)(void* context, uint32_t width, uint32_t height, const CheckHelper& groups) = nullptr;
    void* context = nullptr;
};

class OutlineAvgChecker {
public:
    static constexpr uint32_t kMaxWidth = 2600;
    static constexpr uint32_t kMaxHeight = 3000;
    static constexpr uint32_t kScanWidth = 1200;
    static constexpr uint32_t kScanHeight = 1000;

    static void Check(const LogoFinder& finder, const std::shared_ptr<logo::ImageDataProviderI>& data,
                      LogoCheckResult& result, const OutlineCheckOptions& options = {});
};

}  // namespace ap
