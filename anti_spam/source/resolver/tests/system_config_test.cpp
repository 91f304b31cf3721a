// Without the test seam the resolver asks the servers of the system configuration. The test runs
// itself again inside private mount and network namespaces, with a resolv.conf naming 127.0.0.1
// bound over the real one and dnsmasq on port 53, so nothing can leave the machine.

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "resolver_fixture.h"
#include "testing/temp_dir.h"

namespace resolver_test {
namespace {

constexpr char kInsideVariable[] = "VEX_RESOLVER_NAMESPACE_CHILD";

int RunInside() {
    vextest::TempDir dir;
    const auto conf = dir.Write("resolv.conf", "nameserver 127.0.0.1\n");
    if (std::system("ip link set lo up") != 0) return 10;
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 11;
    const auto pid_file = dir / "dnsmasq.pid";
    // Without --keep-in-foreground dnsmasq returns once its port is bound.
    const std::string command = "dnsmasq --no-resolv --no-hosts --conf-file=/dev/null --bind-interfaces "
                                "--listen-address=127.0.0.1 --port=53 --user=root --local=/example.test/ "
                                "--host-record=host.example.test,192.0.2.1 --pid-file=" + pid_file.string();
    if (std::system(command.c_str()) != 0) return 12;
    DnsResolver::DNSResolver resolver;
    RecordingHandler handler;
    int result = 13;
    if (resolver.AddRequest("host.example.test", "A") == DnsResolver::Good &&
        resolver.Resolve(2000, &handler) == DnsResolver::Good && handler.seen().size() == 1 &&
        handler.seen()[0].records == std::vector<std::string>{"192.0.2.1"}) {
        result = 0;
    }
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    if (pid > 0) kill(pid, SIGTERM);
    return result;
}

TEST(ResolverSystemConfiguration, NameServersComeFromResolvConf) {
    if (std::getenv(kInsideVariable) != nullptr) {
        std::exit(RunInside());
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    if (std::system("unshare --mount --net true 2>/dev/null") != 0) GTEST_SKIP() << "no private namespaces here";
    const std::string command = std::string(kInsideVariable) + "=1 unshare --mount --net " + self +
                                " --gtest_filter=ResolverSystemConfiguration.NameServersComeFromResolvConf";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace resolver_test
