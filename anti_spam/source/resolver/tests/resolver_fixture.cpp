/*
 * Builds the DNS records from which the tests' local server answers; tests compare names and
 * values with these literally.
 */
#include "resolver_fixture.h"

namespace resolver_test {

vextest::DnsZoneData ExampleZone() {
    vextest::DnsZoneData data;
    data.zones = {"example.test", "in-addr.arpa", "ip6.arpa"};
    data.hosts = {{"host.example.test", "192.0.2.1"}, {"two.example.test", "192.0.2.2"}};
    // The preferences are out of order, so sorted and unsorted results differ.
    data.mxs = {{"mail.example.test", "mx1.example.test", 30},
                {"mail.example.test", "mx2.example.test", 10},
                {"mail.example.test", "mx3.example.test", 20}};
    // The last text joins to 600 bytes, more than a request record holds.
    data.txts = {{"text.example.test", {"v=spf1 ", "-all"}},
                 {"multi.example.test", {"ab", "cd"}},
                 {"multi.example.test", {"ef"}},
                 {"long.example.test", {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')}}};
    // Reverse lookup name of 192.0.2.10.
    data.ptrs = {{"10.2.0.192.in-addr.arpa", "client.example.test"}};
    return data;
}

}  // namespace resolver_test
