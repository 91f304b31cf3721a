/*
 * Finds an IP address or a mail domain in a subject's text and adds it to the request.
 * CreateRequestParser builds the parser for a class id and compiles its pattern before handing it
 * out; after that, Parse only reads the parser. Parse goes through Match, which asks CanParse and
 * runs PCRE, and then turns captured offsets into entries. The IP parser also passes its capture
 * through ParseIpv4Text, which checks and reverses it.
 */
#include "request_parser.h"

#include <charconv>
#include <climits>

#include "oxa/rtl/factory.h"
#include "trace_line.h"

namespace repute::data {
namespace {

// PCRE wants three ints per pair: 99 in all, of which the first 66 hold start and end offsets and
// the last 33 are its workspace.
constexpr int kCapturedPairs = 33;

}  // namespace

const oxa::string_t kIpPattern(
    "(?<![0-9])((?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))(?![0-9])");
const oxa::string_t kDomainPattern("[^@\\s<]*@([^@\\s>]+)");

RequestParser::RequestParser(oxa::IServiceLocator* locator) : ObjectRootEx(locator), pattern_(GetAllocator()) {}

RequestParser::~RequestParser() {
    if (compiled_ != nullptr) {
        pcre_free(compiled_);
    }
}

oxa::result_t RequestParser::Init(const oxa::string_t& pattern) {
    pattern_ = pattern;
    const char* error = nullptr;
    int offset = 0;
    compiled_ = pcre_compile(pattern_.c_str(), 0, &error, &offset, nullptr);
    if (compiled_ == nullptr) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Init", " Can't compile regex ", pattern_, " error: ",
                  error != nullptr ? error : "(null)", " at ", offset);
        return code::kUnexpected;
    }
    return code::kSuccess;
}

// When it returns false, ovector and rc are untouched. PCRE takes the length as an int, so a
// longer text is reported as a bad length instead of being cut by the cast.
bool RequestParser::Match(const ReputationSubject& subject, int* ovector, int* rc) {
    if (!CanParse(subject)) {
        TraceLine(GetTracer(), oxa::trace_level::Info, "Parse", " won't do any parse cause CanParse return false");
        return false;
    }
    *rc = subject.text.size() > static_cast<size_t>(INT_MAX)
              ? PCRE_ERROR_BADLENGTH
              : pcre_exec(compiled_, nullptr, subject.text.data(), static_cast<int>(subject.text.size()), 0, 0,
                          ovector, kCapturedPairs * 3);
    return true;
}

bool IpParser::CanParse(const ReputationSubject& subject) {
    return subject.kind == kSubjectIpAddress && !subject.text.empty();
}

oxa::result_t IpParser::Parse(const ReputationSubject& subject, IDwcRequest* request) {
    int ovector[kCapturedPairs * 3];
    int rc = 0;
    if (!Match(subject, ovector, &rc)) {
        return code::kSuccess;
    }
    if (rc == PCRE_ERROR_NOMATCH) {
        TraceLine(GetTracer(), oxa::trace_level::Info, "Parse", " String ", subject.text, " didn't match with regex ",
                  pattern_);
    } else if (rc < 0) {
        TraceLine(GetTracer(), oxa::trace_level::Error, "Parse", " Error while matching ", subject.text,
                  " with regex ", pattern_);
    }
    // Pair 0 is the whole match, so groups start at 1. After a failed match rc is negative and the
    // loop does not run.
    for (int group = 1; group < rc; ++group) {
        if (ovector[2 * group] < 0) {
            continue;
        }
        const oxa::string_t quad(subject.text.data() + ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group],
                                 GetAllocator());
        oxa::string_t reversed(GetAllocator());
        if (ParseIpv4Text(this, quad, &reversed) >= 0) {
            request->Add(reversed);
        }
    }
    return code::kSuccess;
}

bool DomainParser::CanParse(const ReputationSubject& subject) {
    return subject.kind != kSubjectIpAddress && subject.kind != kSubjectIgnored;
}

oxa::result_t DomainParser::Parse(const ReputationSubject& subject, IDwcRequest* request) {
    int ovector[kCapturedPairs * 3];
    int rc = 0;
    if (!Match(subject, ovector, &rc)) {
        return code::kSuccess;
    }
    // Any negative result lands here, not just a missing match: a text too long for PCRE is also
    // added whole.
    if (rc < 0) {
        request->Add(subject.text);
        return code::kSuccess;
    }
    for (int group = 1; group < rc; ++group) {
        if (ovector[2 * group] < 0) {
            continue;
        }
        request->Add(oxa::string_t(subject.text.data() + ovector[2 * group],
                                   ovector[2 * group + 1] - ovector[2 * group], GetAllocator()));
    }
    return code::kSuccess;
}

oxa::result_t CreateRequestParser(oxa::clsid_t clsid, oxa::IServiceLocator* locator, IRequestParser** parser) {
    if (locator == nullptr || parser == nullptr || (clsid != kIpParserClass && clsid != kDomainParserClass)) {
        return code::kBadParser;
    }
    oxa::RefPtr<IRequestParser> created;
    const oxa::result_t rc =
        clsid == kIpParserClass ? oxa::CreateLocatorObject<IpParser>(locator, IRequestParser::iid, created.OutVoid())
                                : oxa::CreateLocatorObject<DomainParser>(locator, IRequestParser::iid, created.OutVoid());
    if (rc < 0) {
        return rc;
    }
    // The cast holds because both classes that can be created here derive from RequestParser. If
    // Init fails, created releases the object and *parser is not written.
    const oxa::result_t init =
        static_cast<RequestParser*>(created.get())->Init(clsid == kIpParserClass ? kIpPattern : kDomainPattern);
    if (init < 0) {
        return init;
    }
    *parser = created.Detach();
    return oxa::result::NoError;
}

}  // namespace repute::data

namespace repute {

// out is cleared before dotted is read, so they must be different strings; after a failure out is
// empty.
oxa::result_t ParseIpv4Text(data::RequestParser* parser, const oxa::string_t& dotted, oxa::string_t* out) {
    out->clear();
    uint32_t numbers[4] = {};
    bool address = dotted.size() < 16;
    size_t at = 0;
    for (int i = 0; address && i < 4; ++i) {
        if (i > 0) {
            address = at < dotted.size() && dotted[at] == '.';
            ++at;
        }
        size_t digits = 0;
        uint64_t value = 0;  // at most 15 digits
        while (address && at < dotted.size() && dotted[at] >= '0' && dotted[at] <= '9') {
            value = value * 10 + static_cast<uint64_t>(dotted[at] - '0');
            ++at;
            ++digits;
        }
        // An empty number, as in 1..2.3, fails on digits, and 256 fails on value.
        address = address && digits > 0 && value <= 255;
        numbers[i] = static_cast<uint32_t>(value);
    }
    if (!address) {
        TraceLine(parser->GetTracer(), oxa::trace_level::Debug, dotted, " is not an ip address");
        return oxa::result::Code(0x8000004b);
    }
    for (int i = 3; i >= 0; --i) {
        // Each number was checked against 255, so it has three digits at most and to_chars cannot
        // run out of room.
        char text[4];
        const auto written = std::to_chars(text, text + sizeof text, numbers[i]);
        out->append(text, static_cast<size_t>(written.ptr - text));
        if (i > 0) {
            out->push_back('.');
        }
    }
    return oxa::result::NoError;
}

}  // namespace repute
