/*
 * Turns a command line into options, options into the engine's envelope and check settings, and
 * results into lines of text. A driver calls ParseArguments first, then for each file ReadFile,
 * SetEnvelope and CheckOptions, and prints with PrintVerdict and PrintHeader or with PrintResult.
 * Functions that can fail on user input return the reason as text, empty on success, except
 * SetEnvelope, which returns false. The envelope only borrows the strings of Options, which must
 * therefore outlive the check.
 */
#pragma once

// What the command-line drivers of the engine share: their options, the envelope and check
// options they give the engine, and how they print a result.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "EngineRecords.h"
#include "VEXEnvelope.h"

namespace vexcheck {

// The system's words for an error, as the rest of a line of ours.
inline std::string ErrorText(int error) {
    // A fixed wording for the commonest case; other errors take the system's text with a small
    // first letter, so "Permission denied" becomes "permission denied".
    if (error == ENOENT)
        return "no such file";
    std::string text = strerror(error);
    if (!text.empty())
        text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Why a path cannot be read as one file of at most `limit` bytes, or "" when it can.
inline std::string OpenFault(const std::string& path, int* fd_out, uint64_t limit = UINT64_MAX) {
    // O_NONBLOCK keeps the open of a named pipe without a writer from hanging before the type test
    // below can refuse it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return ErrorText(errno);
    // The tests use the open descriptor and not the path, so they apply to the very file that is
    // read later.
    struct stat info {};
    std::string fault;
    if (fstat(fd, &info) != 0)
        fault = ErrorText(errno);
    else if (S_ISDIR(info.st_mode))
        fault = "a folder";
    else if (!S_ISREG(info.st_mode))
        fault = "not a regular file";
    else if (static_cast<uint64_t>(info.st_size) > limit)
        fault = "larger than 4 GiB";
    // On a fault the descriptor is closed and fd_out left untouched. On success the caller owns
    // the descriptor and has to close it.
    if (!fault.empty()) {
        close(fd);
        return fault;
    }
    *fd_out = fd;
    return "";
}

// The whole file, or why it cannot be read. The engine takes messages of up to 4 GiB.
inline std::string ReadFile(const std::string& path, std::string* bytes) {
    int fd = -1;
    // The limit is 4294967295 bytes, so a file of exactly 4 GiB is already refused. It keeps the
    // size within the 32-bit field that carries it.
    std::string fault = OpenFault(path, &fd, UINT32_MAX);
    if (!fault.empty())
        return fault;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has failed without consuming anything, so it is simply
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fault = ErrorText(errno);
        // Zero is the end of the file and a negative count an error; both leave by the break so
        // that the descriptor is closed below.
        if (n <= 0)
            break;
        // The data is appended, so the caller passes an empty string. After a fault it may hold
        // part of the file.
        bytes->append(buffer, static_cast<size_t>(n));
        // The size is tested again because the file can grow after OpenFault has looked at it.
        if (bytes->size() > UINT32_MAX) {
            fault = "larger than 4 GiB";
            break;
        }
    }
    close(fd);
    return fault;
}

// Returns a literal for any code, never null, so the result can go straight to printf.
inline const char* ResultName(int32_t code) {
    switch (code) {
        case -1:
            return "not checked";
        case -10:
            return "no verdict";
        case 0:
            return "not spam";
        case 1:
            return "spam";
        case 2:
            return "probable spam";
        case 3:
            return "automatic reply";
        case 4:
            return "black-listed";
        case 5:
            return "trusted source";
        case 6:
            return "mass mail";
        default:
            return "unknown";
    }
}

struct Options {
    std::string base;
    std::string libs;
    std::string client;
    std::string helo;
    std::string mail_from;
    std::vector<std::string> recipients;
    uint32_t timeout = 0;
    bool dns = false;
    bool mime = false;
    bool auth = false;
    bool verbose = false;
    bool help = false;
    std::vector<std::string> files;
};

// What is wrong with the arguments, or "" when they can be run.
inline std::string ParseArguments(int argc, char** argv, Options* options) {
    // Each row ties an option to the member it fills, so another text option needs only a member
    // and a row. A repeated option overwrites the earlier value, whereas --rcpt collects them.
    static const std::pair<const char*, std::string Options::*> kTextOptions[] = {
        {"--base", &Options::base},
        {"--libs", &Options::libs},
        {"--client", &Options::client},
        {"--helo", &Options::helo},
        {"--mail-from", &Options::mail_from}};
    static const std::pair<const char*, bool Options::*> kFlags[] = {
        {"--mime", &Options::mime}, {"--auth", &Options::auth}, {"--verbose", &Options::verbose}, {"--help", &Options::help}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto* flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                        [&](const auto& option) { return arg == option.first; });
        if (flag != std::end(kFlags)) {
            options->*flag->second = true;
            continue;
        }
        // A lone "-" is not an option and ends up among the files.
        if (arg.size() > 1 && arg[0] == '-') {
            const auto* text_option = std::find_if(std::begin(kTextOptions), std::end(kTextOptions),
                                                   [&](const auto& option) { return arg == option.first; });
            const bool known = text_option != std::end(kTextOptions) || arg == "--rcpt" ||
                               arg == "--timeout" || arg == "--dns";
            if (!known)
                return "unknown option " + arg;
            if (i + 1 >= argc)
                return arg + ": missing value";
            // The next argument is taken as the value whatever it looks like: "--helo --mime" sets
            // the name to "--mime" and does not turn the flag on.
            const std::string text = argv[++i];
            if (text_option != std::end(kTextOptions)) {
                options->*text_option->second = text;
            } else if (arg == "--rcpt") {
                options->recipients.push_back(text);
            } else if (arg == "--timeout") {
                char* end = nullptr;
                // strtoull sets errno on overflow but does not clear it on success, so an old
                // ERANGE would otherwise be taken for a new one.
                errno = 0;
                const unsigned long long ms = strtoull(text.c_str(), &end, 10);
                // strtoull would accept leading spaces and a sign, so the first character must be
                // a digit. The end pointer catches trailing text: "12x" stops at the x and is
                // refused.
                if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])) || *end != '\0')
                    return "--timeout: not a number: " + text;
                // The second test covers numbers that fit strtoull but not the 32-bit field, such
                // as 4294967296.
                if (errno == ERANGE || ms > UINT32_MAX)
                    return "--timeout: out of range: " + text;
                options->timeout = static_cast<uint32_t>(ms);
            } else if (text == "on" || text == "off") {
                options->dns = text == "on";
            } else {
                return "--dns: expected on or off";
            }
            continue;
        }
        options->files.push_back(arg);
    }
    // Help is settled before the required arguments are looked for, so --help works alone. A fault
    // met in the loop above still comes first.
    if (options->help)
        return "";
    if (options->base.empty())
        return "missing --base <base file>";
    if (options->files.empty())
        return "no message file";
    return "";
}

// False for a client address that is neither IPv4 nor IPv6.
inline bool SetEnvelope(const Options& given, VEXEnvelope* envelope, std::vector<const char*>* recipients) {
    if (!given.client.empty()) {
        in_addr v4{};
        in6_addr v6{};
        if (inet_pton(AF_INET, given.client.c_str(), &v4) == 1) {
            memcpy(&envelope->client_address, &v4, 4);
            reinterpret_cast<uint8_t*>(&envelope->client_address)[4] = 32;
        } else if (inet_pton(AF_INET6, given.client.c_str(), &v6) == 1) {
            memcpy(envelope->client_address_v6.p, &v6, 16);
        } else {
            return false;
        }
    }
    // An option left empty is handed over as null and not as an empty string.
    envelope->helo_name = given.helo.empty() ? nullptr : given.helo.c_str();
    envelope->mail_from = given.mail_from.empty() ? nullptr : given.mail_from.c_str();
    for (const std::string& rcpt : given.recipients)
        recipients->push_back(rcpt.c_str());
    // The array pointer is taken only after the last push_back, since a growing vector moves its
    // storage. The vector must stay alive and unchanged while the envelope is in use.
    envelope->recipients =
        recipients->empty() ? nullptr : reinterpret_cast<decltype(envelope->recipients)>(recipients->data());
    envelope->recipients_count = static_cast<uint32_t>(recipients->size());
    return true;
}

inline EngineCheckOptions CheckOptions(const Options& given) {
    // Whatever is not set below keeps the value from MimeCheckOptions. The single --dns switch
    // governs all six network options, so with it off, the default, none of them is on.
    EngineCheckOptions options = MimeCheckOptions();
    options.check_timeout = given.timeout;
    options.use_DNS = given.dns ? 1 : 0;
    options.use_SPF = options.use_DNS;
    options.use_DNSBL = options.use_DNS;
    options.use_SURBL = options.use_DNS;
    // The bases' own zones ("RBLS") are the default lists.
    options.use_DNSBL_default_list = options.use_DNS;
    options.use_SURBL_default_list = options.use_DNS;
    return options;
}

// The verdict line of a checked file; its result headers follow, each by PrintHeader.
inline void PrintVerdict(const std::string& path, int32_t code, uint32_t rate, const char* method) {
    // A null method is printed as empty text, because printf has no defined behaviour for a null
    // "%s". A black-listed file gives, for example, "a.eml: result 4 (black-listed), rate 100,
    // method black list".
    printf("%s: result %d (%s), rate %u, method %s\n", path.c_str(), code, ResultName(code), rate,
           method != nullptr ? method : "");
}

inline void PrintHeader(const char* header) {
    printf("  %s\n", header);
}

// For drivers that hold the engine's own result record. Those with another result type call
// PrintVerdict and PrintHeader themselves and get the same lines.
inline void PrintResult(const std::string& path, const EngineCheckResult& result) {
    PrintVerdict(path, result.code, result.rate, result.method);
    for (uint32_t i = 0; i < result.header_count; ++i)
        PrintHeader(result.headers[i]);
}

}  // namespace vexcheck
