/*
 * Decodes a "data:" URL in two steps. Create feeds characters until the first content byte appears
 * and remembers where it stopped; GetData or Stream later feeds the rest through the same decoder.
 * The byte sink joins the two steps: it stores the early bytes and, once Stream sets a target,
 * passes later ones straight on.
 */
#include "lazy_data.h"

#include "data_url_machine.h"

namespace utils {

namespace {

// Collects bytes until a stream handler is set, then forwards them.
class Helper : public DataUrlMachine::Handler {
public:
    void OnByte(char b) override {
        if (target)
            target->OnByte(b);
        else
            collected.push_back(b);
    }

    std::string collected;
    LazyData::Handler* target = nullptr;
};

class LazyDataImpl : public LazyData {
public:
    LazyDataImpl() : decoder_(&byteSink_) {}

    // True when a content byte came out before the text ran out.
    bool Start(const wchar_t* begin, const wchar_t* end, std::string& mediaType) {
        for (const wchar_t* p = begin; p != end; ++p) {
            decoder_.Feed(static_cast<char>(*p & 0xFF));
            if (!byteSink_.collected.empty()) {
                position_ = p + 1;
                end_ = end;
                mediaType = decoder_.mediaType;
                return true;
            }
        }
        return false;
    }

    std::string GetData() override {
        FeedRest();
        return byteSink_.collected;
    }

    void Stream(Handler& handler) override {
        byteSink_.target = &handler;
        // The stored bytes go out first to keep the order. There can be several: "%zz" gives three
        // bytes at its last character.
        for (const char b : byteSink_.collected) handler.OnByte(b);
        FeedRest();
    }

private:
    void FeedRest() {
        for (; position_ != end_; ++position_) decoder_.Feed(static_cast<char>(*position_ & 0xFF));
    }

    // Declared before the decoder, which is given a pointer to it.
    Helper byteSink_;
    DataUrlMachine decoder_;
    const wchar_t* position_ = nullptr;
    const wchar_t* end_ = nullptr;
};

}  // namespace

std::shared_ptr<LazyData> LazyData::Create(const wchar_t* begin, const wchar_t* end, std::string& mediaType) {
    // A text without the prefix makes Feed throw, and one without content lets Start return false;
    // both end in the empty result.
    try {
        auto data = std::make_shared<LazyDataImpl>();
        if (data->Start(begin, end, mediaType)) return data;
    } catch (...) {
    }
    return {};
}

}  // namespace utils
