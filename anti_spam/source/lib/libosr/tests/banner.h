#pragma once

// Test frames rendered by ImageMagick: a banner of upper-case DejaVu Sans words on white, and
// the same banner through JPEG, read back as 8-bit grey.

#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace osrtest {

// Letters without holes: a hole is a bright region of character size of its own, which the text
// analysis would take into the line between its letter and the next.
inline const char* const kBannerLines[4] = {"FIX THE SIMPLE ISSUE", "MUST CLICK SUN TIME", "JUST CHECK THE LIST",
                                            "NICE GIFT NEXT WEEK"};
constexpr int kBannerWidth = 600;
constexpr int kBannerHeight = 200;

// The grey bytes of the banner, or empty when ImageMagick failed (the caller says so).
inline std::vector<uint8_t> RenderBanner(const vextest::TempDir& dir, int jpeg_quality = 0) {
    std::string command = "convert -size 600x200 xc:white -fill black -font "
                          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 20";
    for (int i = 0; i < 4; ++i)
        command += " -annotate +20+" + std::to_string(40 + 45 * i) + " '" + kBannerLines[i] + "'";
    const std::string png = (dir / "banner.png").string();
    const std::string jpg = (dir / "banner.jpg").string();
    const std::string grey = (dir / "banner.gray").string();
    command += " " + png;
    if (jpeg_quality > 0)
        command += " && convert " + png + " -quality " + std::to_string(jpeg_quality) + " " + jpg;
    command += " && convert " + (jpeg_quality > 0 ? jpg : png) + " -colorspace gray -depth 8 gray:" + grey;
    if (std::system(command.c_str()) != 0)
        return {};
    const std::string bytes = vextest::ReadFile(grey);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace osrtest
