/*
 * Runs a real HTTP server as a child process, fetches a file from it over loopback, and checks
 * that the port is closed once the LocalServer is destroyed. A command that exits at once must
 * surface as an exception.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/local_server.h"
#include "testing/temp_dir.h"

namespace {

std::string HttpGet(uint16_t port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    // With HTTP/1.0 the server closes the connection after its reply, so read gives 0 and the loop
    // ends.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

TEST(LocalServer, StartsOnAFreeLoopbackPortAndStops) {
    vextest::TempDir dir;
    dir.Write("hello.txt", "hello from the fixture");
    // Declared outside the block because the port is tried again after the server's destructor has
    // run.
    uint16_t port = 0;
    {
        vextest::LocalServer server(
            {"python3", "-m", "http.server", "{port}", "--bind", "127.0.0.1", "--directory", dir.path()});
        port = server.port();
        EXPECT_NE(HttpGet(port, "/hello.txt").find("hello from the fixture"), std::string::npos);
    }
    // Stopped: nothing accepts on the port any more.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}

TEST(LocalServer, ReportsAProcessThatExitsEarly) {
    // "false" exits with status 1, not 127, so Start returns false and it is the constructor that
    // throws.
    EXPECT_THROW(vextest::LocalServer({"false"}), std::runtime_error);
}

}  // namespace
