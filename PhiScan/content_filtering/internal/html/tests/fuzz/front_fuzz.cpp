// Bytes through the whole front end: UTF-8 decoder, detector in data-URL mode, HTML reader with the
// script-unstripping handler. Checks the run sizes and that the state arena never grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "html_detector.h"
#include "strip_handlers.h"
#include "utf8_accumulator.h"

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

struct ParserEater : lex::HtmlDetector::Eater {
    ParserEater() : handler(&consumer, &consumer), parser(&handler, true) {}
    ~ParserEater() override {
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
    Consumer consumer;
    CheckingHandler handler;
    ap::HtmlParser parser;
    uint64_t fed = 0;
};

struct Creator : lex::HtmlDetector::EaterCreator {
    lex::HtmlDetector::Eater* CreateHtmlEater() override { return new ParserEater; }
    lex::HtmlDetector::Eater* CreateTextEater() override { return new ParserEater; }
};

struct Feeder {
    void Add(uint32_t c) { detector->Eat(static_cast<wchar_t>(c)); }
    lex::HtmlDetector* detector;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    lex::HtmlDetector detector(std::make_shared<Creator>(), true);
    Feeder feeder{&detector};
    Utf8Accumulator decoder;
    decoder.SetConsumer<&Feeder::Add>(&feeder);
    decoder.PushRange(data, size);
    return 0;
}
