/*
 * Assembles what a message check context needs, so that a test can build one over a message of its
 * own. Harness holds the settings, envelope and environment; Load parses the message, and the
 * context built afterwards points at all of these, so it is always dropped before they are
 * replaced. The fake cloud client does no exchange: it gives fixed answers and notes the calls in
 * the record that next_record named when the client was made. A Session supplies the Lua state of
 * a rules fixture.
 */
#include "context_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "testing/codepage/codepage_context.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace msgtest {

// A command that cannot be started gives "", like one without output, and the exit status is not
// looked at.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

FakeCloudClient::Record* FakeCloudClient::next_record = nullptr;

// Null on a refused allocation, so tests can make client creation fail through the allocator.
VEXCloudTransportClientBase* FakeCloudClient::Factory(const VEXAllocator* allocator) {
    void* block = VEXMalloc(allocator, sizeof(FakeCloudClient));
    return block != nullptr ? new (block) FakeCloudClient(allocator, next_record) : nullptr;
}

int FakeCloudClient::SetRequestString(const char* key, const char* value) {
    record_->request_strings.emplace_back(key, value);
    return 0;
}
int FakeCloudClient::SetNotifyString(const char* key, const char* value) {
    record_->notify_strings.emplace_back(key, value);
    return 0;
}
int FakeCloudClient::RequestFill(VEXMsgCheckContext*) {
    ++record_->fills;
    return 0;
}
int FakeCloudClient::Send(const CloudTransportCallbacks*, unsigned timeout_ms) {
    record_->send_limits.push_back(timeout_ms);
    return 0;
}
int FakeCloudClient::ReadAnswer(int* value) {
    *value = 42;
    return 0;
}
const char* FakeCloudClient::GetAnswerString(const char* key) { return std::strcmp(key, "k") == 0 ? "v" : nullptr; }
int FakeCloudClient::NotifyFill(VEXMsgCheckContext*, unsigned, unsigned, int) {
    ++record_->notifies;
    return 0;
}

// Transport type -1 means no cloud client is made; a test that wants one sets 1 before Build.
Harness::Harness() {
    settings.received_headers_limit = 10;
    settings.use_DNS = 1;
    settings.cloud_transport_type = -1;
    settings.cloud_verdict_timeout_in_ms = 1500;
    environment.allocator = allocator.get();
    environment.resolver = reinterpret_cast<VEXDNSResolver*>(&resolver);
    int err = 0;
    // Made with the default allocator, so it neither counts as a live block nor meets injected
    // failures.
    template_checker = dns_checker_create(vex_default_allocator(), &err, 1);
    environment.cloud_transport = &transport;
    environment.make_cloud_client = FakeCloudClient::Factory;
}

Harness::~Harness() {
    // The context was given the checker, so it has to go first.
    context.reset();
    dns_checker_destroy(template_checker);
}

void Harness::Load(const std::string& message) {
    context.reset();
    interpreter = std::make_unique<ContentInterpreter>(allocator.get(), vextest::SharedCodepageContext(), nullptr);
    ASSERT_EQ(interpreter->put_data(message.data(), message.size(), true), 0);
}

void Harness::UseEnvelope() {
    with_envelope = true;
    envelope.helo_name = "mx.example.test";
    envelope.mail_from = "s@z.test";
    // Names are separated by zero bytes and the count must match them. Static, because the
    // envelope keeps only the pointer.
    static const char recipients[] = "a@x.test\0b@y.test";
    envelope.recipients = recipients;
    envelope.recipients_count = 2;
    SetClient("192.0.2.1");
}

void Harness::SetClient(const char* dotted) {
    unsigned a, b, c, d;
    ASSERT_EQ(std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    envelope.client_address = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                               static_cast<uint8_t>(d), 32};
    // The all-zero address gets mask 0 instead of the single-host 32.
    if (a == 0 && b == 0 && c == 0 && d == 0) envelope.client_address.mask = 0;
}

const dynamic_context_t* LibraryContext() { return vextest::SharedCodepageContext(); }

Session::Session(const char* name) {
    // The chunk points into this member, not a copy of it.
    text = vextest::ReadFile(vextest::FixturePath(name));
    const LuaChunkBuffer chunk{text.data(), text.size()};
    EXPECT_EQ(CreateLuaSession(&session, vex_default_allocator(), &chunk, 1), 0);
}

Session::~Session() {
    // Null if creation failed, which the constructor only reports.
    if (session != nullptr) LuaSession::Destroy(session);
}

lua_State* Session::L() const { return session->GetLuaState(); }

}  // namespace msgtest

