// URLs come from mail: any bytes are parsed, normalised, turned into key candidates and checked
// against a small base, and must end in a verdict or "url parse error", never outside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "testing/urlmasks/ufdb.h"
#include "um/easy.h"
#include "um/error.h"
#include "um/url.h"

namespace {

class Names : public um::easy::HostNameSource {
public:
    // The host itself, a www name with a trailing dot, and an empty name, so Check also meets odd
    // answers from a source.
    std::vector<std::string> NamesFor(const std::string& host) override { return {host, "www.h.test.", ""}; }
};

um::easy::URLCheckerI& Checker() {
    static const auto factory = [] {
        auto f = um::easy::CreateCheckFactory(um::easy::DAP, um::easy::Legacy);
        const std::string base = vextest::urlmasks::WriteBase(R"({"categories": [[[1,2]]],
            "black_urls": ["*.aa.bb", "h.test/*/x", "a?c.d/??", "*"], "black_hashes": ["a.b", "1.2.3.4"],
            "white_urls": ["*.w.test"], "white_hashes": ["w.b"]})");
        if (f->Load(vextest::urlmasks::Stream(base)) != 0 || f->Build() != 0) __builtin_trap();
        return f;
    }();
    static const auto checker = factory->CreateUrlChecker();
    return *checker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    // Parsing and normalising run outside the try below: an exception from them ends the run as a
    // crash, while Check may answer with um::Error.
    const um::ParsedURL parsed = um::ParseUrl(url);
    for (bool stop : {false, true}) {
        um::NormalizedUrl n;
        um::BuildNormalizedUrl(parsed, stop, n);
        // The lengths must nest: wwwLength <= hostLength <= length <= text.size(). The candidate
        // check below relies on length staying inside the text.
        if (n.length > n.text.size() || n.hostLength > n.length || n.wwwLength > n.hostLength) __builtin_trap();
        um::ForEachKeyCandidate(n, [&n](std::string_view c) {
            // A candidate has to be a view into n.text, not a copy. Its end may equal text.data()
            // + length, one past the last character used.
            if (c.data() < n.text.data() || c.data() + c.size() > n.text.data() + n.length) __builtin_trap();
            return false;
        });
    }
    Names names;
    try {
        const int verdict = Checker().Check(url, &names).verdict;
        // NoMatch, White and Black are 0, 1 and 2.
        if (verdict < 0 || verdict > 2) __builtin_trap();
    } catch (const um::Error&) {
    }
    return 0;
}
