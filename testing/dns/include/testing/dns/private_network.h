#pragma once

// Tests of the system resolver run in private mount and network namespaces, so no query can leave
// the machine: the test program runs itself again under `unshare --mount --net`, and inside it
// brings loopback up and binds a resolv.conf naming 127.0.0.1 and a hosts file of the test's own
// over the system's. A DnsServer on port 53 then answers the system resolver.

#include <optional>
#include <string>

#include "testing/temp_dir.h"

namespace vextest {

class PrivateNetwork {
public:
    // Whether this process is the run inside the namespaces.
    static bool Inside();

    // From the outer test: runs this program again inside the namespaces with the gtest filter and
    // gives its exit status; none when this machine refuses namespaces.
    static std::optional<int> RunSelf(const std::string& gtest_filter);

    // Inside: prepares loopback and the two files; ready() tells whether all of it worked.
    explicit PrivateNetwork(const std::string& hosts = "127.0.0.1 localhost\n");
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool ready() const { return ready_; }

private:
    TempDir dir_;
    bool ready_ = false;
};

}  // namespace vextest
