// The raw connection context over the fake transport provider, which reaches a loopback echo
// server whatever address it is asked for.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ConnectionContext.h"
#include "OxaBridges.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/fake_transport.h"
#include "testing/oxa/recording_tracer.h"

namespace {

using vex_engine::ConnectionCallerRecord;
using vex_engine::ConnectionContext;
using vextest::oxa::FakeTransportProvider;

const uint8_t kAddress[4] = {10, 0, 0, 1};

// Every test runs against fresh counters, and TearDown turns a context that was never closed into
// a failure. A test that gets a context from Connect therefore has to close it itself.
class Connection : public testing::Test {
protected:
    void SetUp() override { SetOxaTraceSink(&tracer_); }
    void TearDown() override {
        // The sink is set outside the fixture and holds the address of tracer_, so it has to be
        // taken away before the fixture's members are destroyed.
        SetOxaTraceSink(nullptr);
        // The context takes its memory from this allocator, so a block still live here means a
        // missing Close or a leak on some failure path.
        EXPECT_EQ(allocator_.live_blocks(), 0u);
        EXPECT_EQ(allocator_.references(), 0);
        EXPECT_EQ(provider_.references(), 0);
        EXPECT_EQ(provider_.outstanding(), 0);
    }

    // Connects with the fixture's record and stores the outcome in context_, which the test then
    // passes to Read, Write and Close.
    int Connect(uint32_t timeout = 2500) {
        return ConnectionContext::Connect(&record_, &context_, timeout, kAddress, 443);
    }
    std::vector<vextest::oxa::RecordingTracer::Line> Lines() const { return tracer_.lines(); }

    // The function-local static starts one server at first use and keeps it for the rest of the
    // process, so all tests of the fixture share it.
    static vextest::oxa::EchoServer& Echo() {
        static vextest::oxa::EchoServer server;
        return server;
    }

    vextest::oxa::RecordingTracer tracer_;
    vextest::oxa::CountingAllocator allocator_;
    // This initializer calls Echo(), so the server exists and its port is known before a test body
    // runs.
    FakeTransportProvider provider_{Echo().port()};
    // Holds plain pointers to the two members above. They are declared first, so they are
    // destroyed after the record.
    ConnectionCallerRecord record_{&provider_, &allocator_};
    // Connect fills this in and Close sets it back to null, which is how the tests tell a closed
    // context from an open one.
    ConnectionContext* context_ = nullptr;
};

TEST_F(Connection, ConnectsByTheAddressTextsAndEchoesWhatItWrites) {
    ASSERT_EQ(Connect(2500), 0);
    ASSERT_NE(context_, nullptr);
    ASSERT_EQ(provider_.addresses().size(), 1u);
    EXPECT_EQ(provider_.addresses()[0].host, "10.0.0.1");
    EXPECT_EQ(provider_.addresses()[0].port, "443");
    // The braces build a list with the single element 2500, so the time-out must arrive unchanged
    // and exactly once.
    EXPECT_EQ(provider_.raw_timeouts(), std::vector<uint32_t>{2500});

    const std::string sent = "EHLO quarantine\r\n";
    EXPECT_EQ(ConnectionContext::Write(context_, sent.data(), static_cast<uint32_t>(sent.size())), 0);
    std::string got;
    // A stream may return the 17 bytes in several pieces, so reading goes on until all have come.
    // The size is the buffer's capacity on the way in and the number of bytes received on the way
    // out, which is why it is set again in each pass.
    while (got.size() < sent.size()) {
        char buffer[64];
        uint32_t size = sizeof buffer;
        ASSERT_EQ(ConnectionContext::Read(context_, 5000, buffer, &size), 0);
        got.append(buffer, size);
    }
    EXPECT_EQ(got, sent);
    // The write's time-out is its own, whatever the connection was given.
    EXPECT_EQ(provider_.write_timeouts(), std::vector<uint32_t>{10000});

    EXPECT_EQ(ConnectionContext::Close(&context_), 0);
    EXPECT_EQ(context_, nullptr);
    EXPECT_EQ(provider_.closes(), 1u);
    // Connecting, writing, reading and closing without a failure must leave no trace line.
    EXPECT_TRUE(Lines().empty());
}

TEST_F(Connection, ReadFailuresHaveTheirOwnAnswersAndLines) {
    // Time-out and cancellation have results of their own, 34 and 35, and lines without a code.
    // The remaining answer gives 33 and a line with the provider's code in hexadecimal.
    const struct {
        oxa::result_t answer;
        int result;
        int32_t level;
        const char* line;
    } cases[] = {
        {oxa::result::OperationTimeout, 34, 800, "IRawTransport::Read timeout"},
        {oxa::result::OperationCancelled, 35, 700, "IRawTransport::Read was canceled"},
        {oxa::result::InvalidArgument, 33, 300, "Failed IRawTransport::Read method, result: 80000046"},
    };
    // One connection serves all three cases, so a failed read must leave the context fit for
    // another read and for a Close that still returns 0.
    ASSERT_EQ(Connect(), 0);
    for (const auto& c : cases) {
        tracer_.Clear();
        provider_.AnswerReads(c.answer);
        char buffer[8];
        uint32_t size = sizeof buffer;
        EXPECT_EQ(ConnectionContext::Read(context_, 100, buffer, &size), c.result) << c.line;
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].text, c.line);
    }
    EXPECT_EQ(ConnectionContext::Close(&context_), 0);
}

// Connect reports failure but still hands out a context, so a caller has to close it even after a
// non-zero result.
TEST_F(Connection, AFailedConnectHandsOutAContextThatOnlyCloses) {
    const struct {
        bool connection;
        const char* line;
    } cases[] = {
        {true, "Failed transport provider connection creation, error code: 80000046"},
        {false, "Failed transport provider raw transport creation, error code: 80000046"},
    };
    for (const auto& c : cases) {
        tracer_.Clear();
        // Exactly one step fails in each pass. The other is set back to 0, so the first case's
        // failure cannot hide the second's.
        provider_.FailConnection(c.connection ? oxa::result::InvalidArgument : 0);
        provider_.FailRawTransport(c.connection ? 0 : oxa::result::InvalidArgument);
        EXPECT_EQ(Connect(), 33) << c.line;
        ASSERT_NE(context_, nullptr);
        ASSERT_EQ(Lines().size(), 1u);
        EXPECT_EQ(Lines()[0].level, 300);
        EXPECT_EQ(Lines()[0].text, c.line);
        char buffer[8];
        uint32_t size = sizeof buffer;
        // Such a context has no transport to use. Reading and writing answer 1, the same result as
        // for a missing argument.
        EXPECT_EQ(ConnectionContext::Read(context_, 100, buffer, &size), 1);
        EXPECT_EQ(ConnectionContext::Write(context_, buffer, 1), 1);
        EXPECT_EQ(ConnectionContext::Close(&context_), 0);
        EXPECT_EQ(context_, nullptr);
        EXPECT_EQ(allocator_.live_blocks(), 0u);
    }
}

TEST_F(Connection, MissingArgumentsAndNoMemory) {
    EXPECT_EQ(ConnectionContext::Close(nullptr), 1);
    // context_ is still null here, so this passes a valid place that holds nothing, while the line
    // above passes no place at all.
    EXPECT_EQ(ConnectionContext::Close(&context_), 1);
    EXPECT_EQ(ConnectionContext::Connect(nullptr, &context_, 0, kAddress, 1), 1);
    EXPECT_EQ(ConnectionContext::Connect(&record_, nullptr, 0, kAddress, 1), 1);
    char buffer[4];
    uint32_t size = sizeof buffer;
    EXPECT_EQ(ConnectionContext::Read(nullptr, 0, buffer, &size), 1);
    EXPECT_EQ(ConnectionContext::Write(nullptr, buffer, 1), 1);
    // The arguments are checked before the provider is asked for anything, so it has seen no
    // address.
    EXPECT_TRUE(provider_.addresses().empty());

    // With the first allocation failing there is no context to hand out: the result is 3 and
    // context_ stays null, unlike a failed connection, which leaves something to close.
    allocator_.FailAt(1);
    EXPECT_EQ(Connect(), 3);
    EXPECT_EQ(context_, nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with start 0 yields 0 only if the text begins with the prefix. The exception's own
    // wording after it is left open.
    EXPECT_EQ(lines[0].text.rfind("Exception in (Connect), content (", 0), 0u) << lines[0].text;
}

// One thread may read while another writes on the same context, without any locking by the caller.
TEST_F(Connection, AReaderAndAWriterShareOneContext) {
    ASSERT_EQ(Connect(), 0);
    // 200 chunks of 100 bytes make 20000 bytes, the total the reader waits for.
    constexpr size_t kChunks = 200;
    const std::string chunk(100, 'q');
    std::thread writer([&] {
        for (size_t i = 0; i < kChunks; ++i)
            EXPECT_EQ(ConnectionContext::Write(context_, chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    });
    size_t received = 0;
    std::thread reader([&] {
        // Only the reader thread touches the count until it is joined. A failed read ends the
        // loop, so the test reports a short total instead of running on.
        while (received < kChunks * chunk.size()) {
            char buffer[4096];
            uint32_t size = sizeof buffer;
            if (ConnectionContext::Read(context_, 5000, buffer, &size) != 0)
                break;
            received += size;
        }
    });
    // Both threads use context_, so they must have finished before Close. The join also makes the
    // final count visible here.
    writer.join();
    reader.join();
    EXPECT_EQ(received, kChunks * chunk.size());
    EXPECT_EQ(ConnectionContext::Close(&context_), 0);
}

}  // namespace
