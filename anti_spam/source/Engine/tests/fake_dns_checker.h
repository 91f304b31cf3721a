#pragma once

// A recording DNS checker for the tests of the rule session: it keeps every list it is given.

#include <string>
#include <vector>

struct dns_checker {
    struct List {
        int type;
        std::vector<std::pair<std::string, unsigned>> zones;
    };
    unsigned switches = 0;
    std::vector<List> lists;
    int refuse_type = 0;  // a list of this type is refused with -1
};

namespace fakedns {
// The checker the last DNSPreprocessContext created; creation fails while fail_create is set.
extern dns_checker* last_created;
extern bool fail_create;
}  // namespace fakedns
