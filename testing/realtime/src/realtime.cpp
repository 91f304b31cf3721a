/*
 * Runs outside tools (python3, openssl, tinyproxy) for tests and turns their output and files into
 * values. One-shot jobs go through a shell command line, where a failing exit status becomes an
 * exception; servers run under a LocalServer and exchange scripts, settings and logs through files
 * in the caller's directory. Binary records and datagrams cross the process boundary as hex.
 */
#include "testing/realtime/realtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vextest {

namespace fs = std::filesystem;

namespace {

const fs::path kHere = VEX_REALTIME_TESTING_DIR;

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'. Empty text gives '', still one
// argument.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Captures stdout only. Appending by count keeps zero bytes, and any non-zero status from pclose
// throws, dropping what was read.
std::string Output(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    const int status = pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return out;
}

void Run(const std::string& command) {
    Output(command + " >/dev/null 2>&1");
}

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    // The unnamed stream is closed at the semicolon, so the text is complete before the rename. A
    // reader of path then finds the old text or the new, never a part.
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, path);
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the index in range: byte 0xAF gives 10 and 15, hence "af", where a
    // signed char could shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string RtEncode(const std::string& kind, const std::string& json) {
    std::string hex = Output("python3 " + Quote((kHere / "rt_records.py").string()) + " " + kind + " " + Quote(json));
    // A trailing CR LF would pass for one more digit pair, on which std::stoi throws.
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
        hex.pop_back();
    }
    return FromHex(hex);
}

TestCertificates MakeTestCertificates(const fs::path& dir) {
    const std::string d = Quote(dir.string());
    fs::create_directories(dir);
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:rt.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    for (const std::string ca : {"ca", "other_ca"}) {
        // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
        Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + ca + " -keyout " + d + "/" + ca +
            ".key -out " + d + "/" + ca + ".pem");
    }
    // Both server certificates carry the same subject and extensions, so a client trusting only
    // ca.pem refuses "other" for its issuer, not for its host name.
    for (const auto& [name, ca] : {std::pair<std::string, std::string>{"server", "ca"}, {"other", "other_ca"}}) {
        Run("openssl req -newkey rsa:2048 -nodes -subj /CN=rt.test -keyout " + d + "/" + name + ".key -out " + d +
            "/" + name + ".csr");
        Run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
            "/" + ca + ".key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/" + name + ".pem");
    }
    TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "other.pem", dir / "other.key", {}};
    // The BEGIN and END markers stay, joined directly to the base64 text.
    for (char c : Slurp(certs.ca)) {
        if (c != '\n' && c != '\r') {
            certs.ca_line += c;
        }
    }
    return certs;
}

DeliveryServer::DeliveryServer(const fs::path& dir, const std::string& name, const fs::path& cert,
                               const fs::path& key, const std::string& script)
    : script_(dir / (name + ".json")), log_(dir / (name + ".log")) {
    WriteText(script_, script);
    // Append mode creates a missing log and keeps the contents of an existing one.
    std::ofstream(log_, std::ios::app).flush();
    server_ = std::make_unique<LocalServer>(std::vector<std::string>{
        "python3", (kHere / "delivery_server.py").string(), "--port", "{port}", "--cert", cert.string(), "--key",
        key.string(), "--script", script_.string(), "--log", log_.string()});
}

void DeliveryServer::SetScript(const std::string& json) {
    WriteText(script_, json);
}

std::string DeliveryServer::Log() const {
    return Slurp(log_);
}

AuthProxy::AuthProxy(const fs::path& dir, const std::string& user, const std::string& password)
    : log_(dir / "tinyproxy.log") {
    const fs::path conf = dir / "tinyproxy.conf.in";
    std::ofstream out(conf);
    out << "Port @PORT@\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_.string() << "\"\nLogLevel Info\n"
        << "MaxClients 10\nAllow 127.0.0.1\n";
    if (!user.empty()) {
        out << "BasicAuth " << user << " " << password << "\n";
    }
    // The stream stays in scope, so without this close the shell could read a file whose text is
    // still buffered.
    out.close();
    const std::string real = (dir / "tinyproxy.conf").string();
    // The port is unknown when the template is written, so sed puts it in as the command starts.
    // exec replaces the shell with tinyproxy, making the proxy itself the process that was
    // launched.
    server_ = std::make_unique<LocalServer>(std::vector<std::string>{
        "/bin/sh", "-c",
        "sed s/@PORT@/{port}/ " + Quote(conf.string()) + " > " + Quote(real) + " && exec tinyproxy -d -c " + Quote(real)});
}

std::string AuthProxy::Log() const {
    return Slurp(log_);
}

void SendDatagrams(uint16_t port, const std::vector<std::string>& datagrams) {
    std::string command = "python3 " + Quote((kHere / "send_datagrams.py").string()) + " " + std::to_string(port);
    for (const std::string& d : datagrams) {
        // An empty datagram needs explicit quotes or it would vanish from the argument list; hex
        // digits need none.
        command += " " + (d.empty() ? std::string("''") : ToHex(d));
    }
    Run(command);
}

}  // namespace vextest
