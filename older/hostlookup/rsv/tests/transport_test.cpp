/*
 * Sends real queries over loopback UDP while one thread plays both client and name servers. The
 * fixture replaces the transport's clock and wait through rsv_set_seams: when the transport waits,
 * WaitReadable first lets the scripted servers answer what has arrived, then polls the client's
 * socket, and moves a fake clock if nothing came. Time-outs of several seconds therefore cost a
 * few short polls. The seams are plain functions that find the running fixture through current_,
 * so Start must come before a query and TearDown must detach them. The last test uses the system's
 * clock and a second thread instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "rsv/rsv.h"
#include "testing/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The query turned into its answer: QR set, the response code, and `answers` A records.
Bytes Reply(const Bytes& query, int rcode, int answers, bool truncated = false) {
    // Copying the whole query keeps its id and question, which the transport compares with what it
    // sent. The query must hold at least the 12-byte header, and answers must fit one byte, as
    // just the low byte of the count is written.
    Bytes reply = query;
    reply[2] = static_cast<unsigned char>(0x81 | (truncated ? 0x02 : 0));
    reply[3] = static_cast<unsigned char>(0x80 | rcode);
    reply[7] = static_cast<unsigned char>(answers);
    for (int i = 0; i < answers; ++i) {
        const Bytes record = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, static_cast<unsigned char>(i + 1)};
        reply.insert(reply.end(), record.begin(), record.end());
    }
    return reply;
}

int Bind() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one; PortOf reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Name servers on 127.0.0.1 answered from inside the transport's wait, under a clock that moves
// only when a wait finds nothing, by the full time the transport asked for.
class Transport : public ::testing::Test {
protected:
    // What a server does with one query: a reply, or nothing.
    using Script = std::function<std::optional<Bytes>(const Bytes& query)>;

    // One call of WaitReadable: the slot whose socket was waited on, or -1 if no slot has that
    // descriptor, the time asked for, and whether a datagram was there.
    struct Wait {
        int slot;
        int timeout_ms;
        bool ready;
    };

    // The file can name addresses but not ports, so the state is built from it first and the ports
    // are then pointed at the test's own sockets. Tests replace scripts after this call.
    void Start(int servers) {
        std::string conf;
        for (int i = 0; i < servers; ++i) conf += "nameserver 127.0.0.1\n";
        ASSERT_EQ(rsv_init(&state_, dir_.Write("resolv.conf", conf).c_str()), 0);
        for (int i = 0; i < servers; ++i) {
            fds_.push_back(Bind());
            // A server is silent until a test gives it another script.
            scripts_.push_back([](const Bytes&) { return std::nullopt; });
            received_.emplace_back();
            state_.servers[i].sin_port = htons(PortOf(fds_[i]));
        }
        current_ = this;
        // The table is static because its address is handed over and has to stay valid after Start
        // returns.
        static const rsv_seams seams = {Now, WaitReadable};
        rsv_set_seams(&seams);
    }

    void TearDown() override {
        // The seams go before current_ is cleared, since both of them dereference it.
        rsv_set_seams(nullptr);
        rsv_close(&state_);
        for (int fd : fds_) close(fd);
        current_ = nullptr;
    }

    // The entries hold the callers' name pointers, not copies, so the strings must outlive the
    // run.
    std::vector<rsv_query_entry> Queries(const std::vector<std::pair<const char*, int>>& asked) {
        std::vector<rsv_query_entry> queries(asked.size());
        for (size_t i = 0; i < asked.size(); ++i) {
            queries[i] = rsv_query_entry{};
            queries[i].name = asked[i].first;
            queries[i].type = asked[i].second;
        }
        return queries;
    }

    int Run(std::vector<rsv_query_entry>& queries, int timeout_ms, const rsv_handler* handler = nullptr) {
        // -100 stands for a refused time-out, so that a test sees it as a wrong result instead of
        // running with unintended settings.
        if (rsv_settimeout(&state_, timeout_ms) < 0) return -100;
        return rsv_query_list(&state_, 1, queries.data(), static_cast<int>(queries.size()), handler);
    }

    // Adds up the time asked for in waits that found nothing. Waits that ended with a datagram are
    // left out because they do not move the clock.
    int SlotWait(int slot) const {
        int total = 0;
        for (const Wait& wait : waits_) total += wait.slot == slot && !wait.ready ? wait.timeout_ms : 0;
        return total;
    }

    static void Now(timeval* out) {
        out->tv_sec = static_cast<time_t>(current_->micros_ / 1000000);
        out->tv_usec = static_cast<suseconds_t>(current_->micros_ % 1000000);
    }

    static int WaitReadable(int fd, int timeout_ms) {
        Transport& self = *current_;
        // The servers answer before the poll, so a reply to anything already sent is on its way to
        // the socket being polled.
        self.Respond();
        int slot = -1;
        for (int i = 0; i < RSV_MAX_SERVERS; ++i) slot = self.state_.slots[i].sd == fd ? i : slot;
        pollfd entry{fd, POLLIN, 0};
        // The real poll lasts 20 ms at most, whatever the transport asked for; that leaves time
        // for loopback delivery.
        const int ready = poll(&entry, 1, 20);
        self.waits_.push_back({slot, timeout_ms, ready > 0});
        // The clock jumps by the full time-out when nothing came. A 2000 ms wait thus takes about
        // 20 ms of real time, and an answered wait takes none on the fake clock.
        if (ready == 0) self.micros_ += int64_t{timeout_ms} * 1000;
        return ready;
    }

    // Drains each server socket, so several queries sent before one wait are all answered in it.
    // MSG_DONTWAIT makes the receive fail once the socket is empty, which ends the inner loop.
    void Respond() {
        for (size_t i = 0; i < fds_.size(); ++i) {
            for (;;) {
                unsigned char buffer[RSV_PACKET];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got =
                    recvfrom(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
                if (got <= 0) break;
                const Bytes query(buffer, buffer + got);
                received_[i].push_back(query);
                if (std::optional<Bytes> reply = scripts_[i](query)) {
                    // An entry in reply_from_ sends the answer from another socket, so it arrives
                    // with a source port the query was not sent to.
                    const int sender = reply_from_.count(i) != 0 ? reply_from_[i] : fds_[i];
                    sendto(sender, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        }
    }

    // Ids travel high byte first: bytes 0x12 0x34 give 0x1234.
    static uint16_t IdOf(const Bytes& message) { return static_cast<uint16_t>(message[0] << 8 | message[1]); }

    static inline Transport* current_ = nullptr;
    vextest::TempDir dir_;
    rsv_state state_{};
    std::vector<int> fds_;
    std::vector<Script> scripts_;
    std::vector<std::vector<Bytes>> received_;
    std::map<size_t, int> reply_from_;
    std::vector<Wait> waits_;
    // A fixed starting time keeps the runs independent of the machine's clock.
    int64_t micros_ = 1700000000LL * 1000000;
};

TEST_F(Transport, EachServerGetsItsShareOfOnePass) {
    Start(2);
    scripts_[1] = [](const Bytes& query) { return Reply(query, 0, 1); };
    auto queries = Queries({{"a.example", 1}});
    // One pass of 1500 ms over two servers gives each 750 ms. Server 0 uses up its share in
    // silence, then server 1 is asked and answers.
    EXPECT_EQ(Run(queries, 1500), 0);
    EXPECT_EQ(queries[0].status, 0);
    EXPECT_EQ(queries[0].server, 1);
    EXPECT_EQ(queries[0].pass, 0);
    EXPECT_EQ(SlotWait(0), 750);
    for (const Wait& wait : waits_) EXPECT_LE(wait.timeout_ms, 750);
    ASSERT_EQ(received_[1].size(), 1u);
    // An entry has one id per server, so the query that reached server 1 carries ids[1] and not
    // the id used for server 0.
    EXPECT_EQ(IdOf(received_[1][0]), queries[0].ids[1]);
    EXPECT_NE(queries[0].ids[1], queries[0].ids[0]);
    EXPECT_EQ(queries[0].answer_length, static_cast<int>(Reply(received_[1][0], 0, 1).size()));
}

TEST_F(Transport, SilentServerTakesBothPasses) {
    Start(1);
    auto queries = Queries({{"a.example", 1}, {"b.example", 16}});
    // With one server, 6000 ms makes two passes, and the second waits twice as long as the first:
    // 2000 + 4000. The call itself succeeds; the missing answers show in the entries, which stay
    // RSV_PENDING.
    EXPECT_EQ(Run(queries, 6000), 0);
    EXPECT_EQ(queries[0].status, RSV_PENDING);
    EXPECT_EQ(queries[1].status, RSV_PENDING);
    // Both queries go out before the transport waits, so a pass has one wait, not one per query.
    ASSERT_EQ(waits_.size(), 2u);
    EXPECT_EQ(waits_[0].timeout_ms, 2000);
    EXPECT_EQ(waits_[1].timeout_ms, 4000);
    // The second pass asks again with the first pass's ids.
    ASSERT_EQ(received_[0].size(), 4u);
    EXPECT_EQ(IdOf(received_[0][0]), IdOf(received_[0][2]));
}

TEST_F(Transport, RefusedQueryGoesToTheNextServerWithANewId) {
    Start(2);
    scripts_[0] = [](const Bytes& query) -> std::optional<Bytes> {
        // Byte 12 is the length of the first label and byte 13 its first letter, so 'r' picks out
        // refused.example and leaves slow.example unanswered.
        if (query[13] == 'r') return Reply(query, 5, 0);
        return std::nullopt;
    };
    scripts_[1] = [](const Bytes& query) { return Reply(query, 0, 1); };
    auto queries = Queries({{"refused.example", 1}, {"slow.example", 1}});
    EXPECT_EQ(Run(queries, 1000), 0);
    EXPECT_EQ(queries[0].status, 0);
    EXPECT_EQ(queries[0].server, 1);
    // Both queries end up at server 1, but the refused one moves on without waiting for server 0's
    // time to run out. It is therefore the first that server 1 receives.
    ASSERT_EQ(received_[1].size(), 2u);
    EXPECT_EQ(IdOf(received_[1][0]), queries[0].ids[1]);
    EXPECT_NE(queries[0].ids[1], queries[0].ids[0]);
}

TEST_F(Transport, ResponseCodesBecomeStatuses) {
    struct Case {
        int rcode;
        int answers;
        bool truncated;
        uint32_t extra_options;
        int status;
    };
    // An answer without records counts as host not found even when it is truncated. Truncation
    // with records is an error unless RSV_OPT_ACCEPT_TRUNCATED is set. A code outside the named
    // ones, such as 9, also ends as host not found.
    const Case cases[] = {
        {0, 1, false, 0, 0},
        {0, 0, false, 0, RSV_HOST_NOT_FOUND},
        {0, 2, true, 0, RSV_TRUNCATED},
        {0, 0, true, 0, RSV_HOST_NOT_FOUND},
        {0, 1, true, RSV_OPT_ACCEPT_TRUNCATED, 0},
        {1, 0, false, 0, RSV_FORMAT_ERROR},
        {2, 0, false, 0, RSV_SERVER_FAILURE},
        {3, 0, false, 0, RSV_HOST_NOT_FOUND},
        {4, 0, false, 0, RSV_NOT_IMPLEMENTED},
        {5, 0, false, 0, RSV_REFUSED},
        {9, 0, false, 0, RSV_HOST_NOT_FOUND},
    };
    Start(1);
    for (const Case& c : cases) {
        scripts_[0] = [c](const Bytes& query) { return Reply(query, c.rcode, c.answers, c.truncated); };
        // The options are assigned afresh for each row, so an extra option does not carry over to
        // the next. Assignment also wipes what rsv_init set, which is why RSV_OPT_CONFIGURED is
        // given again.
        state_.options = RSV_OPT_DEFAULT | RSV_OPT_CONFIGURED | c.extra_options;
        auto queries = Queries({{"a.example", 1}});
        // An error code from the server is not an error of the run: the call returns 0 and the
        // entry's status tells the outcome.
        EXPECT_EQ(Run(queries, 1000), 0);
        EXPECT_EQ(queries[0].status, c.status) << c.rcode << " " << c.answers << " " << c.truncated;
    }
}

TEST_F(Transport, AnswersThatDoNotMatchAreDropped) {
    Start(1);
    // A second loopback socket has the same address as the server but another port, which is
    // enough to make it a different source.
    const int other = Bind();
    struct Case {
        const char* what;
        Script script;
    };
    const Case cases[] = {
        {"another id",
         [](const Bytes& query) {
             Bytes reply = Reply(query, 0, 1);
             // Flipping the lowest bit gives an id that is certain to differ from the one sent.
             reply[1] ^= 1;
             return reply;
         }},
        {"another question",
         [](const Bytes& query) {
             Bytes reply = Reply(query, 0, 1);
             // The echoed question becomes z.example instead of a.example, while the id still
             // matches.
             reply[13] = 'z';
             return reply;
         }},
        {"short datagram", [](const Bytes& query) { return Bytes(query.begin(), query.begin() + 11); }},
        {"another source", [](const Bytes& query) { return Reply(query, 0, 1); }},
    };
    for (const Case& c : cases) {
        scripts_[0] = c.script;
        // The entry stays in reply_from_ for the rest of the test, so this row has to come last.
        if (std::string(c.what) == "another source") reply_from_[0] = other;
        auto queries = Queries({{"a.example", 1}});
        EXPECT_EQ(Run(queries, 1000), 0);
        // A dropped answer leaves the query as if the server had been silent: it waits out its
        // time and stays pending.
        EXPECT_EQ(queries[0].status, RSV_PENDING) << c.what;
    }
    close(other);
}

TEST_F(Transport, HandlerSeesFailedBuildsAndMayCancel) {
    Start(1);
    scripts_[0] = [](const Bytes& query) { return Reply(query, 0, 1); };
    std::vector<int> seen;
    struct Context {
        std::vector<int>* seen;
        int cancel_at;
    };
    // Without captures the lambda converts to the plain function pointer that rsv_handler takes;
    // its data comes through user. A negative return asks for cancellation.
    auto function = [](int32_t index, void* user) -> int32_t {
        auto* context = static_cast<Context*>(user);
        context->seen->push_back(index);
        return index == context->cancel_at ? -1 : 0;
    };
    // No index is -1, so this context records the calls and never cancels.
    Context keep{&seen, -1};
    rsv_handler handler{function, &keep};
    // An empty label and a space both keep the query from being built. The handler is still told
    // of each, and nothing reaches the server.
    auto bad = Queries({{"a..b", 1}, {"c d", 1}});
    EXPECT_EQ(Run(bad, 1000, &handler), 0);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(bad[0].status, RSV_BAD_NAME);
    EXPECT_TRUE(received_[0].empty());

    seen.clear();
    Context cancel{&seen, 0};
    handler.user = &cancel;
    auto queries = Queries({{"a.example", 1}, {"b.example", 1}});
    // Cancelling at index 0 ends the batch at once: the handler is not called for the second
    // query, which stays pending although the server would have answered it.
    EXPECT_EQ(Run(queries, 1000, &handler), RSV_CANCELLED);
    EXPECT_EQ(seen, (std::vector<int>{0}));
    EXPECT_EQ(queries[1].status, RSV_PENDING);
}

TEST_F(Transport, WornSocketIsReopenedOnANewPort) {
    Start(1);
    scripts_[0] = [](const Bytes& query) { return Reply(query, 0, 1); };
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i) names.push_back("h" + std::to_string(i) + ".example");
    std::vector<std::pair<const char*, int>> asked;
    // The pointers are taken once names is complete. Taken earlier, they could dangle when the
    // vector grows, as short strings keep their characters inside the string object.
    for (const std::string& name : names) asked.push_back({name.c_str(), 1});
    auto queries = Queries(asked);
    EXPECT_EQ(Run(queries, 1000), 0);
    for (const rsv_query_entry& query : queries) EXPECT_EQ(query.status, 0);
    // The socket is not replaced in the middle of a batch: all 25 queries went through it, and it
    // is still open after the run.
    EXPECT_EQ(state_.slots[0].num_sent, 25);
    const uint16_t port = PortOf(state_.slots[0].sd);

    auto again = Queries({{"again.example", 1}});
    EXPECT_EQ(Run(again, 1000), 0);
    EXPECT_EQ(again[0].status, 0);
    // The next batch finds the socket worn and opens another, so the count starts again and this
    // one query makes it 1.
    EXPECT_EQ(state_.slots[0].num_sent, 1);
    EXPECT_NE(PortOf(state_.slots[0].sd), port);
}

TEST_F(Transport, StateChecksAndSockets) {
    Start(1);
    auto queries = Queries({{"a.example", 1}});
    // Servers are numbered from zero, so with one server index 1 is already out of range.
    EXPECT_EQ(rsv_open_udp(&state_, 1), RSV_BAD_SERVER);
    EXPECT_EQ(rsv_close_udp(&state_, 0), RSV_SOCKET_CLOSED);
    EXPECT_EQ(rsv_open_udp(&state_, 0), 0);
    // Opening an open slot and closing a closed one are reported as errors, so the calls must come
    // in pairs.
    EXPECT_EQ(rsv_open_udp(&state_, 0), RSV_SOCKET_OPEN);
    EXPECT_EQ(rsv_close_udp(&state_, 0), 0);
    state_.ns_num = 0;
    EXPECT_EQ(rsv_query_list(&state_, 1, queries.data(), 1, nullptr), RSV_NO_SERVERS);
    state_.ns_num = 1;
    // TearDown closes the state again, so rsv_close has to bear a second call.
    rsv_close(&state_);
    EXPECT_EQ(rsv_query_list(&state_, 1, queries.data(), 1, nullptr), RSV_NOT_CONFIGURED);
}

// The system's clock and poll, with short time-outs: a dead server of two still lets the other answer.
TEST(TransportReal, WholePathOverLoopback) {
    vextest::TempDir dir;
    rsv_state state;
    ASSERT_EQ(rsv_init(&state, dir.Write("resolv.conf", "nameserver 127.0.0.1\nnameserver 127.0.0.1\n").c_str()), 0);
    const int dead = Bind();
    const int live = Bind();
    state.servers[0].sin_port = htons(PortOf(dead));
    // Both sockets are bound before this one is closed, so live cannot be given the same port.
    // Sends to the closed port then find no listener.
    close(dead);
    state.servers[1].sin_port = htons(PortOf(live));
    // One pass of 200 ms over two servers leaves 100 ms for the dead one before the live one is
    // asked.
    ASSERT_EQ(rsv_settimeout(&state, 200), 1);
    rsv_query_entry query{};
    query.name = "a.example";
    query.type = 1;
    int result = 1;
    std::thread answer([&] {
        unsigned char buffer[RSV_PACKET];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        pollfd entry{live, POLLIN, 0};
        // The wait is bounded so that join returns even if no query arrives.
        if (poll(&entry, 1, 2000) <= 0) return;
        const ssize_t got = recvfrom(live, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        const Bytes reply = Reply(Bytes(buffer, buffer + got), 0, 1);
        sendto(live, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    });
    result = rsv_query_list(&state, 1, &query, 1, nullptr);
    // The thread uses live and this function's locals, so it has to end before the socket is
    // closed.
    answer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(query.status, 0);
    EXPECT_EQ(query.server, 1);

    // Alone, the dead server's ICMP errors reach the sends of later queries and the waits: none
    // of them may end the batch.
    state.ns_num = 1;
    rsv_query_entry two[2] = {};
    two[0].name = "a.example";
    two[0].type = 1;
    two[1].name = "b.example";
    two[1].type = 1;
    ASSERT_EQ(rsv_settimeout(&state, 100), 1);
    EXPECT_EQ(rsv_query_list(&state, 1, two, 2, nullptr), 0);
    EXPECT_EQ(two[0].status, RSV_PENDING);
    EXPECT_EQ(two[1].status, RSV_PENDING);
    rsv_close(&state);
    close(live);
}

}  // namespace
