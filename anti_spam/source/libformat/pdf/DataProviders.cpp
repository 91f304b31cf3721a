/*
 * Decodes the data of a PDF image stream through a chain of readers, each pulling bytes from the
 * one below it. CreateDataProviderChain wraps one factory around another in filter order, and
 * decoding waits until Create is called on the outermost, which first creates the providers
 * beneath it. Each provider keeps its own position, while the source buffer is shared, so one
 * chain can be opened more than once. Filters and parameters that are not supported give a null
 * factory when the chain is built; broken data throws while it is read.
 */
#include "DataProviders.h"

#include <zlib.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstring>
#include <stdexcept>
#include <string>

#include "DIdavo/vex_log.h"
#include "JpegDecoder.h"

namespace pdf {
namespace {

// Serves the raw bytes from memory. The shared pointer keeps the buffer alive for as long as a
// provider needs it.
class RootDataProvider : public IDataProvider {
public:
    explicit RootDataProvider(std::shared_ptr<Buffer> data) : data_(std::move(data)) {}
    int32_t Read(uint8_t* buffer, uint64_t n) override {
        if (buffer == nullptr) {
            return -1;
        }
        // position_ grows by at most what is left, so this subtraction can't wrap below zero.
        const uint64_t left = data_->getSize() - position_;
        if (left == 0) {
            return 0;
        }
        uint64_t count = n < left ? n : left;
        // The count is returned as an int32_t, so a larger request is cut and the caller has to
        // read again for the rest.
        if (count > INT32_MAX) {
            count = INT32_MAX;
        }
        std::memcpy(buffer, data_->getBuffer() + position_, static_cast<size_t>(count));
        position_ += count;
        return static_cast<int32_t>(count);
    }

private:
    std::shared_ptr<Buffer> data_;
    uint64_t position_ = 0;
};

class RootDataProviderFactory : public IDataProviderFactory {
public:
    explicit RootDataProviderFactory(std::shared_ptr<Buffer> data) : data_(std::move(data)) {}
    std::unique_ptr<IDataProvider> Create() override {
        // A missing buffer is noticed here, when the stream is opened, and not when the chain is
        // built.
        if (!data_) {
            throw std::runtime_error("Error opening PDF stream");
        }
        return std::make_unique<RootDataProvider>(data_);
    }

private:
    std::shared_ptr<Buffer> data_;
};

// Inflates zlib data in pieces of up to 1024 input bytes. Unused input stays in stream_ between
// calls, so a Read may stop at any output byte and the next one goes on from there.
class ZlibDataProvider : public IDataProvider {
public:
    explicit ZlibDataProvider(std::unique_ptr<IDataProvider> below) : below_(std::move(below)) {
        // inflateInit reads the allocator fields and the input pointer, and zeros select zlib's
        // own allocator and no input yet.
        std::memset(&stream_, 0, sizeof stream_);
        const int rc = inflateInit(&stream_);
        if (rc != Z_OK) {
            throw std::runtime_error(std::string("Error init zlib stream: ") + zError(rc));
        }
    }
    ~ZlibDataProvider() override { inflateEnd(&stream_); }

    int32_t Read(uint8_t* buffer, uint64_t n) override {
        if (n == 0 || finished_ || buffer == nullptr) {
            return 0;
        }
        if (n > INT32_MAX) {
            n = INT32_MAX;
        }
        stream_.next_out = buffer;
        stream_.avail_out = static_cast<uInt>(n);
        // Runs until the buffer is full or the stream ends, so a count below n means there is no
        // more to come.
        while (stream_.avail_out > 0) {
            if (finished_) {
                break;
            }
            // Refilling only when all input is used up keeps bytes that zlib has not taken yet
            // from being overwritten.
            if (stream_.avail_in == 0) {
                const int32_t got = below_->Read(input_, sizeof input_);
                // The end of a zlib stream is marked in its own data, so running out of input
                // before that mark is an error and not a normal end.
                if (got <= 0) {
                    throw std::runtime_error("Error reading zlib stream: premature end of input");
                }
                stream_.next_in = input_;
                stream_.avail_in = static_cast<uInt>(got);
            }
            // There is input and output room at this point, so an empty buffer can't be the cause
            // of a failure and every code but these two is an error.
            const int rc = inflate(&stream_, Z_SYNC_FLUSH);
            if (rc == Z_STREAM_END) {
                finished_ = true;
            } else if (rc != Z_OK) {
                throw std::runtime_error(std::string("Error reading zlib stream: ") +
                                         (stream_.msg != nullptr ? stream_.msg : zError(rc)));
            }
        }
        return static_cast<int32_t>(n - stream_.avail_out);
    }

private:
    std::unique_ptr<IDataProvider> below_;
    z_stream stream_;
    // stream_ points into this array, so the object has to stay where it is. The declared
    // destructor and the unique_ptr member rule out both moving and copying.
    uint8_t input_[1024];
    bool finished_ = false;
};

// Turns groups of five characters, digits in base 85 counted from '!', into four bytes. Decoded
// bytes wait in decoded_ until the caller has room, so a Read may end in the middle of a group.
class Ascii85DataProvider : public IDataProvider {
public:
    explicit Ascii85DataProvider(std::unique_ptr<IDataProvider> below) : below_(std::move(below)) { ResetGroup(); }

    int32_t Read(uint8_t* buffer, uint64_t n) override {
        if (buffer == nullptr) {
            return 0;
        }
        if (n > INT32_MAX) {
            n = INT32_MAX;
        }
        uint64_t delivered = 0;
        for (;;) {
            // Leftovers of the last group go out first. Input is read only once they are gone and
            // room remains, so a new group never overwrites undelivered bytes.
            while (decoded_position_ < decoded_count_ && delivered < n) {
                buffer[delivered++] = decoded_[decoded_position_++];
            }
            if (delivered == n || mode_ == Mode::kEnded) {
                return static_cast<int32_t>(delivered);
            }
            const int c = NextInput();
            if (c < 0) {
                // End may still decode up to three bytes, so the loop runs again to deliver them
                // before it returns.
                End();
                continue;
            }
            // White space is skipped in all places, even inside a group or between the two
            // characters of the end mark.
            if ((c >= 9 && c <= 13) || c == ' ') {
                continue;
            }
            if (mode_ == Mode::kAfterTilde) {
                if (c != '>') {
                    throw std::runtime_error("Error reading Ascii85 stream: broken end-of-data sequence");
                }
                End();
                continue;
            }
            // z stands for four zero bytes and may only come between groups, since inside one it
            // would leave the digits before it without a meaning.
            if (c == 'z') {
                if (group_count_ != 0) {
                    throw std::runtime_error("Error reading Ascii85 stream: unexpected 'z'");
                }
                std::memset(decoded_, 0, 4);
                decoded_position_ = 0;
                decoded_count_ = 4;
            } else if (c == '~') {
                // Digits of an unfinished group stay pending until the > or the end of input
                // reaches End.
                mode_ = Mode::kAfterTilde;
            } else if (c >= '!' && c <= 'u') {
                group_[group_count_++] = static_cast<uint8_t>(c);
                // Decoding at five digits resets the count, so the next character can't be written
                // past the array.
                if (group_count_ == 5) {
                    Decode(4);
                }
            } else {
                throw std::runtime_error("Error reading Ascii85 stream: character out of range");
            }
        }
    }

private:
    enum class Mode { kNormal, kAfterTilde, kEnded };

    // Gives the next byte, or -1 both at the end and on an error below; Read then finishes the
    // stream as if the end mark had been seen.
    int NextInput() {
        if (input_position_ == input_size_) {
            const int32_t got = below_->Read(input_, sizeof input_);
            if (got <= 0) {
                return -1;
            }
            input_position_ = 0;
            input_size_ = static_cast<size_t>(got);
        }
        return input_[input_position_++];
    }

    void ResetGroup() {
        // Missing digits count as u, the highest one, so the bytes kept from a short last group
        // come out right after the rest is cut off.
        std::memset(group_, 'u', sizeof group_);
        group_count_ = 0;
    }

    // Decodes the group into its first `bytes` bytes.
    void Decode(int bytes) {
        // "87cUR" has the digits 23, 22, 66, 52 and 49, which make 1214606444 or 0x48656C6C, the
        // bytes of "Hell".
        uint32_t value = 0;
        for (int k = 0; k < 5; ++k) {
            value = value * 85 + static_cast<uint32_t>(group_[k] - 33);
        }
        for (int i = 0; i < 4; ++i) {
            decoded_[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
        decoded_position_ = 0;
        // Four bytes were stored, but only the first few of a short group carry data, and this
        // count hides the others.
        decoded_count_ = bytes;
        ResetGroup();
    }

    void End() {
        // A last group of k digits holds k - 1 bytes. "5l" is padded to "5luuu", which gives
        // 1090685999 with the top byte 65, the letter A. A single digit can't hold a byte and is
        // dropped.
        if (group_count_ >= 2) {
            Decode(group_count_ - 1);
        } else {
            ResetGroup();
        }
        mode_ = Mode::kEnded;
    }

    std::unique_ptr<IDataProvider> below_;
    Mode mode_ = Mode::kNormal;
    uint8_t group_[5];
    int group_count_ = 0;
    uint8_t decoded_[4] = {};
    int decoded_position_ = 0;
    int decoded_count_ = 0;
    uint8_t input_[256];
    size_t input_position_ = 0;
    size_t input_size_ = 0;
};

// Presents rows of pixels as a plain byte stream. A Read stops at the end of the current row, so a
// short count here does not mean the end of the data, and callers have to loop until they get 0.
class ImageDataProviderAdapter : public IDataProvider {
public:
    explicit ImageDataProviderAdapter(std::unique_ptr<IImageDataProvider> lines)
        : lines_(std::move(lines)), line_size_(lines_->GetLineSize()) {}

    int32_t Read(uint8_t* buffer, uint64_t n) override {
        if (n > INT32_MAX) {
            n = INT32_MAX;
        }
        if (left_ == 0) {
            line_ = lines_->NextLine();
            // A null row is the end. A row size of zero is treated likewise, since such rows would
            // never deliver a byte.
            if (line_ == nullptr || line_size_ == 0) {
                return 0;
            }
            left_ = line_size_;
        }
        const uint64_t count = n < left_ ? n : left_;
        // With rows of 10 bytes and 4 left, copying starts at offset 6.
        std::memcpy(buffer, line_ + (line_size_ - left_), static_cast<size_t>(count));
        left_ -= count;
        return static_cast<int32_t>(count);
    }

private:
    // Has to be declared before line_size_, whose initial value is asked from it.
    std::unique_ptr<IImageDataProvider> lines_;
    // Points into memory of lines_ and is used only until the next NextLine call, which may
    // overwrite the row.
    const uint8_t* line_ = nullptr;
    uint64_t line_size_;
    uint64_t left_ = 0;
};

// Reads until the row is full; false at a clean end before the first byte.
bool ReadRow(IDataProvider& below, uint8_t* row, uint64_t size, bool end_allowed) {
    uint64_t filled = 0;
    while (filled < size) {
        const int32_t got = below.Read(row + filled, size - filled);
        // Callers that have already read part of a row pass false for end_allowed, so that an end
        // at this point counts as truncated data too.
        if (got == 0 && filled == 0 && end_allowed) {
            return false;
        }
        if (got <= 0) {
            throw std::runtime_error("Can't extract line of pixels");
        }
        filled += static_cast<uint64_t>(got);
    }
    return true;
}

// Undoes the PNG row filters. Each row is preceded by a byte naming its filter, so the type may
// change from row to row.
class PngPredictor : public IImageDataProvider {
public:
    PngPredictor(std::unique_ptr<IDataProvider> below, const PredictorParams& params)
        : below_(std::move(below)),
          bpp_(params.colors),
          current_(params.RowSize()),
          previous_(params.RowSize(), 0) {}

    uint64_t GetLineSize() override { return current_.size(); }

    const uint8_t* NextLine() override {
        // Swapping first makes the row returned last the one above, and its older partner the
        // storage for the new row. Both start as zeros, so the first row sees zeros above it.
        current_.swap(previous_);
        uint8_t type;
        const int32_t got = below_->Read(&type, 1);
        if (got < 0) {
            throw std::runtime_error("Can't extract predictor type");
        }
        // The data may end only here, between rows. After a type byte a whole row has to follow.
        if (got == 0) {
            return nullptr;
        }
        ReadRow(*below_, current_.data(), current_.size(), false);
        if (type > 4) {
            throw std::runtime_error("Unknown PNG predictor type");
        }
        uint8_t* row = current_.data();
        const uint8_t* up = previous_.data();
        const size_t n = current_.size();
        // Works in place from left to right, so a is already restored when it is used. Left of the
        // row both a and c count as 0.
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp_ ? row[i - bpp_] : 0;
            const int b = up[i];
            const int c = i >= bpp_ ? up[i - bpp_] : 0;
            int add = 0;
            switch (type) {
                case 1: add = a; break;
                case 2: add = b; break;
                case 3: add = (a + b) / 2; break;
                case 4: {
                    // Chooses the neighbour closest to a + b - c, with ties going to a, then b.
                    // For a = 10, b = 20 and c = 12 the estimate is 18 at distances 8, 2 and 6, so
                    // 20 is added.
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: break;
            }
            // The cast keeps the sum modulo 256, as the filter requires: 200 + 100 gives 44.
            row[i] = static_cast<uint8_t>(row[i] + add);
        }
        return row;
    }

private:
    std::unique_ptr<IDataProvider> below_;
    // The distance in bytes to the same component of the pixel on the left. It equals the number
    // of colours because ApplyPredictor admits several colours only at 8 bits each; smaller single
    // samples use a distance of 1.
    size_t bpp_;
    std::vector<uint8_t> current_;
    std::vector<uint8_t> previous_;
};

// Undoes horizontal differencing, where each sample is stored as the difference from the same
// colour of the pixel before. Rows do not depend on each other.
class TiffPredictor : public IImageDataProvider {
public:
    TiffPredictor(std::unique_ptr<IDataProvider> below, const PredictorParams& params)
        : below_(std::move(below)), params_(params), row_(params.RowSize()) {}

    uint64_t GetLineSize() override { return row_.size(); }

    const uint8_t* NextLine() override {
        if (!ReadRow(*below_, row_.data(), row_.size(), true)) {
            return nullptr;
        }
        // Sums start from zero in every row. Four places are enough because ApplyPredictor lets
        // through 1, 3 or 4 colours.
        uint16_t accumulators[4] = {};
        const uint32_t bits = params_.bits;
        const uint32_t mask = (1u << bits) - 1;
        // Widened before multiplying, so large values do not wrap at 32 bits.
        const uint64_t samples = static_cast<uint64_t>(params_.colors) * params_.columns;
        for (uint64_t j = 0; j < samples; ++j) {
            const uint64_t bit = j * bits;
            uint8_t& byte = row_[bit / 8];
            // Samples are packed from the high bits down, and the permitted sizes divide 8, so
            // none crosses a byte. At 4 bits the byte 0x12 holds 1 and 2, which become 1 and 1 + 2
            // = 3, stored back as 0x13.
            const uint32_t shift = 8 - bits - static_cast<uint32_t>(bit % 8);
            const uint32_t sample = (byte >> shift) & mask;
            uint16_t& acc = accumulators[j % params_.colors];
            const uint32_t value = (acc + sample) & mask;
            acc = static_cast<uint16_t>(value);
            // Clears only the bits of this sample, so its neighbours in the byte stay as they are.
            byte = static_cast<uint8_t>((byte & ~(mask << shift)) | (value << shift));
        }
        return row_.data();
    }

private:
    std::unique_ptr<IDataProvider> below_;
    PredictorParams params_;
    std::vector<uint8_t> row_;
};

// Create runs down the chain first and hands the finished lower provider to the new one, which
// then owns it.
template <class Provider>
class WrappingFactory : public IDataProviderFactory {
public:
    explicit WrappingFactory(std::unique_ptr<IDataProviderFactory> below) : below_(std::move(below)) {}
    std::unique_ptr<IDataProvider> Create() override { return std::make_unique<Provider>(below_->Create()); }

private:
    std::unique_ptr<IDataProviderFactory> below_;
};

template <class Predictor>
class PredictorFactory : public IDataProviderFactory {
public:
    PredictorFactory(std::unique_ptr<IDataProviderFactory> below, const PredictorParams& params, uint64_t max_row)
        : below_(std::move(below)), params_(params), max_row_(max_row) {}
    std::unique_ptr<IDataProvider> Create() override {
        // The row size comes from the stream's own parameters, so it is compared with the limit
        // before the predictor allocates buffers of that size.
        if (params_.RowSize() > max_row_) {
            throw std::runtime_error("Can't extract line of pixels");
        }
        return std::make_unique<ImageDataProviderAdapter>(std::make_unique<Predictor>(below_->Create(), params_));
    }

private:
    std::unique_ptr<IDataProviderFactory> below_;
    PredictorParams params_;
    uint64_t max_row_;
};

// The JPEG decoder delivers rows, so its output passes through the adapter to look like the other
// byte streams.
class JpegDataProviderFactory : public IDataProviderFactory {
public:
    JpegDataProviderFactory(std::unique_ptr<IDataProviderFactory> below, uint32_t width, uint32_t height,
                            ColorSpaceKind color_space)
        : below_(std::move(below)), width_(width), height_(height), color_space_(color_space) {}
    std::unique_ptr<IDataProvider> Create() override {
        return std::make_unique<ImageDataProviderAdapter>(
            std::make_unique<JpegDataProvider>(below_->Create(), width_, height_, color_space_));
    }

private:
    std::unique_ptr<IDataProviderFactory> below_;
    uint32_t width_;
    uint32_t height_;
    ColorSpaceKind color_space_;
};

// An unsigned 32-bit value: negative reads as 0, larger values are reduced modulo 2^32.
uint32_t UnsignedValue(QPDFObjectHandle value) {
    if (!value.isInteger()) {
        return 0;
    }
    const long long v = value.getIntValue();
    return v < 0 ? 0 : static_cast<uint32_t>(static_cast<unsigned long long>(v));
}

}  // namespace

std::unique_ptr<IDataProviderFactory> MakeRootFactory(std::shared_ptr<Buffer> data) {
    return std::make_unique<RootDataProviderFactory>(std::move(data));
}
std::unique_ptr<IDataProviderFactory> MakeZlibFactory(std::unique_ptr<IDataProviderFactory> below) {
    return std::make_unique<WrappingFactory<ZlibDataProvider>>(std::move(below));
}
std::unique_ptr<IDataProviderFactory> MakeAscii85Factory(std::unique_ptr<IDataProviderFactory> below) {
    return std::make_unique<WrappingFactory<Ascii85DataProvider>>(std::move(below));
}
std::unique_ptr<IDataProviderFactory> MakeJpegFactory(std::unique_ptr<IDataProviderFactory> below, uint32_t width,
                                                      uint32_t height, ColorSpaceKind color_space) {
    return std::make_unique<JpegDataProviderFactory>(std::move(below), width, height, color_space);
}

// /DecodeParms may be one dictionary, which is used whatever the filter index, or an array with an
// entry per filter. An array too short for the index gives the default parameters.
PredictorParams ReadPredictorParams(QPDFObjectHandle& stream, size_t filter_index) {
    PredictorParams params;
    QPDFObjectHandle dict = stream.getDict();
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (parms.isArray()) {
        parms = filter_index < static_cast<size_t>(parms.getArrayNItems())
                    ? parms.getArrayItem(static_cast<int>(filter_index))
                    : QPDFObjectHandle::newNull();
    }
    if (!parms.isDictionary() || !parms.hasKey("/Predictor")) {
        return params;
    }
    params.predictor = UnsignedValue(parms.getKey("/Predictor"));
    // Without prediction the other keys don't matter and are not read. A value that reads as 0 is
    // kept, and ApplyPredictor then refuses it.
    if (params.predictor < 2) {
        return params;
    }
    // The fallback applies only to a missing key. One that is present but no integer reads as 0,
    // which the checks in ApplyPredictor reject.
    auto read = [&parms](const char* key, uint32_t fallback) {
        return parms.hasKey(key) ? UnsignedValue(parms.getKey(key)) : fallback;
    };
    params.bits = read("/BitsPerComponent", 8);
    params.colors = read("/Colors", 1);
    params.columns = read("/Columns", 1);
    return params;
}

// Takes over the factory and returns it unchanged for predictor 1, wrapped for a supported one, or
// null after logging the reason. On null the chain built so far is destroyed.
std::unique_ptr<IDataProviderFactory> ApplyPredictor(std::unique_ptr<IDataProviderFactory> factory,
                                                     const PredictorParams& params, uint64_t max_row) {
    const uint32_t p = params.predictor;
    if (p == 1) {
        return factory;
    }
    if (p == 2 || (p >= 10 && p <= 15)) {
        if (params.columns == 0) {
            vex_log_debug("pdf_image: Unsupported /Columns (%u) in /DecodeParms", params.columns);
            return nullptr;
        }
        if (params.bits != 1 && params.bits != 2 && params.bits != 4 && params.bits != 8) {
            vex_log_debug("pdf_image: Unsupported /BitsPerComponent (%u) in /DecodeParms", params.bits);
            return nullptr;
        }
        if (params.colors != 1 && params.colors != 3 && params.colors != 4) {
            vex_log_debug("pdf_image: Unsupported /Colors (%u) in /DecodeParms", params.colors);
            return nullptr;
        }
        // With this rule a pixel is either a single sample or whole bytes, which both predictors
        // rely on.
        if (params.colors != 1 && params.bits != 8) {
            vex_log_debug(
                "pdf_image: Unsupported combination of /Colors (%u) and /BitsPerComponent (%u) in /DecodeParms",
                params.colors, params.bits);
            return nullptr;
        }
        if (p == 2) {
            return std::make_unique<PredictorFactory<TiffPredictor>>(std::move(factory), params, max_row);
        }
        // Values 10 to 15 share one class, because the byte in front of each row decides the
        // filter.
        return std::make_unique<PredictorFactory<PngPredictor>>(std::move(factory), params, max_row);
    }
    vex_log_debug("pdf_image: Unsupported /Predictor (%u) in /DecodeParms", p);
    return nullptr;
}

// Filters are wrapped in listed order, so the last one ends up outermost: with ASCII85 and then
// Flate, zlib reads from the Ascii85 provider, which reads the raw bytes. An empty list gives the
// raw data itself.
std::unique_ptr<IDataProviderFactory> CreateDataProviderChain(QPDFObjectHandle& stream, const ImageRecord& record,
                                                              uint64_t raster_bytes) {
    std::unique_ptr<IDataProviderFactory> factory = MakeRootFactory(stream.getRawStreamData());
    for (size_t i = 0; i < record.filters.size(); ++i) {
        switch (record.filters[i]) {
            case kFlateDecode:
                factory = MakeZlibFactory(std::move(factory));
                // A predictor is looked up only when Flate is the last filter, where its output is
                // the pixel rows. raster_bytes limits the row size, since a single row can't be
                // larger than the whole image.
                if (i + 1 == record.filters.size()) {
                    factory = ApplyPredictor(std::move(factory), ReadPredictorParams(stream, i), raster_bytes);
                    if (!factory) {
                        return nullptr;
                    }
                }
                break;
            case kDCTDecode:
                factory = MakeJpegFactory(std::move(factory), record.width, record.height, record.color_space);
                break;
            case kASCII85Decode:
                factory = MakeAscii85Factory(std::move(factory));
                break;
            default:
                return nullptr;
        }
    }
    return factory;
}

}  // namespace pdf
