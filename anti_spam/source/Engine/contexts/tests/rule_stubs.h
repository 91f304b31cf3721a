/*
 * Turns a sub-context that implements part of the rule interface into a class a test can
 * construct, by overriding other operations with empty answers. One template serves the IVH side
 * and the other the PQM side; each takes the sub-context as its base class and leaves out the
 * operations expected from it. A call to a left-out operation goes to the sub-context, while a
 * call to a listed one ends in a stub. The stubs keep no state.
 */
#pragma once

// Answers "nothing" for every rule operation a sub-context leaves to the message check, so that
// tests can make the sub-contexts on their own.

#include <cstdint>

#include "InterpreterAPI.h"
#include "pqm/pqm_types.h"

// Complete here only for the operation's empty answer.
struct MimeReceivedIterator {
    // The defaults matter for the empty answer: return {} gives a null entity at position 0.
    // rule_op_stubs.h defines a struct of the same name, so one source file can't include both
    // headers.
    const void* entity = nullptr;
    int32_t position = 0;
};

// Leaves IVHCheck, IvhCheckCustomSignature and the QR code operations to Base. An operation the
// base already implements must not be added here, since this override would win and the test would
// exercise the stub. If the interface gains a pure virtual operation that neither side defines,
// the class becomes abstract and tests that create it stop compiling. The inherited constructors
// let a test pass the arguments of the base unchanged.
template <class Base>
class WithoutIVHRules : public Base {
public:
    using Base::Base;
    // Nothing is stored: SetAttribute answers false, and a later GetAttribute of the same name
    // gives null.
    bool SetAttribute(const char* name, const char* value) override { return {}; }
    const char* GetAttribute(const char* name) override { return {}; }
    bool DelAttribute(const char* name) override { return {}; }
    void DelAllAttributes() override {}
    int GetRegister(unsigned index) override { return {}; }
    // The value is dropped, so setting register 3 to 7 and reading it back gives 0. The false is
    // the refusal a caller would see.
    bool SetRegister(unsigned index, int value) override { return {}; }
    bool AddRegister(unsigned index, int delta) override { return {}; }
    int GetRate() override { return {}; }
    bool SetRate(int rate) override { return {}; }
    bool AddRate(int delta) override { return {}; }
    // The length is not written in this or the other text getters. A caller has to check for the
    // null result before using its length variable, or set it to 0 beforehand.
    const char* GetPrologRAW(size_t* length) override { return {}; }
    const char* GetEpilogRAW(size_t* length) override { return {}; }
    const char* GetSubjectUTF8(size_t* length) override { return {}; }
    const char* GetHeadersRAW(size_t* length) override { return {}; }
    size_t GetMsgSize() override { return {}; }
    size_t GetMsgBodySize() override { return {}; }
    // Starting an iteration does nothing, and the getter that belongs to it answers null at once,
    // so a loop that runs until null has no passes.
    void AddressBookIteratorStart() override {}
    size_t AddressBookSize() override { return {}; }
    const char* GetAddressBookEmail(size_t* length) override { return {}; }
    void MsgUrlsIteratorStart(bool without_duplicates) override {}
    size_t GetMsgUrlsCount() override { return {}; }
    size_t GetMsgUrlsCountWithoutDups() override { return {}; }
    const char* GetMsgUrl(size_t* length) override { return {}; }
    size_t GetPdfUrlsCount() override { return {}; }
    const char* GetPdfUrl(size_t index, size_t* length) override { return {}; }
    size_t GetAllUrlsCount() override { return {}; }
    const char* GetAllUrl(size_t index, size_t* length) override { return {}; }
    void MsgPartsIteratorStart(int type) override {}
    const char* GetMsgPartData(size_t* length) override { return {}; }
    const void* GetMsgPartCFResult(size_t* length) override { return {}; }
    // Objects are answered with null pointers, so their types can stay declared but incomplete
    // here.
    const mime::Attachment* GetMsgPartAttachment() override { return {}; }
    Features::IHtmlFeaturesReader* GetHtmlFeatures() override { return {}; }
    ContentEntityIterator* GetCEIterator() override { return {}; }
    int GetCategoryID(const char* category) override { return {}; }
    int GetCategoryIDFromMsgPartData(const void* cf_result, int index) override { return {}; }
    // False is the result, and the flag keeps whatever the caller put in it; a test that looks at
    // the flag has to set it first.
    bool CheckRecentTerms(bool* flag) override { return {}; }
    bool CheckTermsByCategory(const char* category, bool* flag) override { return {}; }
    const char* GetMD5OfWorkedTermsByCategory(const char* category) override { return {}; }
    const char* GetMD5OfRecentSamples() override { return {}; }
    VEXHeaders* GetHeaders(int which) override { return {}; }
    MimeReceivedIterator GetReceivedIterator() override { return {}; }
    unsigned CallDNSChecker() override { return {}; }
    unsigned CallFilter(bool* flag) override { return {}; }
    unsigned CallIVH() override { return {}; }
    bool IsIPLocalOrZero() override { return {}; }
    unsigned CallPQM() override { return {}; }
    bool PQMSendNotify(unsigned a, int b) override { return {}; }
    bool PQMMatch(unsigned index) override { return {}; }
    unsigned PQMSpamWeight() override { return {}; }
    unsigned SetPqm1Enabled(bool enabled) override { return {}; }
    unsigned SetPqm2Enabled(bool enabled) override { return {}; }
    const VEXEnvelope* GetEnvelope() override { return {}; }
    // The index is ignored: 0 and 1000 both get an empty record.
    query_res_t PQM2GetQuery(unsigned index) override { return {}; }
    unsigned PQMMakeShinglesFromMIME(unsigned mode) override { return {}; }
    ShinglesArr GetBuiltShingles() override { return {}; }
    size_t PQMShortShinglesDistanceForResponse(size_t query_number, size_t hash_number) override { return {}; }
    // Answers 0, not the -1 that the PQM tests expect for a response that isn't there, so the stub
    // can't be used to test for absence.
    int PQMIndexInDBForResponse(size_t query_number, size_t hash_number) override { return {}; }
    unsigned PQM2ProtocolVersion() override { return {}; }
    unsigned CheckQuarantineCRC(unsigned crc) override { return {}; }
    bool DNSChecker_IsMailFromRoutable() override { return {}; }
    bool DNSChecker_IPFromNotInDNS() override { return {}; }
    int DNSChecker_UserDNSBLResult() override { return {}; }
    int DNSChecker_DNSBLResult(int list) override { return {}; }
    int DNSChecker_UserSURBLResult() override { return {}; }
    int DNSChecker_SURBLResult(int list) override { return {}; }
    int DNSChecker_VEXSURBLResult(int list) override { return {}; }
    int DNSChecker_SPFResult() override { return {}; }
    int ResolveSpf(const char* ip, const char* mail_from, const char* helo, unsigned flag) override { return {}; }
    // The const belongs to the signature: without it this would be another function and override
    // would not compile.
    const char* GetSpfResolvedDomain() const override { return {}; }
    bool IPInUserBlackIPList() override { return {}; }
    bool IPInUserWhiteIPList() override { return {}; }
    bool EmailInUserBlackEmailList(const char* email) override { return {}; }
    bool EmailInUserWhiteEmailList(const char* email) override { return {}; }
    int UserBlackPhrasesFoundInTextRate() override { return {}; }
    bool UserBlackPhrasesFoundInText() override { return {}; }
    int UserWhitePhrasesFoundInTextRate() override { return {}; }
    bool UserWhitePhrasesFoundInText() override { return {}; }
    unsigned CloudSetRequestString(const char* key, const char* value) override { return {}; }
    unsigned SendToCloud(unsigned timeout_seconds) override { return {}; }
    unsigned CloudGetAnswer1(int* value) override { return {}; }
    const char* CloudGetAnswerString(const char* key) override { return {}; }
    unsigned CloudGetPQM2Result() override { return {}; }
    unsigned CloudSendNotify(unsigned status, unsigned method, int rate) override { return {}; }
    unsigned CloudSetNotifyString(const char* key, const char* value) override { return {}; }
    void Logger(unsigned level, const char* text) override {}
    unsigned AddExecutedRule(const char* rule_id, int value) override { return {}; }
    int GetDNSBLResultCount() override { return {}; }
    const char* GetDNSBLResult(int index) override { return {}; }
    int GetDNSErrorsCount() override { return {}; }
    const char* GetDNSError(int index) override { return {}; }
    double CheckLocalBase() override { return {}; }
    unsigned InitTorvikRules() override { return {}; }
    // The found flag is not written, although the result 0 is the code a completed search returns
    // as well.
    unsigned MatchAtLeastShingles(int minimum_count, unsigned record_id, bool* found) override { return {}; }
    unsigned SaveDocumentStatistics(const char* text) override { return {}; }
    uspoofing::Checker* GetSpoofChecker() override { return {}; }
    const char* GetInQuarantineContext() const override { return {}; }
    unsigned SetOutQuarantineContext(const char* text) override { return {}; }
};

// The counterpart for the PQM side: CallPQM, MatchAtLeastShingles and the other PQM and shingle
// operations absent below are left to Base, while the IVH and QR code operations are stubbed. The
// two lists are separate, so an operation that changes in the interface has to be changed in both
// where both hold it; override turns a signature left behind into a compile error.
template <class Base>
class WithoutPQMRules : public Base {
public:
    using Base::Base;
    bool SetAttribute(const char* name, const char* value) override { return {}; }
    const char* GetAttribute(const char* name) override { return {}; }
    bool DelAttribute(const char* name) override { return {}; }
    void DelAllAttributes() override {}
    int GetRegister(unsigned index) override { return {}; }
    bool SetRegister(unsigned index, int value) override { return {}; }
    bool AddRegister(unsigned index, int delta) override { return {}; }
    // Stays 0 whatever SetRate and AddRate are given; both answer false.
    int GetRate() override { return {}; }
    bool SetRate(int rate) override { return {}; }
    bool AddRate(int delta) override { return {}; }
    const char* GetPrologRAW(size_t* length) override { return {}; }
    const char* GetEpilogRAW(size_t* length) override { return {}; }
    const char* GetSubjectUTF8(size_t* length) override { return {}; }
    const char* GetHeadersRAW(size_t* length) override { return {}; }
    size_t GetMsgSize() override { return {}; }
    size_t GetMsgBodySize() override { return {}; }
    void AddressBookIteratorStart() override {}
    size_t AddressBookSize() override { return {}; }
    const char* GetAddressBookEmail(size_t* length) override { return {}; }
    void MsgUrlsIteratorStart(bool without_duplicates) override {}
    size_t GetMsgUrlsCount() override { return {}; }
    size_t GetMsgUrlsCountWithoutDups() override { return {}; }
    const char* GetMsgUrl(size_t* length) override { return {}; }
    // Count 0 and a null text fit together: a loop over the count doesn't run, and a direct
    // GetQRCodeUrl(0) gives null.
    size_t GetQRCodeUrlsCount() override { return {}; }
    const char* GetQRCodeUrl(size_t index, size_t* length) override { return {}; }
    size_t GetPdfUrlsCount() override { return {}; }
    const char* GetPdfUrl(size_t index, size_t* length) override { return {}; }
    size_t GetAllUrlsCount() override { return {}; }
    const char* GetAllUrl(size_t index, size_t* length) override { return {}; }
    // Answers 0 and remembers nothing, like the PDF switch after it, so neither affects the counts
    // and texts beside them.
    unsigned SetQRCodeEnabled(bool enabled) override { return {}; }
    unsigned SetPdfQRCodeEnabled(bool enabled) override { return {}; }
    size_t GetQRCodeTextsCount() override { return {}; }
    const char* GetQRCodeText(size_t index, size_t* length) override { return {}; }
    void MsgPartsIteratorStart(int type) override {}
    const char* GetMsgPartData(size_t* length) override { return {}; }
    const void* GetMsgPartCFResult(size_t* length) override { return {}; }
    const mime::Attachment* GetMsgPartAttachment() override { return {}; }
    Features::IHtmlFeaturesReader* GetHtmlFeatures() override { return {}; }
    ContentEntityIterator* GetCEIterator() override { return {}; }
    int GetCategoryID(const char* category) override { return {}; }
    int GetCategoryIDFromMsgPartData(const void* cf_result, int index) override { return {}; }
    bool CheckRecentTerms(bool* flag) override { return {}; }
    bool CheckTermsByCategory(const char* category, bool* flag) override { return {}; }
    const char* GetMD5OfWorkedTermsByCategory(const char* category) override { return {}; }
    const char* GetMD5OfRecentSamples() override { return {}; }
    VEXHeaders* GetHeaders(int which) override { return {}; }
    MimeReceivedIterator GetReceivedIterator() override { return {}; }
    unsigned CallDNSChecker() override { return {}; }
    unsigned CallFilter(bool* flag) override { return {}; }
    unsigned CallIVH() override { return {}; }
    // No signature matches: the result is false for each type, and the flag is left as the caller
    // set it. The same holds for custom signatures.
    bool IVHCheck(int type, bool* flag) override { return {}; }
    bool IvhCheckCustomSignature(const char* signature, int type, bool* flag) override { return {}; }
    bool IsIPLocalOrZero() override { return {}; }
    const VEXEnvelope* GetEnvelope() override { return {}; }
    unsigned CheckQuarantineCRC(unsigned crc) override { return {}; }
    bool DNSChecker_IsMailFromRoutable() override { return {}; }
    bool DNSChecker_IPFromNotInDNS() override { return {}; }
    int DNSChecker_UserDNSBLResult() override { return {}; }
    int DNSChecker_DNSBLResult(int list) override { return {}; }
    // The list number is ignored, so a test can't tell a known list from an unknown one here; both
    // give 0.
    int DNSChecker_UserSURBLResult() override { return {}; }
    int DNSChecker_SURBLResult(int list) override { return {}; }
    int DNSChecker_VEXSURBLResult(int list) override { return {}; }
    int DNSChecker_SPFResult() override { return {}; }
    int ResolveSpf(const char* ip, const char* mail_from, const char* helo, unsigned flag) override { return {}; }
    const char* GetSpfResolvedDomain() const override { return {}; }
    bool IPInUserBlackIPList() override { return {}; }
    bool IPInUserWhiteIPList() override { return {}; }
    bool EmailInUserBlackEmailList(const char* email) override { return {}; }
    bool EmailInUserWhiteEmailList(const char* email) override { return {}; }
    int UserBlackPhrasesFoundInTextRate() override { return {}; }
    bool UserBlackPhrasesFoundInText() override { return {}; }
    int UserWhitePhrasesFoundInTextRate() override { return {}; }
    bool UserWhitePhrasesFoundInText() override { return {}; }
    unsigned CloudSetRequestString(const char* key, const char* value) override { return {}; }
    // Returns at once with 0: nothing is sent and the timeout isn't waited for.
    // CloudGetAnswerString then gives null, and CloudGetAnswer1 returns 0 without writing its
    // value.
    unsigned SendToCloud(unsigned timeout_seconds) override { return {}; }
    unsigned CloudGetAnswer1(int* value) override { return {}; }
    const char* CloudGetAnswerString(const char* key) override { return {}; }
    unsigned CloudGetPQM2Result() override { return {}; }
    unsigned CloudSendNotify(unsigned status, unsigned method, int rate) override { return {}; }
    unsigned CloudSetNotifyString(const char* key, const char* value) override { return {}; }
    // Drops the text, so a line logged through this operation can't be found by a test that
    // captures the log.
    void Logger(unsigned level, const char* text) override {}
    unsigned AddExecutedRule(const char* rule_id, int value) override { return {}; }
    int GetDNSBLResultCount() override { return {}; }
    const char* GetDNSBLResult(int index) override { return {}; }
    int GetDNSErrorsCount() override { return {}; }
    const char* GetDNSError(int index) override { return {}; }
    double CheckLocalBase() override { return {}; }
    unsigned InitTorvikRules() override { return {}; }
    unsigned SaveDocumentStatistics(const char* text) override { return {}; }
    uspoofing::Checker* GetSpoofChecker() override { return {}; }
    // Null even after SetOutQuarantineContext, which returns 0 and keeps nothing.
    const char* GetInQuarantineContext() const override { return {}; }
    unsigned SetOutQuarantineContext(const char* text) override { return {}; }
};
