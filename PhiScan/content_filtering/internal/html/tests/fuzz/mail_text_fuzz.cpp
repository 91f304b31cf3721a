// The lexicon-only analyser over arbitrary bytes: the word count never exceeds the words ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ap/cfg_file_system.h"
#include "fuzz_bases.h"
#include "internal/html/mail_text_analyzer.h"

namespace {

const ap::MailTextAnalyzer& Analyzer() {
    // A static, so the entries and the analyser are built on the first input and shared by the
    // later ones.
    static const ap::MailTextAnalyzer analyzer = [] {
        auto entries = std::make_shared<aptest::MemoryEntries>();
        entries->Put("cfg.txt", "");
        entries->Put("lex_db_w", fuzzbases::Utf32(fuzzbases::kLexicon));
        return ap::MailTextAnalyzer(ap::CreateCfgFileSystem(entries));
    }();
    return analyzer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ap::UrlStats result;
    Analyzer().Analyze(std::make_shared<aptest::MemoryFile>(std::string(reinterpret_cast<const char*>(data), size)),
                       result);
    const uint64_t words = result.word_count[0] + result.word_count[1] + result.word_count[2];
    // The total goes through uint32_t so that it widens without its sign: -1 becomes 4294967295,
    // where a direct cast would give 2^64 - 1 and let any count pass.
    if (words > static_cast<uint64_t>(static_cast<uint32_t>(result.total))) std::abort();
    return 0;
}
