/*
 * Runs a spoofing check on a text through the codepage interface, with one job structure made at
 * construction and reused by each call. Check puts the chosen checks and level into the job, runs
 * it and wraps the result bits.
 */
#include <cstring>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "transcode_interface.h"
#include "transcode_records.h"
#include "uspoofing.h"

namespace uspoofing {

Checker::Checker(transcode_interface* codepage) : codepage_(codepage) {
    const VEXAllocator* allocator = codepage->GetAllocator();
    auto* job = static_cast<vex_spoof_check_job_t*>(VEXMalloc(allocator, sizeof(vex_spoof_check_job_t)));
    if (job == nullptr)
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    memset(job, 0, sizeof *job);
    try {
        // The deleter holds plain pointers to the codepage and its allocator, so both must outlive
        // the last owner of the job.
        job_.reset(job, [codepage, allocator](vex_spoof_check_job_t* j) {
            codepage->SpoofJobRelease(j);
            VEXFree(allocator, j);
        });
    } catch (...) {
        VEXFree(allocator, job);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    codepage_->SpoofJobInit(job);
}

Checker::~Checker() {}

Checks Checker::Check(const char* text) {
    if (text == nullptr)
        text = "";
    // Without a codepage no check runs: the inputs are recorded and canned_result is the answer.
    if (codepage_ == nullptr) {
        last_text = text;
        last_length = strlen(text);
        last_checks = checks_.bits();
        last_level = level_;
        return Checks(canned_result);
    }
    vex_spoof_check_job_t* job = job_.get();
    job->checks = checks_.bits();
    job->restriction_level = static_cast<uint32_t>(level_);
    job->text = text;
    job->length = static_cast<int32_t>(strlen(text));
    codepage_->SpoofCheck(job);
    // A failed check cannot be told from a clean text.
    if (job->status != 0)
        return Checks(0);
    return Checks(static_cast<uint32_t>(job->result));
}

}  // namespace uspoofing
