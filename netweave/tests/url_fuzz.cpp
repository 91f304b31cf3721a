// Arbitrary UTF-16 text through the URL parser and the proxy adapter's key making: only the
// parser's rule failures and the invalid-argument failure may come out, and every range lies in
// the text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http_client/http_proxy_adapter.h"
#include "http_client/url_parser.h"
#include "oxa/rtl/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char16_t> text(size / 2);
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
    const char16_t* first = text.data();
    const char16_t* last = first + text.size();
    netweave::UrlComponents c;
    try {
        netweave::UrlParser::Parse(first, last, c);
        for (const auto* r : {&c.scheme, &c.userName, &c.password, &c.host, &c.port, &c.path, &c.query,
                              &c.fragment}) {
            if (!r->empty() && (r->first < first || r->last > last || r->first > r->last)) std::abort();
        }
    } catch (const oxa::network::UrlSyntaxError&) {
    }
    try {
        (void)netweave::MakeProxyRequestKey(oxa::u16string_t(first, text.size()));
    } catch (const oxa::network::UrlSyntaxError&) {
    } catch (const oxa::InvalidArgumentException&) {
    }
    return 0;
}
