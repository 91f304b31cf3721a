// The stand-in updater's http(s) transport against a Python server on 127.0.0.1: certificates,
// statuses, sizes, redirects, a stalled server, plain http and a proxy with Basic authentication.
#include <chrono>
#include <filesystem>
#include <memory>

#include "sdk_fixture.h"
#include "testing/local_server.h"
#include "testing/realtime/realtime.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;

// Certificates and the update source are made once for the suite and only read by the tests. Each
// test starts its own server over them, with the faults it needs.
class UpdaterTransport : public SdkTest {
protected:
    static void SetUpTestSuite() {
        certificates_dir_ = std::make_unique<vextest::TempDir>();
        certificates_ = vextest::MakeTestCertificates(certificates_dir_->path());
        source_dir_ = std::make_unique<vextest::TempDir>();
        const fs::path small = source_dir_->path() / "core";
        CopySmallDefaultCore(small);
        const std::string tool = std::string(VEX_UPDATE_SOURCE_TOOL) + " --core '" + small.string() + "' --output '" +
                                 (source_dir_->path() / "upd").string() + "'";
        ASSERT_EQ(std::system(tool.c_str()), 0);
    }
    // certificates_ keeps its paths after this, so nothing may use them once the suite is torn
    // down.
    static void TearDownTestSuite() {
        certificates_dir_.reset();
        source_dir_.reset();
    }

    // Starts a server and sets url_ to match. other_ca matters only with tls. Call it again for a
    // new server; url_ then changes with the port.
    void Serve(const std::vector<std::string>& extra, bool tls = true, bool other_ca = false) {
        log_ = temp_ / "server.log";
        std::vector<std::string> argv{"/usr/bin/python3", VEX_UPDATE_SERVER, "--port", "{port}", "--root",
                                      source_dir_->path().string(), "--log", log_.string()};
        if (tls) {
            argv.insert(argv.end(), {"--cert", (other_ca ? certificates_.other_cert : certificates_.server_cert).string(),
                                     "--key", (other_ca ? certificates_.other_key : certificates_.server_key).string()});
        }
        // Options such as --missing or --stall come last, after the common ones.
        argv.insert(argv.end(), extra.begin(), extra.end());
        server_ = std::make_unique<vextest::LocalServer>(argv);
        url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port()) + "/upd";
    }

    // Makes the test CA the one the updater trusts. Each extra setting must end with its own
    // newline.
    void Configure(const std::string& extra = "") {
        temp_.Write("bases/updater/updater.conf", "ca_file=" + certificates_.ca.string() + "\n" + extra);
    }

    // Gives the server's log in the order of the requests; a log that does not exist yet gives an
    // empty list.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path core() const { return fs::path(bases()) / "core"; }

    static inline std::unique_ptr<vextest::TempDir> certificates_dir_, source_dir_;
    static inline vextest::TestCertificates certificates_;
    std::unique_ptr<vextest::LocalServer> server_;
    fs::path log_;
    std::string url_;
};

TEST_F(UpdaterTransport, FetchesTheIndexAndEachChangedFileOnce) {
    fs::create_directories(bases());
    fs::copy(source_dir_->path() / "core", core(), fs::copy_options::recursive);
    // The installed bases equal the source except for this file, so one download besides the index
    // is enough.
    temp_.Write("bases/core/black-dn.sqz", "changed");
    Configure();
    Serve({});
    Create();
    ASSERT_EQ(VEX_Update(engine_, url_.c_str(), 0), VEX_S_OK);
    // An exact list: a request for an unchanged file, or a repeated one, would fail here. It is
    // read before the second update, which can add requests of its own.
    EXPECT_EQ(Requests(), (std::vector<std::string>{"GET /upd/index/u1313g.xml", "GET /upd/core/black-dn.sqz"}));
    EXPECT_EQ(vextest::ReadFile(core() / "black-dn.sqz"), vextest::ReadFile(source_dir_->path() / "upd/core/black-dn.sqz"));
    EXPECT_EQ(VEX_Update(engine_, url_.c_str(), 0), VEX_S_NOTHING_TO_UPDATE);
}

TEST_F(UpdaterTransport, RefusesAndInstallsNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> server;
        bool tls;
        bool other_ca;
        int32_t expected;
    };
    // The codes tell the stages apart: what cannot be fetched is a failed update, a file that does
    // not fit the index is corrupted bases, and an unsigned index over plain http is an invalid
    // signature. Over https with the right CA, the other tests succeed without a key.
    const Case cases[] = {
        {"certificate of another CA", {}, true, true, VEX_E_UPDATE_FAILED},
        {"404 for one file", {"--missing", "/upd/core/data.set.keb"}, true, false, VEX_E_UPDATE_FAILED},
        {"a file longer than listed", {"--longer", "/upd/core/data.set.keb"}, true, false, VEX_E_BASES_CORRUPTED},
        {"redirect to ftp", {"--redirect", "/upd/core/data.set.keb=ftp://127.0.0.1/x"}, true, false, VEX_E_UPDATE_FAILED},
        {"redirect to a file", {"--redirect", "/upd/index/u1313g.xml=file:///etc/passwd"}, true, false, VEX_E_UPDATE_FAILED},
        {"plain http without a key", {}, false, false, VEX_E_BASES_INVALID_SIGNATURE},
    };
    Configure();
    Create();
    // One engine goes through all cases, so each must leave core without this file, or the next
    // case would fail for the wrong reason.
    for (const Case& c : cases) {
        Serve(c.server, c.tls, c.other_ca);
        EXPECT_EQ(VEX_Update(engine_, url_.c_str(), 0), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(core() / "data.set.keb")) << c.name;
        // Stops the server before the next is made; assigning in Serve alone would start the new
        // one while the old still ran.
        server_.reset();
    }
}

TEST_F(UpdaterTransport, GivesUpAStalledServerWithinTheLowSpeedLimit) {
    Configure("low_speed_seconds=1\n");
    // The index is still served and the stall comes at a listed file, so the limit is tried in the
    // middle of an update.
    Serve({"--stall", "/upd/core/data.set.keb"});
    Create();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VEX_Update(engine_, url_.c_str(), 0), VEX_E_UPDATE_FAILED);
    // The limit is one second; the other four leave room for start-up and a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(core() / "data.set.keb"));
}

TEST_F(UpdaterTransport, GoesThroughTheEnginesProxyWithBasicAuthentication) {
    vextest::AuthProxy proxy(temp_.path(), "updater", "s3cret");
    Configure();
    Serve({});
    Create();
    ASSERT_EQ(VEX_SetProxySettings(engine_, "127.0.0.1", proxy.port(), "updater", "s3cret", VEX_PROXY_AUTH_BASIC),
              VEX_S_OK);
    EXPECT_EQ(VEX_Update(engine_, url_.c_str(), 0), VEX_S_OK);
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
}

}  // namespace
}  // namespace sdk_test
