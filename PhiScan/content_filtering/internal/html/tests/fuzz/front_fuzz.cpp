// Bytes through the whole front end: UTF-8 decoder, detector in data-URL mode, HTML reader with the
// script-unstripping handler. Checks the run sizes and that the state arena never grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../front_pipeline.h"

namespace {

struct Consumer : ap::HtmlStripHandler::TextHandlerI, ap::JsUnstripHandler::JsTextHandlerI {
    void OnChar(wchar_t ch) override { sum += static_cast<uint32_t>(ch); }
    void End() override { ++breaks; }
    uint64_t sum = 0;
    uint64_t breaks = 0;
};

struct CheckingHandler : ap::JsUnstripHandler {
    using JsUnstripHandler::JsUnstripHandler;
    void OnText(const wchar_t* chars, uint32_t count) override {
        if (count < 1 || count > ap::kHtmlRun) std::abort();
        JsUnstripHandler::OnText(chars, count);
    }
};

struct CheckingEater : front_pipeline::ParserEater<CheckingHandler, Consumer> {
    ~CheckingEater() override {
        parser.Flush();
        Check();
    }
    void Eat(wchar_t ch) override {
        parser.Feed(ch);
        if ((++fed & 0xFF) == 0) Check();
    }
    void Check() const {
        if (parser.ArenaBlockCountForTest() != 1) std::abort();
    }
    uint64_t fed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    front_pipeline::Run<CheckingEater>(data, size, true);
    return 0;
}
