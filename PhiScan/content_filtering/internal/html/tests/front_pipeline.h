#pragma once

// The front end wired as a mail part goes through it: bytes, the UTF-8 decoder, the detector, and
// an HTML reader with the script-unstripping handler behind either eater. Shared by the fuzz target
// and the benchmark.

#include <cstdint>
#include <memory>

#include "html_detector.h"
#include "strip_handlers.h"
#include "utf8_accumulator.h"

namespace front_pipeline {

template <typename Handler, typename Consumer>
struct ParserEater : lex::HtmlDetector::Eater {
    ParserEater() : handler(&consumer, &consumer), parser(&handler, true) {}
    ~ParserEater() override { parser.Flush(); }
    void Eat(wchar_t ch) override { parser.Feed(ch); }
    Consumer consumer;
    Handler handler;
    ap::HtmlParser parser;
};

template <typename Eater>
struct Creator : lex::HtmlDetector::EaterCreator {
    lex::HtmlDetector::Eater* CreateHtmlEater() override { return new Eater; }
    lex::HtmlDetector::Eater* CreateTextEater() override { return new Eater; }
};

template <typename Eater>
void Run(const void* bytes, size_t size, bool dataMode) {
    struct Feeder {
        void Add(uint32_t c) { detector->Eat(static_cast<wchar_t>(c)); }
        lex::HtmlDetector* detector;
    };
    lex::HtmlDetector detector(std::make_shared<Creator<Eater>>(), dataMode);
    Feeder feeder{&detector};
    Utf8Accumulator decoder;
    decoder.template SetConsumer<&Feeder::Add>(&feeder);
    decoder.PushRange(bytes, size);
}

}  // namespace front_pipeline
