/*
 * Runs the vex-check program as a child process and checks its exit status and what it prints. The
 * fixture writes a base and message files into a temporary folder, RunDriver passes their paths on
 * a command line, and the tests compare the whole output or look for one line in it. In these
 * tests status 2 stands for a bad command line, 1 for a base that can't be opened or a message
 * that couldn't be checked, and 0 for a completed run. Verdicts go to standard output and the log
 * to standard error, which are captured apart.
 */
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "engine_harness.h"

namespace sessiontest {
namespace {

// A status of -1 means the program couldn't be started or didn't exit by itself, for example
// because a signal ended it.
struct DriverRun {
    int status;
    std::string out;
};

// The driver's standard output and exit status; its log goes to `log`.
DriverRun RunDriver(const std::string& arguments, const std::string& log = "/dev/null") {
    // popen hands this string to a shell and nothing is quoted, so the arguments are split at
    // spaces and paths must not contain any. The redirection keeps the log out of the captured
    // output.
    const std::string command = vextest::DistPath("vex-check").string() + " " + arguments + " 2>" + log;
    FILE* pipe = popen(command.c_str(), "r");
    DriverRun run{-1, {}};
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    // The pipe is drained to its end before pclose, since a child with much to print would
    // otherwise be cut off while writing. Appending by count keeps zero bytes too.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, n);
    const int status = pclose(pipe);
    // The exit code is meaningful only after a normal exit, so WIFEXITED is asked first.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Driver : public ::testing::Test {
protected:
    // The file name is fixed, so a second call in one test replaces the base that Base() points
    // to. The options chunk goes in front of the test's own rules.
    void WriteBase(const std::string& rules) {
        vextest::BaseBuilder().RuleChunks({kOptions, rules}).Write(dir_ / "base.fs");
    }
    std::string Message(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are on disk
        // before the driver is started with the returned path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    std::string Base() const { return "--base " + (dir_ / "base.fs").string(); }

    // GoogleTest makes a new fixture object for each test, so files never carry over from one test
    // to the next.
    vextest::TempDir dir_;
};

TEST_F(Driver, PrintsTheVerdictMethodAndHeaders) {
    // The three headers cover three ways of printing: X-Quorix-Method supplies the method in the
    // summary and a "Method: A" line, X-Quorix-Info is shown by its value alone, and another
    // header is shown with its name.
    WriteBase(
        "function Interpret(ctx) ctx:SetRegister(16, 3) ctx:SetRate(12)\n"
        "local h = ctx:GetHeaders(0) h:AddHeader('X-Quorix-Method', 'A') h:AddHeader('X-Quorix-Info', 'B')\n"
        "h:AddHeader('Subject-Tag', 'x') end");
    const std::string message = Message("m.eml", kMessage);
    const std::string log = (dir_ / "log").string();
    const DriverRun run = RunDriver(
        Base() + " --client 192.0.2.1 --helo mx.test --mail-from a@b.test --rcpt c@d.test " + message, log);
    std::ifstream in(log);
    // The log is added to the failure message, because the reason for a bad status is found there
    // and not in the output.
    EXPECT_EQ(run.status, 0) << run.out << std::string(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(run.out,
              message + ": result 1 (spam), rate 12, method A\n  Method: A\n  B\n  Subject-Tag: x\n");
}

TEST_F(Driver, ReportsFilesItCouldNotCheck) {
    // The rule raises an error, so the readable message fails with code 29. The missing file after
    // it still gets its own line, which shows that the first failure doesn't stop the run.
    WriteBase("function Interpret(ctx) error('x') end");
    const std::string message = Message("m.eml", kMessage);
    const DriverRun run = RunDriver(Base() + " " + message + " " + (dir_ / "missing").string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, message + ": error 29\n" + (dir_ / "missing").string() + ": error no such file\n");

    // No message file at all is a usage error, status 2, while a base that doesn't exist gives 1.
    EXPECT_EQ(RunDriver(Base()).status, 2);
    EXPECT_EQ(RunDriver("--base " + (dir_ / "none.fs").string() + " " + message).status, 1);
}

// Whether a whole line of the text matches the pattern ("*" for any text).
bool HasLine(const std::string& text, const std::string& pattern) {
    // With flags 0 the star also matches slashes, so it can stand for a path. Parentheses are
    // plain characters to fnmatch, but a question mark or square bracket in a pattern is special.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (fnmatch(pattern.c_str(), line.c_str(), 0) == 0)
            return true;
    return false;
}

// Each bad argument, base and message file gives one line that says what is wrong; the files
// after a bad one are still checked.
TEST_F(Driver, SaysWhatIsWrongWithEachArgumentBaseAndFile) {
    WriteBase("function Interpret(ctx) end");
    const std::string good = Message("good.eml", kMessage);
    const std::string empty = Message("empty.eml", "");
    const std::string text = Message("text.fs", "not a base\n");
    const std::string zero = Message("zero.fs", "");
    const std::string old = (dir_ / "old.fs").string();
    // This base has the same rules as the good one and differs in its version, so the refusal must
    // come from the version check.
    vextest::BaseBuilder()
        .Version(6, 1, 1, 26)
        .RuleChunks({kOptions, "function Interpret(ctx) end"})
        .Write(old);
    const std::string missing = (dir_ / "missing").string();
    const std::string folder = dir_.path().string();
    // This line appears in the output just when the good message was really checked, which is how
    // good_checked is tested.
    const std::string checked = good + ": result -10 (no verdict), rate 0, method none";
    const std::string cant_open = "vex-check: can't open base ";
    struct Case {
        std::string arguments;
        int status;
        std::string line;  // on standard error when it starts with "vex-check: ", else on the output
        bool good_checked;
    };
    // A bad argument or base ends the run before the good message is reached, so good_checked is
    // false there. A folder, a missing file or a device costs status 1 but the good message after
    // it is still checked. An empty message counts as checked, with status 0, and --verbose adds a
    // note about it.
    const Case cases[] = {
        {"", 2, "vex-check: missing --base <base file>", false},
        {"--help " + Base(), 0, "usage: vex-check --base <base file> *", false},
        {"--bogus " + Base() + " " + good, 2, "vex-check: unknown option --bogus", false},
        {"--timeout abc " + Base() + " " + good, 2, "vex-check: --timeout: not a number: abc", false},
        {"--dns maybe " + Base() + " " + good, 2, "vex-check: --dns: expected on or off", false},
        {Base() + " --mime", 2, "vex-check: no message file", false},
        {good, 2, "vex-check: missing --base <base file>", false},
        {"--base " + missing + " " + good, 1, cant_open + missing + ": error * (no such file)", false},
        {"--base " + text + " " + good, 1, cant_open + text + ": error * (not a base file (bad magic))",
         false},
        {"--base " + zero + " " + good, 1, cant_open + zero + ": error * (empty file)", false},
        {"--base " + old + " " + good, 1, cant_open + old + ": error * (a base of another version)", false},
        {Base() + " " + folder + " " + good, 1, folder + ": error a folder", true},
        {Base() + " " + missing + " " + good, 1, missing + ": error no such file", true},
        {Base() + " /dev/null " + good, 1, "/dev/null: error not a regular file", true},
        {Base() + " " + empty + " " + good, 0, empty + ": result -10 (no verdict), rate 0, method none",
         true},
        {Base() + " --verbose " + empty + " " + good, 0, "vex-check: " + empty + ": empty message", true},
    };
    // The shell truncates this file at the start of each run, so the cases can share it without
    // seeing each other's log.
    const std::string log = (dir_ / "log").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const DriverRun run = RunDriver(c.arguments, log);
        std::ifstream in(log);
        const std::string errors(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(run.status, c.status);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. "vex-check: no message file" is looked for in the log, while "usage: vex-check
        // ..." is looked for in the output.
        EXPECT_TRUE(HasLine(c.line.rfind("vex-check: ", 0) == 0 ? errors : run.out, c.line))
            << run.out << errors;
        EXPECT_EQ(HasLine(run.out, checked), c.good_checked) << run.out;
        // A sanitizer report goes to standard error, so a memory error shows up here even when the
        // expected line was printed.
        EXPECT_EQ(errors.find("AddressSanitizer"), std::string::npos) << errors;
        // Without a service locator there is no shingles searcher to miss.
        EXPECT_EQ(errors.find("shingles searcher") != std::string::npos,
                  c.arguments.find("--verbose") != std::string::npos)
            << errors;
    }
}

TEST_F(Driver, TheTimeLimitApplies) {
    // The rule never returns, so the run can end only if the 100 ms limit stops it. The message is
    // then reported with error 36 and the status is 1.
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
    // The dotted number is the path to a part: 0.0.1 is the second child of the first child of the
    // root 0. The expected output has no line for 0 or 0.0, the containers, only for the parts
    // inside them.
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
