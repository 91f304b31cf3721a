#pragma once

#include <memory>
#include <string>
#include <vector>

#include "LuaSession.h"
#include "VEXCloudTransportClient.h"
#include "VEXMsgCheckContext.h"
#include "content_interpreter.h"
#include "testing/engine/counting_allocator.h"

namespace msgtest {

// The output of a shell command, without its final line feed.
std::string RunCommand(const std::string& command);

const dynamic_context_t* LibraryContext();

// A rule session over one chunk of tests/data.
struct Session {
    explicit Session(const char* name);
    ~Session();
    lua_State* L() const;
    std::string text;
    LuaSession* session = nullptr;
};

// A cloud client that records what the check asks of it.
class FakeCloudClient : public VEXCloudTransportClientBase {
public:
    struct Record {
        std::vector<std::pair<std::string, std::string>> request_strings, notify_strings;
        std::vector<uint32_t> send_limits;
        int fills = 0;
        int notifies = 0;
        int serialize_result = 0;  // 30: the request is too big
    };
    FakeCloudClient(const VEXAllocator* allocator, Record* record)
        : VEXCloudTransportClientBase(allocator), record_(record) {}
    int SetRequestString(const char* key, const char* value) override;
    int SetNotifyString(const char* key, const char* value) override;
    const char* GetNotifyString(const char*) override { return nullptr; }
    int SetLimits(VEXMsgCheckContext*) override { return 0; }
    int RequestFill(VEXMsgCheckContext*) override;
    int RequestSerialize() override { return record_->serialize_result; }
    int Send(const CloudTransportCallbacks*, unsigned timeout_ms) override;
    int ResponseDeserialize() override { return 0; }
    int ReadAnswer(int* value) override;
    const char* GetAnswerString(const char* key) override;
    int GetPQM2Result(PQMCheckContext*, query_res_t*) override { return 0; }
    int NotifyFill(VEXMsgCheckContext*, unsigned, unsigned, int) override;
    int NotifySerialize() override { return 0; }
    int SendNotify(const CloudTransportCallbacks*) override { return 0; }

    // The record the next client made by Factory writes to.
    static Record* next_record;
    static VEXCloudTransportClientBase* Factory(const VEXAllocator* allocator);

private:
    Record* record_;
};

// Builds one check context over a message, with settings and an envelope a test may change
// before Build.
struct Harness {
    Harness();
    ~Harness();

    void Load(const std::string& message);
    VEXMsgCheckContext& Build() { return BuildAs<VEXMsgCheckContext>(); }
    // The same for a context class derived by a test.
    template <class T>
    T& BuildAs();
    // The envelope of the common case: helo, sender, two recipients, client 192.0.2.1.
    void UseEnvelope();
    void SetClient(const char* dotted);

    vextest::CountingAllocator allocator;
    std::unique_ptr<ContentInterpreter> interpreter;
    VEXCheckSettings settings{};
    VEXEnvelope envelope{};
    bool with_envelope = false;
    VEXUserLists* user_lists = nullptr;
    const VEXAddressBook* address_book = nullptr;
    const VEXInternalAttributes* internal_attributes = nullptr;
    lua_State* lua = nullptr;
    LantrelSessionContext* lantrel = nullptr;
    dynamic_context_t* library_context = nullptr;  // null: the code-page context
    IVHBase* ivh_base = nullptr;
    VEXLocalBase* local_base = nullptr;
    CloudTransportCallbacks transport{};
    // DNS needs a resolver (never called here) and a checker the rules configured.
    int resolver = 0;
    dns_checker* template_checker = nullptr;
    VEXCheckEnvironment environment{};
    std::unique_ptr<VEXMsgCheckContext> context;
};

template <class T>
T& Harness::BuildAs() {
    context.reset();
    if (!interpreter) Load("Subject: s\r\n\r\nbody\r\n");
    auto* made = new T(interpreter.get(), with_envelope ? &envelope : nullptr, &settings, user_lists, address_book,
                       internal_attributes, 0, 0, nullptr, ivh_base, &environment, template_checker, lua, lantrel,
                       library_context != nullptr ? library_context : const_cast<dynamic_context_t*>(LibraryContext()), local_base, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
    context.reset(made);
    return *made;
}

}  // namespace msgtest
