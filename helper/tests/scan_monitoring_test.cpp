// The heartbeat file and the monitoring socket of the scan service.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "scan_service_support.h"

namespace {

namespace fake = vextest::fakesdk;
using namespace scantest;

// A client of the monitoring socket: connects and, when told, sends a request.
class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most one byte less than the field is copied into a zeroed address, so the path stays
        // terminated; a longer one is cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool closedByService() const { return closedByService_; }
    // The service may have closed already; that is no signal to this test.
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Closes the sending side alone: the service sees the end of the request, and the answer can
    // still be read.
    void endRequest() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the service closes the connection.
    std::string answer() {
        std::string out;
        char buffer[1024];
        // Each wait lasts up to five seconds. If nothing comes in that time the loop ends with
        // closedByService_ still false, which tells a silent service from one that closed.
        pollfd wait{fd_, POLLIN, 0};
        while (::poll(&wait, 1, 5000) > 0) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                // Unread request bytes turn the service's close into a reset.
                closedByService_ = n == 0 || errno == ECONNRESET;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
    bool closedByService_ = false;
};

// Polls up to 500 times with 10 ms between, about five seconds. With no wanted text the file's
// existence is enough; otherwise it returns the whole content once that holds the text. An empty
// string means it gave up.
std::string WaitForFile(const std::filesystem::path& path, std::string_view wanted = {}) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(path)) {
            const std::string text = vextest::ReadFile(path);
            if (wanted.empty() || text.find(wanted) != std::string::npos) {
                return text;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// The socket listens once the monitoring start has run on the strand, some time after init.
bool WaitForListening(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
        // The temporary client disconnects again at the end of the condition, so each successful
        // probe looks to the service like a client that sends nothing.
        if (Client(path).connected()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Shortens the heartbeat period and the read deadline, so that both pass well within the five
// seconds the helpers wait.
VexServiceSeams FastMonitoring() {
    VexServiceSeams seams;
    seams.heartbeatPeriod = 100ms;
    seams.monitoringReadDeadline = 300ms;
    return seams;
}

// The timestamp is the harness's starting wall clock, and 6 idle threads are what its 12 hardware
// threads give when no count is configured.
const std::string kIdle = "{\"timestamp\":1700000000,\"status\":\"ready\",\"scan_threads\":{\"active\":0,\"idle\":6,\"threads\":[]}}";

TEST(Heartbeat, IsWrittenAtOnceAndEveryPeriod) {
    ServiceHarness h({{"monitoring.type", "both"}}, FastMonitoring());
    ASSERT_TRUE(h.init());
    EXPECT_EQ(WaitForFile(h.dir / "heartbeat.json"), kIdle);
    // Nothing but the periodic write can bring the new time into the file, so finding it proves
    // that the heartbeat repeats.
    h.wallSeconds = 1700000123;
    EXPECT_NE(WaitForFile(h.dir / "heartbeat.json", "1700000123"), "");
    // Only once stopped is no write between its temporary file and the rename.
    h.shutdown();
    EXPECT_FALSE(std::filesystem::exists(h.dir / "heartbeat.json.tmp"));
}

TEST(MonitoringSocket, AnswersOnlyTheStatusRequest) {
    // No client here meets the deadline: each connection ends by the one read.
    VexServiceSeams seams = FastMonitoring();
    seams.monitoringReadDeadline = 1h;
    ServiceHarness h({{"monitoring.type", "both"}}, std::move(seams));
    ASSERT_TRUE(h.init());
    ASSERT_TRUE(WaitForListening(h.dir / "monitor.sock"));
    // White space around the word is ignored, even 294 spaces that make a request of 300 bytes.
    // The word itself is case-sensitive and must stand alone; other requests, an empty one
    // included, get a plain close with no text.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"  Status\r\n", true}, {"Status" + std::string(294, ' '), true}, {"Status\n", true},
        {"status\n", false},    {"Status x\n", false},                    {"", false},
    };
    for (const auto& [request, answered] : rows) {
        Client client(h.dir / "monitor.sock");
        ASSERT_TRUE(client.connected());
        client.send(request);
        client.endRequest();
        // The socket sends the same document as the heartbeat file, with a line break added.
        EXPECT_EQ(client.answer(), answered ? kIdle + "\n" : "") << testing::PrintToString(request);
        EXPECT_TRUE(client.closedByService()) << testing::PrintToString(request);
    }
    // The rest of the word would come in a second read, which is never made.
    Client split(h.dir / "monitor.sock");
    split.send("Sta");
    EXPECT_EQ(split.answer(), "");
    EXPECT_TRUE(split.closedByService());
}

// One client connects and sends nothing. Meanwhile the heartbeat must go on and a second client
// must get its answer; the silent one is in the end closed without any text.
TEST(MonitoringSocket, SilentClientHoldsNeitherHeartbeatNorShutdown) {
    ServiceHarness h({{"monitoring.type", "both"}}, FastMonitoring());
    ASSERT_TRUE(h.init());
    ASSERT_TRUE(WaitForListening(h.dir / "monitor.sock"));
    Client silent(h.dir / "monitor.sock");
    ASSERT_TRUE(silent.connected());
    // Gives the service time to accept the silent client first, so that the later checks run while
    // it is being waited for.
    std::this_thread::sleep_for(50ms);
    h.wallSeconds = 1700000200;
    EXPECT_NE(WaitForFile(h.dir / "heartbeat.json", "1700000200"), "");
    Client next(h.dir / "monitor.sock");
    next.send("Status\n");
    EXPECT_NE(next.answer().find("\"timestamp\":1700000200"), std::string::npos);
    EXPECT_EQ(silent.answer(), "");

    // This client is still connected and has sent nothing when shutdown is called; shutdown has to
    // return all the same.
    Client last(h.dir / "monitor.sock");
    h.shutdown();
}

TEST(StatusDocument, ListsTheWorkingScans) {
    ServiceHarness h({{"as.threads_count", "4"}, {"monitoring.type", "heartbeat"}});
    ASSERT_TRUE(h.init());
    // Starting the monitoring empties the list, and it runs on the strand after init has returned.
    ASSERT_NE(WaitForFile(h.dir / "heartbeat.json"), "");
    fake::HoldScans(true);
    ResultBox box;
    h.service->scanFile(h.queueFile("a", "Subject: a\n"), box.callback());
    h.service->scanFile(h.queueFile("b", "Subject: b\n"), box.callback());
    ASSERT_TRUE(fake::WaitForHeldScans(2, 10s));
    // Advances the steady clock by 1.9 seconds. The working time is cut to whole seconds, not
    // rounded, so 1 is expected.
    h.steadyMs += 1900;
    const std::string json = h.service->buildStatusJson(7);
    const std::string one = "{\"id\":1,\"working_time_seconds\":1}";
    const std::string two = "{\"id\":2,\"working_time_seconds\":1}";
    const std::string head = "{\"timestamp\":7,\"status\":\"ready\",\"scan_threads\":{\"active\":2,\"idle\":2,\"threads\":[";
    // The two scans run on different threads, so either may be listed first.
    EXPECT_TRUE(json == head + one + "," + two + "]}}" || json == head + two + "," + one + "]}}") << json;

    // A running base update changes the status word even while scans are active.
    fake::HoldUpdates(true);
    h.service->updateDatabase([](bool) {});
    ASSERT_TRUE(fake::WaitForHeldUpdates(1, 10s));
    EXPECT_NE(h.service->buildStatusJson(7).find("\"status\":\"updating\""), std::string::npos);
    fake::ReleaseUpdates();
    fake::ReleaseScans();
    ASSERT_TRUE(box.waitFor(2));
}

TEST(MonitoringRestart, SocketOffRemovesItAndAnUnboundPathKeepsTheHeartbeat) {
    ServiceHarness h({{"monitoring.type", "socket"}}, FastMonitoring());
    ASSERT_TRUE(h.init());
    for (int i = 0; i < 500 && !std::filesystem::exists(h.dir / "monitor.sock"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(h.dir / "monitor.sock"));
    h.config.change({{"monitoring.type", "none"}});
    ASSERT_TRUE(h.log.waitFor("SDK settings updated (no reinitialization required)"));
    // The log line above may come before the socket is removed, so the removal is polled for as
    // well.
    for (int i = 0; i < 500 && std::filesystem::exists(h.dir / "monitor.sock"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir / "monitor.sock"));

    // Fills the path to exactly 108 characters, the size of sun_path on Linux, which leaves no
    // room for the final zero. With a folder path of 20 characters the name gets 108 - 20 - 1 =
    // 87, the 1 being the separator.
    const std::string tooLong = (h.dir / std::string(108 - h.dir.path().string().size() - 1, 's')).string();
    ASSERT_EQ(tooLong.size(), 108u);
    h.config.change({{"monitoring.type", "both"}, {"monitoring.socket_path", tooLong}});
    ASSERT_TRUE(h.log.waitFor("Failed to bind monitoring socket '" + tooLong + "': "));
    // The failed bind must cost just the socket: the heartbeat asked for in the same change still
    // has to write the new time.
    h.wallSeconds = 1700000300;
    EXPECT_NE(WaitForFile(h.dir / "heartbeat.json", "1700000300"), "");
}

TEST(ServiceLifetime, NothingRunsAfterShutdownOrReachesTheDestroyedService) {
    ServiceHarness h;
    ASSERT_TRUE(h.init());
    h.shutdown();
    h.config.change({{"monitoring.type", "heartbeat"}});
    // Waits for all the service left on the executor, a monitoring start included.
    h.service.reset();
    EXPECT_FALSE(std::filesystem::exists(h.dir / "heartbeat.json"));
    // The service is gone here, so a change that would otherwise call for a new engine must find
    // no listener. The single create call is the one made by init.
    h.config.change({{"as.use_cloud", "false"}});
    EXPECT_EQ(CallsOf({"VEX_CreateEngine"}).size(), 1u);
}

}  // namespace
