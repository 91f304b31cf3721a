#pragma once

// STAND-IN: the checksum and image sub-contexts of the message check and the real-time session,
// reduced to what the message check calls, until their own implementations are linked. Each
// answers its rule operations with its "not available" result. Removed when the real ones land;
// nothing else includes this file.

#include <cstdint>

#include "DIdavo/EString.h"
#include "DIdavo/VEXAllocator.h"
#include "InterpreterAPI.h"
#include "VEXCheckSettings.h"
#include "pqm_records.h"


class LantrelSessionContext;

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

// The real-time session's answers, until its context is linked: no new bases, no rule buffers.
inline int LantrelGetNewBases(LantrelSessionContext*) { return VEX_ERROR_INTERNAL; }
inline bool LantrelHasLuaBuffer(LantrelSessionContext*, int) { return false; }
inline int LantrelGetLuaBuffer(LantrelSessionContext*, int, const void**, size_t*) { return VEX_ERROR_INTERNAL; }

// The engine's spam probability byte of the check; 255: not set.
inline uint8_t SpamProbabilityGet() { return 255; }

}  // namespace msgctx_standin
