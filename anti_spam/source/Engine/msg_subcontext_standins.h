#pragma once

// STAND-IN: the four sub-contexts of the message check, reduced to what the message check calls,
// until their own implementations are linked. Each answers its rule operations with its "not
// available" result. Removed when the real sub-contexts land; nothing else includes this file.

#include <cstdint>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "InterpreterAPI.h"
#include "VEXCheckSettings.h"
#include "dns-checker.h"
#include "pqm_records.h"


class ContentInterpreter;
class LantrelSessionContext;
class VEXDNSBLListImpl;

// The route-address record the checksum sub-context asks the message check for.
struct Pqm2Attr {
    uint32_t source;
    uint32_t route[4];
    uint8_t probability;
};

namespace msgctx_standin {

class PQMCheckContext : public virtual InterpreterAPIEx {
public:
    virtual ~PQMCheckContext() = default;
    unsigned CallPQM() override { return 0; }
    bool PQMSendNotify(unsigned, int) override { return true; }
    bool PQMMatch(unsigned) override { return false; }
    unsigned PQMSpamWeight() override { return 0; }
    unsigned SetPqm1Enabled(bool) override { return 0; }
    unsigned SetPqm2Enabled(bool) override { return 0; }
    query_res_t PQM2GetQuery(unsigned) override { return {}; }
    unsigned PQMMakeShinglesFromMIME(unsigned) override { return 22; }
    ShinglesArr GetBuiltShingles() override { return {}; }
    size_t PQMShortShinglesDistanceForResponse(size_t, size_t) override { return 100000; }
    int PQMIndexInDBForResponse(size_t, size_t) override { return -1; }
    unsigned PQM2ProtocolVersion() override { return 0; }
    unsigned MatchAtLeastShingles(int, unsigned, bool*) override { return 22; }
    virtual int FillPqm2Attr(Pqm2Attr*) { return 22; }
    void ResetForRecheck(const VEXCheckSettings*) {}
    query_res_t* GetQueries() { return queries_; }
    uint64_t min_long_shingles_count_ = 0;

private:
    query_res_t queries_[8] = {};
};

// One processed image as the image-signature library describes it.
struct IVHImageData {
    bool corrupted;
    uint32_t frame_count, processed_frames, text_frames;
    uint32_t all_symbols, all_words, all_lines;
    uint32_t best_symbols, best_words, best_lines, best_text_percentage, best_width, best_height;
    uint32_t width, height;
    uint32_t format;  // 1 JPEG, 2 PNG, 3 GIF
};

class IVHCheckContext : public virtual InterpreterAPIEx {
public:
    virtual ~IVHCheckContext() = default;
    size_t GetQRCodeUrlsCount() override { return 0; }
    const char* GetQRCodeUrl(size_t, size_t* length) override {
        if (length) *length = 0;
        return nullptr;
    }
    unsigned SetQRCodeEnabled(bool) override { return 13; }
    unsigned SetPdfQRCodeEnabled(bool) override { return 13; }
    size_t GetQRCodeTextsCount() override { return 0; }
    const char* GetQRCodeText(size_t, size_t* length) override {
        if (length) *length = 0;
        return nullptr;
    }
    bool IVHCheck(int, bool*) override { return false; }
    bool IvhCheckCustomSignature(const char*, int, bool*) override { return false; }
    virtual int GetNewLantrelBase() { return 13; }
    bool HasConfiguration() const { return false; }
    bool IsIVHEnabled() const { return false; }
    bool AreIVHSignaturesMade() const { return false; }
    int IVHProcessMessageImages(bool) { return 13; }
    size_t ImageCount() const { return 0; }
    const IVHImageData* ImageData(size_t) const { return nullptr; }
    void IVHReconfigure(const VEXCheckSettings*) {}
};

class DNSCheckContext : public virtual InterpreterAPIEx {
public:
    static constexpr size_t kRuntimeTextSize = 10240;
    explicit DNSCheckContext(bool dns_on) : dns_on_(dns_on) {}
    virtual ~DNSCheckContext() { dns_checker_destroy(user_checker_); }
    bool DNSChecker_IsMailFromRoutable() override { return true; }
    bool DNSChecker_IPFromNotInDNS() override { return false; }
    int DNSChecker_UserDNSBLResult() override { return -1; }
    int DNSChecker_DNSBLResult(int) override { return -1; }
    int DNSChecker_UserSURBLResult() override { return -1; }
    int DNSChecker_SURBLResult(int) override { return -1; }
    int DNSChecker_VEXSURBLResult(int) override { return -1; }
    int DNSChecker_SPFResult() override { return -1; }
    int ResolveSpf(const char*, const char*, const char*, unsigned) override { return -1; }
    const char* GetSpfResolvedDomain() const override { return nullptr; }
    unsigned CallDNSChecker() override { return 23; }
    int GetDNSBLResultCount() override { return 0; }
    const char* GetDNSBLResult(int) override { return nullptr; }
    int GetDNSErrorsCount() override { return 0; }
    const char* GetDNSError(int) override { return nullptr; }
    virtual int SetIpFromResolvedName(const char*) { return 23; }
    virtual int FillDNSCheckerRuntimeInfo() { return 23; }
    virtual int SetDNSCheckerRuntimeInfo(dns_checker*) { return 23; }
    virtual bool IsMessageComplete() { return false; }
    int DNSReconfigure(const VEXCheckSettings*) { return 0; }
    int AddVEXDNSBLList(VEXDNSBLListImpl*, dns_checker*, int* id) {
        if (id) *id = 0;
        return 0;
    }
    int AddVEXSURBLList(VEXDNSBLListImpl*, dns_checker*, int* id) {
        if (id) *id = 0;
        return 0;
    }
    void SetUserChecker(dns_checker* checker) {
        dns_checker_destroy(user_checker_);
        user_checker_ = checker;
    }
    dns_checker* GetUserChecker() const { return user_checker_; }
    bool IsDNSOn() const { return dns_on_; }

    dns_checker_runtime_info runtime_info_{};
    char runtime_texts_[2][kRuntimeTextSize] = {};
    uint64_t runtime_text_fill_[2] = {0, 0};
    uint32_t main_done_ = 0;
    uint32_t user_done_ = 0;
    uint32_t runtime_filled_ = 0;

protected:
    bool dns_on_;
    dns_checker* user_checker_ = nullptr;
};

class CFLibCheckContext : public virtual InterpreterAPIEx {
public:
    explicit CFLibCheckContext(ContentInterpreter* interpreter) : interpreter_(interpreter) {}
    virtual ~CFLibCheckContext() = default;
    unsigned CallFilter(bool*) override { return 12; }
    int GetCategoryID(const char*) override { return 0; }
    bool CheckTermsByCategory(const char*, bool*) override { return false; }
    bool CheckRecentTerms(bool*) override { return false; }
    const char* GetMD5OfWorkedTermsByCategory(const char*) override { return nullptr; }
    const char* GetMD5OfRecentSamples() override { return nullptr; }
    virtual int SetCFAttributes() { return 12; }
    virtual int GetNewLantrelBase() { return 12; }
    bool CFReconfigure(const VEXCheckSettings*) { return false; }
    int GetMatchedCategoriesText(TEString<char>&) { return 0; }
    ContentInterpreter* GetContentInterpreter() const { return interpreter_; }

private:
    ContentInterpreter* interpreter_;
};

// The real-time session's answers, until its context is linked: no new bases, no rule buffers.
inline int LantrelGetNewBases(LantrelSessionContext*) { return VEX_ERROR_INTERNAL; }
inline bool LantrelHasLuaBuffer(LantrelSessionContext*, int) { return false; }
inline int LantrelGetLuaBuffer(LantrelSessionContext*, int, const void**, size_t*) { return VEX_ERROR_INTERNAL; }

// The engine's spam probability byte of the check; 255: not set.
inline uint8_t SpamProbabilityGet() { return 255; }

}  // namespace msgctx_standin
