/*
 * Loads the two logo bases and runs the outline check of one image. Check moves from the declared
 * size through decoding and, for large images, shrinking to an outline scan, and each stage can
 * end it early. The optimizer and the groups are made anew for each call, so calls share only the
 * bases, which are held as const.
 */
#include "internal/logo/logo_finder.h"

#include <algorithm>

#include "ap/error.h"
#include "internal/logo/outline_finder.h"
#include "internal/logo/outline_optimizer.h"

namespace ap {

LogoFinder::LogoFinder(CfgFileSystemI& container) {
    logo::InstallGdErrorTrace();
    auto db = std::make_shared<DB>();
    db->detector = logo::CreateNeuroDetector(container);
    db->sums = std::make_shared<SumsDB>(container.OpenEntry("sums_db"));
    // An empty detector stops the construction here, so a finished LogoFinder has one.
    if (!db->detector) ThrowError("Failed to load logo detector");
    db_ = std::move(db);
}

std::shared_ptr<LogoFinder> CreateLogoFinder(CfgFileSystemI& container) {
    return std::make_shared<LogoFinder>(container);
}

void OutlineAvgChecker::Check(const LogoFinder& finder, const std::shared_ptr<logo::ImageDataProviderI>& data,
                              LogoCheckResult& result, const OutlineCheckOptions& options) {
    const auto bases = finder.db();  // held for the check, as the bases' other users do
    // A header that declares more than the limits allow is never handed to a decoder: libgd would
    // size its pixel rows from it.
    if (const auto declared = logo::DeclaredImageSize(*data)) {
        if (declared->width > kMaxWidth || declared->height > kMaxHeight) {
            result.width = declared->width;
            result.height = declared->height;
            return;
        }
    }
    const auto provider = logo::CreateImageProvider(data, options.readers ? *options.readers : logo::GdReaders());
    if (!provider) return;
    const uint32_t width = provider->Width();
    const uint32_t height = provider->Height();
    // Set before the limits are tested, so an image that is refused or not scanned still reports
    // its decoded size.
    result.width = width;
    result.height = height;
    // Tested again on the decoded size, since a header may have declared none.
    if (width > kMaxWidth || height > kMaxHeight) return;
    logo::ImageI* image = provider.get();
    std::unique_ptr<::logo::ScaledImage> scaled;
    if (width > kScanWidth || height > kScanHeight) {
        // Shrinks by at least 2: 1300 x 900 becomes 650 x 450, while 2600 x 3000 takes factor 3
        // and becomes 866 x 1000.
        const float f = std::max({2.0f, static_cast<float>(width) / kScanWidth, static_cast<float>(height) / kScanHeight});
        const auto scaled_width = static_cast<uint32_t>(static_cast<float>(width) / f);
        const auto scaled_height = static_cast<uint32_t>(static_cast<float>(height) / f);
        // A very thin image can lose a side: 1300 x 1 halves to a height of 0.
        if (scaled_width == 0 || scaled_height == 0) return;
        scaled = std::make_unique<::logo::ScaledImage>(*provider, scaled_width, scaled_height);
        image = scaled.get();
    }
    CheckHelper helper;
    DefaultOutlineOptimizer optimizer(helper);
    ::logo::OutlineFinder finder_pass;
    finder_pass.Scan(image, optimizer);
    if (options.on_scan) options.on_scan(options.context, image->Width(), image->Height(), helper);
}

}  // namespace ap
