/*
 * Reruns the test binary in its own mount and network namespaces, marked by an environment
 * variable, so that an object built in that child can bind its own resolver files over the system
 * ones there alone.
 */
#include "testing/dns/private_network.h"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace vextest {

namespace {

constexpr char kInsideVariable[] = "VEX_PRIVATE_NETWORK_CHILD";

}  // namespace

bool PrivateNetwork::Inside() { return std::getenv(kInsideVariable) != nullptr; }

std::optional<int> PrivateNetwork::RunSelf(const std::string& gtest_filter) {
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    self[length] = '\0';
    // Probes first, so that nullopt means namespaces cannot be had here, while a number tells how
    // the rerun itself ended.
    if (std::system("unshare --mount --net true 2>/dev/null") != 0) return std::nullopt;
    const std::string command = std::string(kInsideVariable) + "=1 unshare --mount --net " + self +
                                " --gtest_filter='" + gtest_filter + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateNetwork::PrivateNetwork(const std::string& hosts) {
    if (!Inside()) return;
    const auto conf = dir_.Write("resolv.conf", "nameserver 127.0.0.1\n");
    const auto hosts_file = dir_.Write("hosts", hosts);
    ready_ = std::system("ip link set lo up") == 0 &&
             mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
             mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace vextest
