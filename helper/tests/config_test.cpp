/*
 * Runs the configuration reader, the file watcher and the value conversions against real files in
 * temporary directories. The reload tests share one path: a save replaces the file, the watcher or
 * the configuration object calls back through the pool it was given, the callback records a
 * string, and the test thread waits for a total number of records. Those totals run from the start
 * of the test and are not reset between steps. Pools are declared before the objects that use
 * their executors, so they are destroyed after them.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "ConfigValue.h"
#include "FileConfig.h"
#include "FileWatcher.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Change = FileWatcher::Change;

// Written under another name and renamed into place, as an editor saves.
void Save(const vextest::TempDir& dir, const std::string& name, const std::string& content) {
    // The temporary file sits in the same directory, so the rename replaces the target in one step
    // and a reader never meets a half-written file.
    const auto temp = dir.Write(name + ".tmp", content);
    std::filesystem::rename(temp, dir / name);
}

// What a callback saw, in order; waits of at most a second for what a test expects to arrive.
class Seen {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(what));
        arrived_.notify_all();
    }
    // The count is the total since construction, not the number of new items. On a timeout it
    // returns what has arrived so far, so a missing callback shows up as a failed comparison and
    // not as a hang; it can also return more than was asked for.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so items added before this call count too, and
        // spurious wakeups are ignored.
        arrived_.wait_for(lock, 1s, [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> items_;
};

std::string Name(Change change) { return change == Change::modified ? "modified" : "removed"; }

// Counts flushes of a stream tied where std::cout would be.
struct FlushCounter : std::streambuf {
    // Flushing an ostream ends up here through its buffer; 0 reports success, so the stream stays
    // usable.
    int sync() override {
        ++flushes;
        return 0;
    }
    int flushes = 0;
};

TEST(ConfigGetters, ConvertValuesOrGiveTheDefault) {
    vextest::TempDir dir;
    // The bytes C2 B5 in d4 are the micro sign in UTF-8; the hex escape ends there because the
    // following s is not a hex digit.
    const auto path = dir.Write("vex.conf",
                                "[main]\n"
                                "b1 = YES\nb2 = On\nb3 = 0\nb4 = enabled\n"
                                "i1 =  42  \ni2 = 42x\ni3 = 0x10\ni4 = 4.5\ni5 = +7\ni6 = 7 word\ni7 = 99999999999\n"
                                "d1 = 100ms\nd2 = 100MS\nd3 = 1500us\nd4 = 1500\xC2\xB5s\nd5 = 999ns\nd6 = -5s\n"
                                "d7 = 10d\nd8 = abc\nd9 = 5 min\nd10 = 30s\nd11 = 30 s\nd12 = 2h\nd13 = 1.5s\n"
                                "d14 = s\nd15 = ms\nd16 = 9223372036854775807h\nd17 = 2m\n"
                                "empty =\n");
    boost::asio::thread_pool pool(1);
    FileConfig config(path, pool.get_executor());

    enum Getter { kBool, kInt, kDuration };
    // "d": the default, whichever of two defaults is given.
    const struct {
        const char* key;
        Getter getter;
        // Booleans are written as 1 or 0 and durations in milliseconds. Fractions are dropped:
        // 1500us gives 1 and 999ns gives 0, while 1.5s gives 1000. An unknown unit leaves the bare
        // number, so 10d gives 10 and "5 min" gives 5; a number too large once its unit is
        // applied, as in d16, gives the default.
        const char* expected;
    } cases[] = {
        {"main.b1", kBool, "1"},      {"main.b2", kBool, "1"},      {"main.b3", kBool, "0"},
        {"main.b4", kBool, "d"},      {"main.i1", kInt, "42"},      {"main.i2", kInt, "d"},
        {"main.i3", kInt, "d"},       {"main.i4", kInt, "d"},       {"main.i5", kInt, "7"},
        {"main.i6", kInt, "d"},       {"main.i7", kInt, "d"},       {"main.d1", kDuration, "100"},
        {"main.d2", kDuration, "100"}, {"main.d3", kDuration, "1"},  {"main.d4", kDuration, "1"},
        {"main.d5", kDuration, "0"},  {"main.d6", kDuration, "-5000"}, {"main.d7", kDuration, "10"},
        {"main.d8", kDuration, "d"},  {"main.d9", kDuration, "5"},  {"main.d10", kDuration, "30000"},
        {"main.d11", kDuration, "30000"}, {"main.d12", kDuration, "7200000"}, {"main.d13", kDuration, "1000"},
        {"main.d14", kDuration, "d"}, {"main.d15", kDuration, "d"}, {"main.d16", kDuration, "d"},
        {"main.d17", kDuration, "120000"}, {"main.empty", kBool, "d"}, {"main.empty", kInt, "d"},
        {"main.empty", kDuration, "d"}, {"main.B1", kBool, "d"},     {"Main.i1", kInt, "d"},
        {"main.missing", kDuration, "d"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.expected;
        std::string got;
        std::string gotOther;
        switch (c.getter) {
            case kBool:
                got = std::to_string(config.getBool(c.key, false));
                // One call cannot tell a stored false from a default of false, so the default is
                // flipped: "enabled" gives 0 and then 1, joined as "01".
                gotOther = expected == "d" ? std::to_string(config.getBool(c.key, true)) : got;
                if (expected == "d") {
                    EXPECT_EQ(got + gotOther, "01") << c.key;
                    continue;
                }
                break;
            case kInt:
                got = std::to_string(config.getInt(c.key, -1));
                gotOther = std::to_string(config.getInt(c.key, -2));
                if (expected == "d") {
                    // A converted value would come out the same both times, as 42 would give
                    // "4242"; only a returned default follows the argument.
                    EXPECT_EQ(got + gotOther, "-1-2") << c.key;
                    continue;
                }
                break;
            case kDuration:
                // Negative durations are valid values (-5s gives -5000), so a single negative
                // default would prove little here as well.
                got = std::to_string(config.getDuration(c.key, -1ms).count());
                gotOther = std::to_string(config.getDuration(c.key, -2ms).count());
                if (expected == "d") {
                    EXPECT_EQ(got + gotOther, "-1-2") << c.key;
                    continue;
                }
                break;
        }
        EXPECT_EQ(got, expected) << c.key;
        EXPECT_EQ(gotOther, expected) << c.key;
    }
    // A key that is present but empty is a real string, although the typed getters above treat the
    // same key as unusable.
    EXPECT_EQ(config.getString("main.empty", "default"), "");
    EXPECT_EQ(config.getString("main.i6", "default"), "7 word");
    EXPECT_EQ(config.getString("main.I6", "default"), "default");
    // A section name alone is found as well as a full key; names are case-sensitive, and nothing
    // lies below a plain value.
    EXPECT_TRUE(config.has("main"));
    EXPECT_TRUE(config.has("main.empty"));
    EXPECT_FALSE(config.has("Main"));
    EXPECT_FALSE(config.has("main.empty.deeper"));
}

TEST(ConfigReload, BadFileKeepsTheLastGoodSettingsAndStillTellsSubscribers) {
    vextest::TempDir dir;
    const auto path = dir.Write("vex.conf", "[main]\nkey = 1\nkey = 2\n");
    boost::asio::thread_pool pool(2);
    FileConfig config(path, pool.get_executor());
    EXPECT_EQ(config.getInt("main.key", -1), -1);  // a key twice: nothing of the file is taken
    EXPECT_FALSE(config.has("main"));

    Seen seen;
    // Subscribing does not itself call back: the first wait below expects exactly one record per
    // subscriber, in order of subscription.
    config.subscribe([&](const Config& c) { seen.add("first " + std::to_string(c.getInt("main.key", -1))); });
    config.subscribe([&](const Config& c) { seen.add("second " + std::to_string(c.getInt("main.key", -1))); });

    Save(dir, "vex.conf", "[main]\nkey = 3\n");
    EXPECT_EQ(seen.waitFor(2), (std::vector<std::string>{"first 3", "second 3"}));
    // The repeated section makes the whole file unusable, so both subscribers are called again but
    // still read 3, neither 4 nor 5.
    Save(dir, "vex.conf", "[main]\nkey = 4\n[main]\nkey = 5\n");
    EXPECT_EQ(seen.waitFor(4), (std::vector<std::string>{"first 3", "second 3", "first 3", "second 3"}));
    std::filesystem::remove(path);  // removed: the subscribers read what was last loaded
    EXPECT_EQ(seen.waitFor(6).back(), "second 3");
    Save(dir, "vex.conf", "[main]\nkey = 6\n");
    // Eight is two records for each of four changes; reaching it shows that the watch survives the
    // file's removal.
    EXPECT_EQ(seen.waitFor(8).back(), "second 6");
}

TEST(FileWatcherEvents, FollowsTheFileByNameInItsDirectory) {
    vextest::TempDir dir;
    const auto path = dir.Write("vex.conf", "a");
    boost::asio::thread_pool pool(2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // Declared before the watcher, so it is still alive while the watcher is being destroyed.
        Seen seen;
        FileWatcher watcher(path, pool.get_executor());
        ASSERT_TRUE(watcher.start([&](Change change) { seen.add(Name(change)); }));

        dir.Write("other.conf", "x");  // another file of the folder: nothing
        std::filesystem::rename(dir / "other.conf", dir / "other2.conf");
        Save(dir, "vex.conf", "b");
        std::filesystem::remove(path);
        // The exact match also proves that the other names, including the temporary one used by
        // the save, were not reported.
        EXPECT_EQ(seen.waitFor(2), (std::vector<std::string>{"modified", "removed"}));

        // The temporary stream closes at the end of this statement, so the content is written
        // before the rename.
        std::ofstream(path) << "c";  // created, then written
        std::filesystem::rename(path, dir / "moved.conf");
        // Creation and writing may be reported as one or two modifications, so four or five
        // records are accepted; with four, this waits out its full second.
        const auto changes = seen.waitFor(5);
        ASSERT_GE(changes.size(), 4u);
        EXPECT_EQ(changes.back(), "removed");
        // Skips the two records checked earlier and the final removal; with five records it checks
        // indexes 2 and 3.
        for (size_t i = 2; i + 1 < changes.size(); ++i) {
            EXPECT_EQ(changes[i], "modified");
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(FileWatcherEvents, FileConfigReloadsOnChange) {
    vextest::TempDir dir;
    const auto path = dir.Write("vex.conf", "[main]\nname = one\n");
    boost::asio::thread_pool pool(2);
    FileConfig config(path, pool.get_executor());
    Seen seen;
    config.subscribe([&](const Config& c) { seen.add(c.getString("main.name", "none")); });
    Save(dir, "vex.conf", "[main]\nname = two\n");
    // The callback already reads the new value, so the settings are replaced before subscribers
    // are told.
    EXPECT_EQ(seen.waitFor(1), std::vector<std::string>{"two"});
    EXPECT_EQ(config.getString("main.name", "none"), "two");
}

TEST(FileWatcherStart, FailuresAreOneLineOnStandardError) {
    vextest::TempDir dir;
    const auto file = dir.Write("vex.conf", "a");
    // A name without a directory part has an empty parent path, and the watch fails although the
    // file exists. The process id keeps concurrent runs from sharing the file in the working
    // directory.
    const std::string bare = "watch-bare-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(bare) << "a";
    boost::asio::thread_pool pool(1);

    const auto startOnce = [&](const std::filesystem::path& path) {
        FileWatcher watcher(path, pool.get_executor());
        return watcher.start([](Change) {});
    };
    const struct {
        std::filesystem::path path;
        std::string message;
    } cases[] = {
        {dir / "missing.conf", "Cannot watch non-regular file: '\"" + (dir / "missing.conf").string() + "\"'\n"},
        {dir.path(), "Cannot watch non-regular file: '\"" + dir.path().string() + "\"'\n"},
        {bare, "Failed to add watch: No such file or directory\n"},
    };
    // std::cerr is tied to std::cout, the mail server's stream: the messages must not flush it.
    FlushCounter counter;
    std::ostream tied(&counter);
    // A write to a tied stream first flushes the stream it is tied to, so the counter would notice
    // any message sent through std::cerr while tied.
    std::ostream* const oldTie = std::cerr.tie(&tied);
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(startOnce(c.path));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    testing::internal::CaptureStderr();
    {
        FileWatcher watcher(file, pool.get_executor());
        EXPECT_TRUE(watcher.start([](Change) {}));
        // A second start on a running watcher is refused; the check on the captured text also
        // shows that the first start printed nothing.
        EXPECT_FALSE(watcher.start([](Change) {}));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "File watching has already been started\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Must happen before the local stream goes out of scope, or std::cerr would keep a pointer to
    // a destroyed object.
    std::cerr.tie(oldTie);
    EXPECT_EQ(counter.flushes, 0);
    std::filesystem::remove(bare);
}

TEST(ConfigValues, DurationsBeyondTheRangeAreUnusable) {
    EXPECT_EQ(ConfigDurationValue("9223372036854775807"), 9223372036854775807);
    EXPECT_EQ(ConfigDurationValue("99999999999999999999"), std::nullopt);
    // The number itself fits in 64 bits, but not after multiplying by 60000 for minutes.
    EXPECT_EQ(ConfigDurationValue("-9223372036854775807m"), std::nullopt);
    EXPECT_EQ(ConfigDurationValue("\t 7 \n"), 7);
    EXPECT_EQ(ConfigIntValue("-2147483648"), -2147483648);
    // One above the largest 32-bit int; the line before it is the smallest, which is still
    // accepted.
    EXPECT_EQ(ConfigIntValue("2147483648"), std::nullopt);
    EXPECT_EQ(ConfigBoolValue(""), std::nullopt);
}

}  // namespace
