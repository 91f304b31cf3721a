// The syslog channel, heard on a datagram socket of the test's own at /dev/log, inside a private
// mount namespace so that the machine's log never sees it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "services_fixture.h"

namespace qv_service_test {
namespace {

constexpr int kRefused = 77;

bool WriteFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A private mount namespace with an empty /dev of its own; false where namespaces are refused.
bool EnterPrivateDev() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        WriteFile("/proc/self/setgroups", "deny");
        if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return false;
        }
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0;
}

// Runs in the child: what the socket heard goes to `report`.
int HearOneLine(int report) {
    if (!EnterPrivateDev()) return kRefused;
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    TraceOneLine(vexsdk::Syslog, "to the system log");
    timeval timeout{2, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string heard;
    char datagram[2048];
    // The manager's own announcement comes first; the line under test after it.
    for (ssize_t n; heard.find("to the system log") == std::string::npos &&
                    (n = ::recv(sock, datagram, sizeof datagram, 0)) > 0;) {
        heard.append(datagram, static_cast<size_t>(n)).push_back('\n');
    }
    (void)::write(report, heard.data(), heard.size());
    return 0;
}

TEST(SyslogChannelTest, OneLineWithIdentAndUserFacility) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::_exit(HearOneLine(report[1]));
    }
    ::close(report[1]);
    std::string heard;
    char chunk[4096];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) > 0;) heard.append(chunk, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kRefused) GTEST_SKIP() << "mount namespaces are refused on this machine";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // <14>: facility user (8) with priority info (6).
    const size_t line = heard.find("to the system log");
    ASSERT_NE(line, std::string::npos) << heard;
    const size_t start = heard.rfind('\n', line) == std::string::npos ? 0 : heard.rfind('\n', line) + 1;
    const std::string datagram = heard.substr(start, heard.find('\n', line) - start);
    EXPECT_EQ(datagram.rfind("<14>", 0), 0u) << datagram;
    EXPECT_NE(datagram.find(" VEXSDK: "), std::string::npos) << datagram;
}

}  // namespace
}  // namespace qv_service_test
