// Every input either parses into ranges inside the text or raises the syntax error, read as
// 8-bit text and, pairwise, as UTF-16.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oxa/network/url_parser.h"

namespace {

template <typename C>
void Check(const C* first, const C* last) {
    oxa::network::UrlComponents<C> c;
    try {
        oxa::network::UrlParser<C>::Parse(first, last, c);
    } catch (const oxa::network::UrlSyntaxError&) {
        return;
    }
    for (const auto* r : {&c.scheme, &c.userName, &c.password, &c.host, &c.port, &c.path, &c.query, &c.fragment}) {
        if (r->first == nullptr && r->last == nullptr)
            continue;
        if (r->first < first || r->last > last || r->first > r->last)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> narrow(data, data + size);
    Check(narrow.data(), narrow.data() + narrow.size());
    std::vector<char16_t> wide(size / 2);
    if (!wide.empty())
        memcpy(wide.data(), data, wide.size() * 2);
    Check(wide.data(), wide.data() + wide.size());
    return 0;
}
