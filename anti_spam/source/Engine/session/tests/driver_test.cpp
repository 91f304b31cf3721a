#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "engine_harness.h"

namespace sessiontest {
namespace {

struct DriverRun {
    int status;
    std::string out;
};

// The driver's standard output and exit status; its log goes to `log`.
DriverRun RunDriver(const std::string& arguments, const std::string& log = "/dev/null") {
    const std::string command = vextest::DistPath("vex-check").string() + " " + arguments + " 2>" + log;
    FILE* pipe = popen(command.c_str(), "r");
    DriverRun run{-1, {}};
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Driver : public ::testing::Test {
protected:
    void WriteBase(const std::string& rules) {
        vextest::BaseBuilder().RuleChunks({kOptions, rules}).Write(dir_ / "base.fs");
    }
    std::string Message(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    std::string Base() const { return "--base " + (dir_ / "base.fs").string(); }

    vextest::TempDir dir_;
};

TEST_F(Driver, PrintsTheVerdictMethodAndHeaders) {
    WriteBase(
        "function Interpret(ctx) ctx:SetRegister(16, 3) ctx:SetRate(12)\n"
        "local h = ctx:GetHeaders(0) h:AddHeader('X-Quorix-Method', 'A') h:AddHeader('X-Quorix-Info', 'B')\n"
        "h:AddHeader('Subject-Tag', 'x') end");
    const std::string message = Message("m.eml", kMessage);
    const std::string log = (dir_ / "log").string();
    const DriverRun run = RunDriver(
        Base() + " --client 192.0.2.1 --helo mx.test --mail-from a@b.test --rcpt c@d.test " + message, log);
    std::ifstream in(log);
    EXPECT_EQ(run.status, 0) << run.out << std::string(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(run.out,
              message + ": result 1 (spam), rate 12, method A\n  Method: A\n  B\n  Subject-Tag: x\n");
}

TEST_F(Driver, ReportsFilesItCouldNotCheck) {
    WriteBase("function Interpret(ctx) error('x') end");
    const std::string message = Message("m.eml", kMessage);
    const DriverRun run = RunDriver(Base() + " " + message + " " + (dir_ / "missing").string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              message + ": error 29\n" + (dir_ / "missing").string() + ": error (can't read the file)\n");

    EXPECT_EQ(RunDriver(Base()).status, 2);
    EXPECT_EQ(RunDriver("--base " + (dir_ / "none.fs").string() + " " + message).status, 1);
}

TEST_F(Driver, TheTimeLimitApplies) {
    WriteBase("function Interpret(ctx) while true do end end");
    const std::string message = Message("m.eml", kMessage);
    const DriverRun run = RunDriver(Base() + " --timeout 100 " + message);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, message + ": error 36\n");
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

TEST_F(Driver, PrintsThePartsOfEachMessage) {
    WriteBase("function Interpret(ctx) end");
    const std::string message = vextest::FixturePath("nested.eml").string();
    const DriverRun run = RunDriver(Base() + " --mime " + message);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, message +
                           ": result -10 (no verdict), rate 0, method none\n"
                           "    0.0.0 text/plain; charset=\"us-ascii\" 6\n"
                           "    0.0.1 text/html; charset=\"us-ascii\" 12\n"
                           "    0.1 image/png 276\n");
}

}  // namespace
}  // namespace sessiontest
