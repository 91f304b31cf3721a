#pragma once

// The two subject parsers: the IP parser takes the first dotted quad of an IP-address subject and
// adds it in reverse-lookup order; the domain parser adds the domain of the first e-mail address
// of any other subject (or the whole text when it holds no address). Both match a pattern
// compiled once with PCRE; a parser changes nothing when it parses, so threads share it.

#include <pcre.h>

#include "data_interfaces.h"
#include "oxa/rtl/service_strategy.h"

namespace repute::data {

class RequestParser : public IRequestParser, public oxa::ObjectRootEx<oxa::StoreServiceStrategy> {
public:
    using Interfaces = oxa::Interfaces<IRequestParser>;

    explicit RequestParser(oxa::IServiceLocator* locator);
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    oxa::result_t Init(const oxa::string_t& pattern);

protected:
    // The PCRE result of one unanchored match of the subject's text, with its captured pairs;
    // false (and the info line) when the parser is not asked about this subject.
    bool Match(const ReputationSubject& subject, int* ovector, int* rc);

    oxa::string_t pattern_;
    pcre* compiled_ = nullptr;
};

class IpParser : public RequestParser {
public:
    using RequestParser::RequestParser;
    oxa::result_t Parse(const ReputationSubject& subject, IDwcRequest* request) override;
    bool CanParse(const ReputationSubject& subject) override;
};

class DomainParser : public RequestParser {
public:
    using RequestParser::RequestParser;
    oxa::result_t Parse(const ReputationSubject& subject, IDwcRequest* request) override;
    bool CanParse(const ReputationSubject& subject) override;
};

// A quad neither beginning nor ending inside a longer run of digits, so that 256.1.1.1 does not
// name host 56.1.1.1 reversed; group 1 is the quad.
extern const oxa::string_t kIpPattern;
// Group 1: the run after the first at sign up to white space, another at sign or '>'.
extern const oxa::string_t kDomainPattern;

oxa::result_t CreateRequestParser(oxa::clsid_t clsid, oxa::IServiceLocator* locator, IRequestParser** parser);

}  // namespace repute::data

namespace repute {

// The dotted quad (shorter than 16 characters, four decimal numbers up to 255; anything after the
// fourth is not looked at) written fourth number first: 010.001.002.003 gives 3.2.1.10. The
// parser gives only its tracer, for the debug line of a text that is no address.
oxa::result_t ParseIpv4Text(data::RequestParser* parser, const oxa::string_t& dotted, oxa::string_t* out);

}  // namespace repute
