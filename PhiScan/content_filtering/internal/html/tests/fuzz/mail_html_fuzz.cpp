// The mail HTML analyser over arbitrary bytes with the real URL analyser and collector, then both
// getters and the features of the block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bases.h"
#include "internal/html/mail_html_analyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ap::MailHtmlAnalyzer analyzer(fuzzbases::Bases(), nullptr);
    analyzer.Analyze(std::make_shared<aptest::MemoryFile>(std::string(reinterpret_cast<const char*>(data), size)));
    std::vector<double> values;
    ap::MailHtmlAnalyzer::AppendFeatureValues(analyzer.GetUrlStatsBlock(), values);
    analyzer.GetHtmlStats().AppendFeatureValues(values);
    return 0;
}
