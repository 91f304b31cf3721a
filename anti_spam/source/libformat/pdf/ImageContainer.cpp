/*
 * Collects the images placed on the pages of a PDF and turns their decoded samples into 8-bit grey
 * rows. The ImageContainer constructor does all the PDF reading: it gathers one ImageRecord per
 * image object, then pairs a decoder chain with a colour converter and keeps an ImageExtractor
 * where both exist. Pixels are decoded later, when Extract creates a source from its factory and
 * pulls one row at a time through the converter. GetRowSize links the two halves, since it sets
 * both the raster size given to the chain and the length of each read.
 */
#include "ImageContainer.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "DIdavo/vex_log.h"
#include "format_limits.h"

namespace pdf {
namespace {

// Clamps before the cast, because converting a double that does not fit uint8_t is undefined
// behaviour. 127.5 gives 128 and 255.6 gives 255.
uint8_t Round(double value) {
    const double r = std::round(value);  // half away from zero
    return static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

class RGB8 : public IColorConverter {
public:
    uint64_t GetRowSize(uint64_t w) const override { return 3 * w; }
    void ConvertRow(const uint8_t* s, uint8_t* d, uint64_t w) const override {
        for (uint64_t i = 0; i < w; ++i, s += 3) {
            // The weights add up to 1, so white stays 255. Pure red (255, 0, 0) gives 76.245,
            // stored as 76.
            d[i] = Round(0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2]);
        }
    }
};

class CMYK8 : public IColorConverter {
public:
    uint64_t GetRowSize(uint64_t w) const override { return 4 * w; }
    void ConvertRow(const uint8_t* s, uint8_t* d, uint64_t w) const override {
        for (uint64_t i = 0; i < w; ++i, s += 4) {
            const int k = s[3];
            // Black is added to each ink and capped at full ink, then the weighted sum is taken
            // from white. Inks 100, 50, 0 with black 200 become 255, 250, 200, which weigh 246, so
            // the grey is 9.
            const double c = std::min(s[0] + k, 255), m = std::min(s[1] + k, 255), y = std::min(s[2] + k, 255);
            d[i] = Round(255 - (c * 0.3 + m * 0.59 + y * 0.11));
        }
    }
};

class Gray8 : public IColorConverter {
public:
    uint64_t GetRowSize(uint64_t w) const override { return w; }
    void ConvertRow(const uint8_t* s, uint8_t* d, uint64_t w) const override {
        for (uint64_t i = 0; i < w; ++i) d[i] = s[i];
    }
};

// Samples of `Bits` bits, most significant first, scaled to 0..255.
template <unsigned Bits>
class GrayPacked : public IColorConverter {
public:
    static constexpr unsigned kPerByte = 8 / Bits;
    // Maps the largest sample exactly onto 255: the factor is 255, 85 or 17 for 1, 2 or 4 bits.
    static constexpr unsigned kScale = 255 / ((1u << Bits) - 1);
    // Rounds up because each row starts on a byte boundary: ten 1-bit samples take 2 bytes.
    uint64_t GetRowSize(uint64_t w) const override { return (w + kPerByte - 1) / kPerByte; }
    void ConvertRow(const uint8_t* s, uint8_t* d, uint64_t w) const override {
        for (uint64_t i = 0; i < w; ++i) {
            // With 2-bit samples, i = 5 is the second one in byte 1, so the shift is 8 - 2 * 2 =
            // 4. A byte of 0xB4 then yields 3, stored as 255.
            const unsigned shift = 8 - Bits * (1 + static_cast<unsigned>(i % kPerByte));
            d[i] = static_cast<uint8_t>(((s[i / kPerByte] >> shift) & ((1u << Bits) - 1)) * kScale);
        }
    }
};
using Gray4 = GrayPacked<4>;
using Gray2 = GrayPacked<2>;
using Gray1 = GrayPacked<1>;

// A missing, non-integer or negative value reads as 0; larger ones are capped.
uint32_t DimensionValue(QPDFObjectHandle dict, const char* key) {
    QPDFObjectHandle value = dict.getKey(key);
    if (!value.isInteger()) {
        return 0;
    }
    const long long v = value.getIntValue();
    // The cap keeps the narrowing from wrapping: 4294967296 would otherwise turn into 0.
    return v < 0 ? 0 : v > 4294967295LL ? 4294967295u : static_cast<uint32_t>(v);
}

std::string NameText(QPDFObjectHandle name) {
    return name.isName() ? name.getName() : std::string();
}

// The result can point into name, so it is valid only while that string lives.
const char* LoggedName(const std::string& name) {
    return name.empty() || name == "/" ? "nullptr" : (name[0] == '/' ? name.c_str() + 1 : name.c_str());
}

ColorSpaceKind LookupColorSpace(const std::string& name) {
    const ColorSpaceKind kind = ColorSpaceKindFromName(name.data(), name.size());
    if (kind == kColorSpaceUnknown) {
        vex_log_debug("pdf_image: Unknown pdf /ColorSpace: %hs", LoggedName(name));
    }
    return kind;
}

FilterKind LookupFilter(const std::string& name) {
    const FilterKind kind = FilterKindFromName(name.data(), name.size());
    if (kind == kFilterUnknown) {
        vex_log_debug("pdf_image: Unknown pdf /Filter: %hs", LoggedName(name));
    }
    return kind;
}

// A plain name is looked up directly and an array is judged by its first item. Anything else, a
// missing entry included, is unknown, which the container may still treat as grey.
ColorSpaceKind ReadColorSpace(QPDFObjectHandle dict) {
    QPDFObjectHandle cs = dict.getKey("/ColorSpace");
    if (cs.isName()) {
        return LookupColorSpace(cs.getName());
    }
    if (!cs.isArray() || cs.getArrayNItems() < 1 || !cs.getArrayItem(0).isName()) {
        return kColorSpaceUnknown;
    }
    const ColorSpaceKind kind = LookupColorSpace(cs.getArrayItem(0).getName());
    // The palette is not read: the indices themselves serve as grey samples.
    if (kind == kIndexed) {
        return kDeviceGray;
    }
    if (kind == kICCBased) {
        if (cs.getArrayNItems() < 2) {
            return kColorSpaceUnknown;
        }
        QPDFObjectHandle profile = cs.getArrayItem(1);
        // The component count /N sits in the dictionary of the profile stream; the profile data is
        // not read.
        QPDFObjectHandle profile_dict = profile.isStream() ? profile.getDict() : profile;
        if (!profile_dict.isDictionary()) {
            return kColorSpaceUnknown;
        }
        QPDFObjectHandle n = profile_dict.getKey("/N");
        // A missing or non-integer /N becomes 0 and so ends as unknown, as a count of 2 does.
        const long long components = n.isInteger() ? n.getIntValue() : 0;
        return components == 1 ? kDeviceGray : components == 3 ? kDeviceRGB : components == 4 ? kDeviceCMYK
                                                                                                : kColorSpaceUnknown;
    }
    return kind;
}

// Keeps the order of the /Filter array and one entry per item: an item that is not a name is still
// looked up rather than dropped, so positions match the array. Without /Filter the list is empty.
std::vector<FilterKind> ReadFilters(QPDFObjectHandle dict) {
    std::vector<FilterKind> kinds;
    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isName()) {
        kinds.push_back(LookupFilter(filter.getName()));
    } else if (filter.isArray()) {
        for (QPDFObjectHandle item : filter.getArrayAsVector()) {
            kinds.push_back(LookupFilter(NameText(item)));
        }
    }
    return kinds;
}

// R x height, or UINT64_MAX when it does not fit 64 bits.
uint64_t RasterBytes(uint64_t row, uint64_t height) {
    uint64_t total;
    return __builtin_mul_overflow(row, height, &total) ? UINT64_MAX : total;
}

}  // namespace

namespace {

// Returns null without logging, which is left to the callers. RGB and CMYK need 8 bits; grey takes
// 1, 2, 4 or 8.
std::unique_ptr<IColorConverter> MakeConverter(const ImageRecord& record) {
    if (record.color_space == kDeviceRGB && record.bits == 8) return std::make_unique<RGB8>();
    if (record.color_space == kDeviceCMYK && record.bits == 8) return std::make_unique<CMYK8>();
    if (record.color_space == kDeviceGray) {
        switch (record.bits) {
            case 1: return std::make_unique<Gray1>();
            case 2: return std::make_unique<Gray2>();
            case 4: return std::make_unique<Gray4>();
            case 8: return std::make_unique<Gray8>();
            default: break;
        }
    }
    return nullptr;
}

void LogUnsupportedColor(const ImageRecord& record) {
    vex_log_debug("pdf_image: Unsupported ColorSpace: %hs BitsPerComponent: %u", ColorSpaceName(record.color_space),
                  record.bits);
}

}  // namespace

std::unique_ptr<IColorConverter> CreateColorConverter(const ImageRecord& record) {
    std::unique_ptr<IColorConverter> converter = MakeConverter(record);
    if (!converter) {
        LogUnsupportedColor(record);
    }
    return converter;
}

ImageExtractor::ImageExtractor(std::unique_ptr<IDataProviderFactory> source,
                               std::unique_ptr<IColorConverter> converter, uint32_t width, uint32_t height)
    : source_(std::move(source)), converter_(std::move(converter)), width_(width), height_(height) {
    // These checks guarantee Extract a non-zero row and total. The container drops empty images
    // before it gets here.
    if (width == 0) {
        throw std::runtime_error("Can't exctact image of zero width");
    }
    if (height == 0) {
        throw std::runtime_error("Can't exctact image of zero height");
    }
}

// The flag is set only after full success, so a call that threw can be repeated with a newly
// created source. A failed call may already have written the first rows to the buffer.
bool ImageExtractor::Extract(uint8_t* buffer) {
    if (extracted_) {
        return false;
    }
    const uint64_t row = converter_->GetRowSize(width_);
    uint64_t total;
    // Checked before a source or row buffer is made; a wrapped total would stop the loop after too
    // few rows.
    if (__builtin_mul_overflow(row, static_cast<uint64_t>(height_), &total)) {
        throw std::runtime_error("Error reading image stream (bad stream)");
    }
    std::unique_ptr<IDataProvider> source = source_->Create();
    std::vector<uint8_t> scratch(static_cast<size_t>(row));
    uint64_t read = 0;
    uint8_t* out = buffer;
    while (read < total) {
        const int32_t got = source->Read(scratch.data(), row);
        // The end of the data and a decoding error both stop the loop, and the total check after
        // it turns either into an exception.
        if (got <= 0) {
            break;
        }
        if (static_cast<uint64_t>(got) != row) {
            throw std::runtime_error("Error reading image stream (bad stream)");
        }
        converter_->ConvertRow(scratch.data(), out, width_);
        // Input is counted in source bytes, output in pixels: a 10 x 5 RGB image reads 30 bytes
        // and writes 10 per row, until 150 are read.
        out += width_;
        read += row;
    }
    if (read != total) {
        throw std::runtime_error("Error reading image stream (bad stream)");
    }
    extracted_ = true;
    return true;
}

// The container keeps ownership, so the pointer is good for as long as the container lives.
IImageExtractor* ImageContainer::GetFrame(uint64_t index) {
    if (index >= extractors_.size()) {
        throw std::out_of_range("pdf::ImageContainer::GetFrame");
    }
    return extractors_[static_cast<size_t>(index)].get();
}

ImageContainer::ImageContainer(QPDF& document) {
    struct Found {
        QPDFObjectHandle stream;
        ImageRecord record;
    };
    // Keyed by object number and generation, so an image used on several pages is kept once.
    // Frames therefore come in object order, not page order.
    std::map<std::pair<int, int>, Found> records;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(document).getAllPages()) {
        // The limit counts kept images, not skipped or repeated ones. The callback tests it again
        // because a single page can reach it and the walk over that page cannot be broken off.
        if (records.size() >= kMaxPdfImages) {
            break;
        }
        // With false, images nested inside form XObjects are not visited.
        page.forEachImage(false, [&records](QPDFObjectHandle& image, QPDFObjectHandle&, std::string const&) {
            if (records.size() >= kMaxPdfImages) {
                return;
            }
            QPDFObjectHandle dict = image.getDict();
            ImageRecord record;
            record.color_space = ReadColorSpace(dict);
            record.filters = ReadFilters(dict);
            record.height = DimensionValue(dict, "/Height");
            record.width = DimensionValue(dict, "/Width");
            record.bits = dict.hasKey("/BitsPerComponent") ? DimensionValue(dict, "/BitsPerComponent") : 0;
            // Covers a missing /ColorSpace as well as one that was not recognised: both are read
            // as one grey sample per pixel.
            if (record.color_space == kColorSpaceUnknown &&
                (record.bits == 1 || record.bits == 4 || record.bits == 8)) {
                record.color_space = kDeviceGray;
            }
            // The depth is 0 when /BitsPerComponent is absent, so such an image is dropped here
            // too.
            if (record.width == 0 || record.height == 0 || record.bits == 0 ||
                record.color_space == kColorSpaceUnknown) {
                return;
            }
            records.try_emplace({image.getObjectID(), image.getGeneration()}, Found{image, std::move(record)});
        });
    }
    for (auto& [key, found] : records) {
        // The chain is requested even without a converter, with a raster size of 0, so an image
        // with both problems gets both logged.
        std::unique_ptr<IColorConverter> converter = MakeConverter(found.record);
        const uint64_t raster =
            converter ? RasterBytes(converter->GetRowSize(found.record.width), found.record.height) : 0;
        std::unique_ptr<IDataProviderFactory> chain = CreateDataProviderChain(found.stream, found.record, raster);
        if (!chain) {
            vex_log_debug("pdf_image: Unsupported Filter: %hs", FilterListText(found.record.filters).c_str());
        }
        if (!converter) {
            LogUnsupportedColor(found.record);
        }
        if (chain && converter) {
            extractors_.push_back(std::make_unique<ImageExtractor>(std::move(chain), std::move(converter),
                                                                   found.record.width, found.record.height));
        }
    }
}

}  // namespace pdf
