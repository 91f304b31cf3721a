// The collector over arbitrary bytes with every option set and frame and image-text handlers that
// answer at once, then every getter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_bases.h"

namespace {

// Frames get a small fixed page; image texts a few words.
class Instant : public ap::HtmlStatsCollector::frame_handler_t {
public:
    explicit Instant(std::string content) : content_(std::move(content)) {}
    void Load(const std::string&, const std::shared_ptr<ap::HtmlStatsCollector::FrameHandlerI>& receiver) override {
        receiver->OnBytes(content_.data(), content_.size());
        receiver->OnEnd();
    }

private:
    std::string content_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ap::HtmlStatsCollector collector;
    ap::HtmlStatsCollector::CreateHelper(collector, fuzzbases::Bases(), "http://page.qq/dir/index.html",
                                         {1, 1, 1, 1, 1, 1, 1});
    collector.SetFrameHandler(std::make_shared<Instant>("<form action=http://x.qq/><p>bank</p>"));
    collector.SetOcrHandler(std::make_shared<Instant>("secure bank "));
    collector.AppendBytes(data, size);
    collector.EndOfData();
    collector.GetStats();
    collector.GetTextStats();
    collector.GetTextUrlStats();
    collector.GetHtmlUrlStats();
    return 0;
}
