// The compiler object against a recording VEXDataBaseCompile, which this executable links in
// place of the binding's.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "VEXEngineCalls.h"
#include "wrapper_fixture.h"

namespace {

using namespace vex_engine;

// Holds copies instead of the pointers received, since the tests read it after CompileDataBase has
// returned and released its memory. The optionals keep a null pointer apart from an empty value.
struct CompileCall {
    CompileEnvironment environment;
    std::optional<VEXAllocator> allocator;
    std::optional<CallbackRecord> callbacks;
    std::optional<std::string> texts[5];
    uint32_t flags[2];
};

std::optional<CompileCall> g_call;
int g_answer = 0;

std::optional<std::string> Text(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

// Records the arguments and returns g_answer, so a test picks the engine's code beforehand and
// inspects g_call afterwards.
int VEXDataBaseCompile(void* environment, const char* update_dir, const char* rules_dir,
                       const char* working_dir, const char* base_path, const char* library_dir,
                       const uint32_t* flags) {
    CompileCall call{};
    call.environment = *static_cast<CompileEnvironment*>(environment);
    if (call.environment.allocator != nullptr)
        call.allocator = *call.environment.allocator;
    if (call.environment.callbacks != nullptr)
        call.callbacks = *call.environment.callbacks;
    // This order fixes the indexes used by the tests: 0 update, 1 rules, 2 working, 3 base, 4
    // library.
    const char* texts[] = {update_dir, rules_dir, working_dir, base_path, library_dir};
    for (int i = 0; i < 5; ++i)
        call.texts[i] = Text(texts[i]);
    call.flags[0] = flags[0];
    call.flags[1] = flags[1];
    g_call = call;
    return g_answer;
}

namespace {

// A notification sink: slot 3 takes one record, refusing the ones marked so.
struct Sink : vextest::oxa::HostObject<oxa::IObject> {
    virtual oxa::result_t Notify(const void* record) {
        // Counted before the refusal is decided, so refused records are included in the total.
        ++seen;
        return *static_cast<const int*>(record) < 0 ? oxa::result::UnspecifiedError : 0;
    }
    int seen = 0;
};

class Compile : public wrappertest::WrapperTest {
protected:
    void SetUp() override {
        compiler_ = Compiler(host_);
        ASSERT_EQ(compiler_->Init(Dir("s").c_str()), kOk);
        // Both globals outlive a test; without the reset, a call recorded by an earlier one could
        // pass for this one's.
        g_call.reset();
        g_answer = 0;
    }
    void TearDown() override {
        // The compiler goes first, so that anything it still holds is released before the block
        // count is checked and the base fixture is torn down.
        compiler_.Reset();
        EXPECT_EQ(callback_allocator_.live_blocks(), 0u);
        WrapperTest::TearDown();
    }

    oxa::RefPtr<IVEXEngineCompiler> compiler_;
    vextest::oxa::CountingAllocator callback_allocator_;
    Sink sink_;
};

TEST_F(Compile, HandsTheEnvironmentAndThePathsOn) {
    const CompileCallbacks callbacks{&callback_allocator_, &sink_};
    const CompilePaths paths{u"/u", u"/r\u00e9", u"/w", u"/b.base", u"/lib"};
    const CompileFlags flags{1, 0};
    // The compiler object already owns blocks after Init, so the checks compare with this count
    // and not with zero.
    const size_t live = host_.allocator.live_blocks();
    ASSERT_EQ(compiler_->CompileDataBase(&callbacks, &paths, &flags), kOk);
    EXPECT_EQ(host_.allocator.live_blocks(), live);
    ASSERT_TRUE(g_call);
    const CompileCall& call = *g_call;
    ASSERT_TRUE(call.allocator);
    EXPECT_EQ(call.allocator->alloc, &OXAMalloc);
    EXPECT_EQ(call.allocator->realloc, &OXARealloc);
    // The record's user pointer is the allocator from the callbacks, not the host's own, which
    // serves the wrapper's temporary blocks.
    EXPECT_EQ(call.allocator->user, &callback_allocator_);
    ASSERT_TRUE(call.callbacks);
    EXPECT_EQ(call.callbacks->relay, &CompileNotificationRelay);
    EXPECT_EQ(call.callbacks->object, &sink_);
    EXPECT_EQ(call.environment.reserved[0], nullptr);
    EXPECT_EQ(call.environment.reserved[1], nullptr);
    EXPECT_EQ(call.environment.host, &host_.locator);
    // U+00E9 becomes the two bytes C3 A9, which shows that paths reach the engine as UTF-8.
    EXPECT_EQ(call.texts[1], std::optional<std::string>("/r\xC3\xA9"));
    EXPECT_EQ(call.texts[4], std::optional<std::string>("/lib"));
    EXPECT_EQ(call.flags[0], 1u);
    EXPECT_EQ(call.flags[1], 0u);

    // Without callbacks the first two words stay empty; empty optional folders go as none.
    const CompilePaths bare{u"", u"", u"/w", u"/b.base", nullptr};
    // The empty rules folder and the null library folder both arrive as null, while the empty
    // update folder stays an empty string.
    ASSERT_EQ(compiler_->CompileDataBase(nullptr, &bare, &flags), kOk);
    EXPECT_FALSE(g_call->allocator);
    EXPECT_FALSE(g_call->callbacks);
    EXPECT_EQ(g_call->texts[0], std::optional<std::string>(""));
    EXPECT_FALSE(g_call->texts[1]);
    EXPECT_FALSE(g_call->texts[4]);
    EXPECT_EQ(host_.allocator.live_blocks(), live);
}

TEST_F(Compile, MapsTheCompilationsCodeAndFreesOnEveryPath) {
    const CompileCallbacks callbacks{&callback_allocator_, &sink_};
    const CompilePaths paths{u"/u", nullptr, u"/w", u"/b.base", u"/lib"};
    const CompileFlags flags{0, 1};
    const size_t live = host_.allocator.live_blocks();
    struct Case {
        int code;
        // The engine's codes are translated, not passed through: 17, 3 and 28 each come back as a
        // different wrapper result.
        method_result_t result;
    } cases[] = {{17, kCompilerFailed}, {3, kNoMemory}, {28, kEngineInit}};
    for (const Case& c : cases) {
        g_answer = c.code;
        EXPECT_EQ(compiler_->CompileDataBase(&callbacks, &paths, &flags), c.result) << c.code;
        EXPECT_EQ(host_.allocator.live_blocks(), live);
    }
    g_call.reset();
    // Makes the first, second and third allocation fail in turn. Each round must give back what
    // was allocated before the failure, and the failure is switched off again before the next
    // round.
    for (size_t n : {1u, 2u, 3u}) {
        host_.allocator.FailAt(n);
        EXPECT_EQ(compiler_->CompileDataBase(&callbacks, &paths, &flags), kNoMemory) << n;
        host_.allocator.FailAt(0);
        EXPECT_EQ(host_.allocator.live_blocks(), live);
    }
    // g_call was cleared before the loop, so its being empty proves that none of the three
    // failures got as far as the engine call.
    EXPECT_FALSE(g_call);
    // A low surrogate on its own cannot be converted; the conversion's own error code comes back,
    // and no block stays behind from the other paths.
    const char16_t broken[] = {char16_t(0xDC00), 0};
    const CompilePaths bad{u"/u", nullptr, broken, u"/b.base", u"/lib"};
    EXPECT_EQ(compiler_->CompileDataBase(&callbacks, &bad, &flags),
              static_cast<method_result_t>(oxa::result::InvalidArgument));
    EXPECT_EQ(host_.allocator.live_blocks(), live);
}

TEST_F(Compile, TheRelayHandsEachRecordToTheSink) {
    const int good = 1, bad = -1;
    // The third record is negative, which makes the sink refuse it.
    const void* records[] = {&good, &good, &bad, &good};
    // Without a sink object the relay answers 1; with one, an empty batch counts as success.
    EXPECT_EQ(CompileNotificationRelay(nullptr, records, 1), 1);
    EXPECT_EQ(CompileNotificationRelay(static_cast<oxa::IObject*>(&sink_), records, 0), 0);
    EXPECT_EQ(CompileNotificationRelay(static_cast<oxa::IObject*>(&sink_), records, 2), 0);
    EXPECT_EQ(CompileNotificationRelay(static_cast<oxa::IObject*>(&sink_), records, 4), 33);
    // Two records from the batch of 2, then three from the batch of 4: the relay stops at the
    // refused third record and answers 33, so the fourth is not delivered. Carrying on would have
    // made it 6.
    EXPECT_EQ(sink_.seen, 5);
}

}  // namespace
