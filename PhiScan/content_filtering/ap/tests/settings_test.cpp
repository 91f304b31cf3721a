/*
 * Tests how cfg.txt becomes typed values and one published settings record, and how numbers in it
 * are parsed. Most tests pack a container, open it and pass it to CreateCfgFileSystem, then look
 * at the returned store, at GetSettings() or at the warnings logged. The published record and the
 * trace logger are shared by the whole process, so the fixture resets the record before each test
 * and the logger on both sides. The parser tests need neither and stand outside the fixture.
 */
#include "ap/cfg_file_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <cstring>
#include <thread>

#include "ap/error.h"
#include "ap/float_parser.h"
#include "ap/packed_file.h"
#include "ap/trace.h"
#include "memory_file.h"
#include "pack.h"

namespace {

using ap::CfgFileSystemImpl;

// Collects what the library warns, while a test runs.
class WarningLog : public ap::TraceLoggerI {
public:
    void Log(const std::string& text, ap::TraceKind kind) override {
        // Other kinds are dropped, so a test that expects no lines is not disturbed by information
        // or debug output.
        if (kind == ap::Warning) lines.push_back(text);
    }
    bool IsEnabled(ap::TraceKind) override { return true; }
    std::vector<std::string> lines;
};

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        // The record of an earlier test would otherwise still be published and could hide a value
        // that was not applied.
        ap::PublishSettings(std::make_shared<const ap::Settings>());
        ap::set_trace_logger(log_);
    }
    void TearDown() override { ap::reset_trace_logger(); }

    // Runs the full path of packing, opening and building, so an error from the cfg text leaves
    // through this call.
    static std::shared_ptr<CfgFileSystemImpl> Store(const std::vector<std::pair<std::string, std::string>>& entries) {
        return ap::CreateCfgFileSystem(ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack(entries))));
    }
    static std::shared_ptr<CfgFileSystemImpl> Store(const std::string& cfg) { return Store({{"cfg.txt", cfg}}); }

    static std::string Failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const ap::Error& e) {
            return e.what();
        }
        return "(no error)";
    }

    std::shared_ptr<WarningLog> log_ = std::make_shared<WarningLog>();
};

TEST_F(Settings, EntriesAreSplitTrimmedAndTyped) {
    // The text mixes the cases: spaces around names and values, a semicolon and escapes inside
    // quotes, a name given twice with different types, numbers with fractions for integer
    // settings, and a last piece without its semicolon.
    const auto store = Store(
        "a=1;b=2;"
        "  2.2.Settings::E2::Web::Relaible::phish_thresh =  0.8 ;"
        "q=\"x;y\";e=\"a\\\"b\";w=\"a\\\\b\";"
        "k=1;k=\"s\";"
        "2.2.Settings::Relaible::HiWordsCount=2000.9;2.2.Settings::Test::i=-3.7;"
        "2.2.Settings::db_stamp=20261219;trailing=1");
    EXPECT_EQ(store->GetDouble("a"), 1.0);
    EXPECT_EQ(store->GetDouble("b"), 2.0);
    // Only a semicolon ends an entry, so the text after the last one is dropped without a warning.
    EXPECT_EQ(Failure([&] { store->GetDouble("trailing"); }), "Can't find configuration value for trailing");
    EXPECT_EQ(store->GetDouble("2.2.Settings::E2::Web::Relaible::phish_thresh"), 0.8);
    EXPECT_EQ(store->GetString("q"), "x;y");
    EXPECT_EQ(store->GetString("e"), "a\"b");
    EXPECT_EQ(store->GetString("w"), "a\\\\b");  // two backslashes protect nothing
    // For a name given twice the later value wins, type included: k is now a string, and asking
    // for a number fails. Container entries work the other way round, where the earlier name wins.
    EXPECT_EQ(store->GetString("k"), "s");
    EXPECT_EQ(Failure([&] { store->GetDouble("k"); }), "Can't get double configuration value for k: trying to get wrong type");
    EXPECT_EQ(Failure([&] { store->GetString("a"); }), "Can't get string configuration value for a: trying to get wrong type");

    const auto settings = ap::GetSettings();
    EXPECT_EQ(settings->web_relaible_phish_thresh, 0.8);
    // Integer settings drop the fraction toward zero: 2000.9 gives 2000 and -3.7 gives -3.
    EXPECT_EQ(settings->relaible_hi_words_count, 2000);
    EXPECT_EQ(settings->test_i, -3);
    EXPECT_EQ(settings->db_stamp, 20261219u);
    EXPECT_EQ(settings->mail_relaible_phish_thresh, 0.75);  // absent: its default
    EXPECT_TRUE(log_->lines.empty());
}

TEST_F(Settings, BadEntriesWarnOrAbortWithTheirMessages) {
    Store(";");
    Store("novalue=  ;");
    // Both entries are skipped with a warning and the store is still built. The warning quotes the
    // entry untrimmed, so the two spaces after the equals sign remain.
    EXPECT_EQ(log_->lines, (std::vector<std::string>{"Invalid string in cfg ", "Invalid value in cfg novalue=  "}));

    const struct {
        const char* cfg;
        const char* message;
    } aborts[] = {
        {"k=abc;", "FloatParser: wrong first symbol, full cfg: 'k=abc;'"},
        {"a=1;k=1.2.3;", "FloatParser: wrong fraction symbol, full cfg: 'a=1;k=1.2.3;'"},
        {"k=1e5x;", "FloatParser: wrong exponenta symbol, full cfg: 'k=1e5x;'"},
        {"k=1e;x=1ex;", "FloatParser: wrong first exponenta symbol, full cfg: 'k=1e;x=1ex;'"},
    };
    // A malformed number, unlike an empty entry, ends the build, and the message carries the whole
    // cfg text. In the last case "1e" passes as a number and it is "1ex" that fails.
    for (const auto& c : aborts) EXPECT_EQ(Failure([&] { Store(c.cfg); }), c.message) << c.cfg;
}

TEST_F(Settings, WithoutCfgEveryKnownSettingTakesItsDefault) {
    // Values other than the defaults are published first, so the defaults seen below must come
    // from building the store and not from SetUp.
    ap::PublishSettings(std::make_shared<const ap::Settings>(CfgFileSystemImpl::ApplyKnownKeys(
        {{"2.2.Settings::Dbg::slowdown", 5.0}, {"2.2.URLSettings::Detector::NoSuffixPenalty", 9.0}})));
    // This container has entries but no cfg.txt, which is neither an error nor worth a warning.
    const auto store = Store({{"other", "x"}});
    const auto settings = ap::GetSettings();
    EXPECT_EQ(settings->dbg_slowdown, 0);
    EXPECT_EQ(settings->url_no_suffix_penalty, 0.23f);
    EXPECT_EQ(settings->url_stop_scanning_rating_threshold, -2.0f);
    EXPECT_EQ(settings->relaible_silent_threshold, 1000000.0);
    EXPECT_EQ(settings->web_silent_if_no_orgs, 100.0);
    EXPECT_TRUE(log_->lines.empty());
    // The store stands in for the container.
    EXPECT_TRUE(store->OpenEntry("other"));
    int entries = 0;
    store->ForEachEntry([&](const std::string&) { ++entries; });
    EXPECT_EQ(entries, 1);
}

TEST_F(Settings, AFailedStoreLeavesThePublishedValuesOfTheOneBefore) {
    // Sets both values away from their defaults, so that keeping them can be told apart from a
    // reset.
    Store("2.2.Settings::Relaible::HiWordsCount=7;2.2.Settings::Dbg::slowdown=3;");
    // db_stamp comes between the two in the table: nothing may be half applied.
    EXPECT_EQ(Failure([] {
                  Store("2.2.Settings::Relaible::HiWordsCount=9;2.2.Settings::db_stamp=\"s\";2.2.Settings::Dbg::slowdown=4;");
              }),
              "Can't get double configuration value for 2.2.Settings::db_stamp: trying to get wrong type");
    // The failed build had valid new values 9 and 4 on both sides of the bad one; seeing 7 and 3
    // shows that the record is published only once it is complete.
    const auto settings = ap::GetSettings();
    EXPECT_EQ(settings->relaible_hi_words_count, 7);
    EXPECT_EQ(settings->dbg_slowdown, 3);
}

TEST_F(Settings, ReadersSeeOneWholeRecordWhileAnotherStoreIsBuilt) {
    // Both thresholds get the same value, so a record in which they differ would be a mix of two
    // stores.
    auto container = [](const char* value) {
        const std::string cfg = std::string("2.2.Settings::E2::Mail::Relaible::phish_thresh=") + value +
                                ";2.2.Settings::E2::Mail::Relaible::silent_thresh=" + value + ";";
        return ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack({{"cfg.txt", cfg}})));
    };
    const auto low = container("0.5");
    const auto high = container("0.9");
    // Published before the thread starts, so that the reader never compares the default record.
    ap::CreateCfgFileSystem(low);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Both fields are read through one pointer; two calls to GetSettings() could rightly
            // return different records.
            const auto s = ap::GetSettings();
            if (s->mail_relaible_phish_thresh != s->mail_relaible_silent_thresh) torn.fetch_add(1);
        }
    });
    // Starts with the high values and then alternates, so each build changes what the reader sees.
    for (int i = 0; i < 50; ++i) ap::CreateCfgFileSystem(i % 2 ? low : high);
    // The reader loops until this is set, so joining first would never return.
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// The parser against Python's float() on numbers of at most 14 significant digits.
TEST(FloatParser, MatchesPythonBitForBit) {
    // The seed is fixed, so each run checks the same numbers. Here p is where the decimal point
    // falls in the digits d: for 123, p=1 gives 1.23, p=5 gives 12300 and p=-1 gives .0123 or
    // 0.0123. Numbers whose digits would need scaling by more than 14 powers of ten are skipped,
    // and about a tenth of the draws are plain zeros.
    const std::string program =
        "import random,struct\n"
        "r=random.Random(1219)\n"
        "done=0\n"
        "while done<10000:\n"
        "  n=r.randint(1,14); d=str(r.randint(10**(n-1),10**n-1)) if r.random()<0.9 else '0'*r.randint(1,3)\n"
        "  p=r.randint(-3,len(d)+3); s=('-' if r.random()<0.3 else ''); e=r.randint(-2,2) if r.random()<0.2 else 0\n"
        "  if abs(p-len(d)+e)>14: continue\n"
        "  done+=1\n"
        "  if p<=0: t='.'+'0'*(-p)+d if r.random()<0.5 else '0.'+'0'*(-p)+d\n"
        "  elif p>=len(d): t=d+'0'*(p-len(d))\n"
        "  else: t=d[:p]+'.'+d[p:]\n"
        "  if e: t=t+'e'+str(e)\n"
        "  t=s+t\n"
        "  print(t, struct.pack('<d', float(t)).hex())\n";
    vextest::TempDir dir;
    const auto script = dir.Write("gen.py", program);
    std::istringstream lines(aptest::CommandOutput("python3 '" + script.string() + "'"));
    int checked = 0;
    for (std::string text, hex; lines >> text >> hex; ++checked) {
        const double value = ap::FloatParser::Parse(text);
        unsigned char bytes[8];
        // Comparing bytes also tells -0.0 from 0.0, which == does not. The script prints the low
        // byte first, so this matches on a little-endian host.
        std::memcpy(bytes, &value, 8);
        char mine[17];
        // Each call writes two digits and a terminator that the next call overwrites; sixteen
        // digits and the last terminator fill the 17 characters.
        for (int i = 0; i < 8; ++i) std::snprintf(mine + 2 * i, 3, "%02x", bytes[i]);
        ASSERT_EQ(std::string(mine), hex) << text;
    }
    // Without this, a script that printed nothing or stopped early would pass.
    EXPECT_EQ(checked, 10000);
}

TEST(FloatParser, EdgesOfTheSyntax) {
    // Digits after the fifteenth count only as places: the final 67 becomes 00.
    EXPECT_EQ(ap::FloatParser::Parse("12345678901234567"), 12345678901234500.0);
    // The sign is tested apart, because the comparison with 0.0 below holds for either zero.
    EXPECT_TRUE(std::signbit(ap::FloatParser::Parse("-")));
    EXPECT_EQ(ap::FloatParser::Parse("-"), 0.0);
    EXPECT_EQ(ap::FloatParser::Parse("."), 0.0);
    EXPECT_EQ(ap::FloatParser::Parse("+"), 0.0);
    // An exponent mark without digits is accepted and changes nothing.
    EXPECT_EQ(ap::FloatParser::Parse("1e"), 1.0);
    EXPECT_EQ(ap::FloatParser::Parse("1000"), 1000.0);
    EXPECT_EQ(ap::FloatParser::Parse("0.000000000000000123"), 0.0);  // the fraction is too far down
    EXPECT_EQ(ap::FloatParser::Parse("1e20"), 1e20);
    EXPECT_EQ(ap::FloatParser::Parse("1e65535"), HUGE_VAL);  // the exponent wraps in 16 bits: 65535
    // Zero stays zero under a huge exponent; multiplying it by infinity would give NaN.
    EXPECT_EQ(ap::FloatParser::Parse("0e999"), 0.0);
    EXPECT_THROW(ap::FloatParser::PowerOfTen(15), ap::Error);
}

}  // namespace
