/*
 * Cuts the incoming bytes into CRLF lines, collects header fields up to the blank line, then feeds
 * each usable signature first the fields it names and after that the body lines. Process may be
 * called with chunks of any size, because the unfinished line and the header/body state live in
 * the parser between calls. The last line and the end of the body are handled only when GetResults
 * is called, so ask for results after the last chunk. A signature whose parse status is not
 * DKIM_SUCCESS is skipped in both stages but still appears in the results.
 */
#include "SignaturesParser.h"

#include <new>
#include <string_view>
#include <unordered_map>

#include "DIdavo/vex_log.h"

namespace Dkim {

namespace {

// An eleventh signature field gets no SignatureInfo, but it is still indexed by name and so can be
// hashed as a signed header.
constexpr size_t kMaxSignatures = 10;

// The field's name as the signed names are matched against it: the bytes before the first ':'
// without the SP and TAB before it, lower-cased; false for a field without ':'.
bool FieldKey(std::string_view field, std::string* key) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    // For "Subject \t: hi" the colon is at 9 and `end` moves back to 7, which gives the key
    // "subject".
    size_t end = colon;
    while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\t')) {
        --end;
    }
    key->resize(end);
    for (size_t i = 0; i < end; ++i) {
        const char c = field[i];
        (*key)[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return true;
}

std::string LowerName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

}  // namespace

// ---- splitting ------------------------------------------------------------------------------

int ParserBase::Feed(const char* data, size_t length, bool last) {
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        // Only CR LF ends a line: a lone LF stays in the line as data, so "a\nb\r\n" is one line.
        // The CR waits in `line_`, so a pair split between two chunks is still recognised.
        if (c != '\n' || line_.empty() || line_.back() != '\r') {
            line_.push_back(c);
            continue;
        }
        line_.pop_back();
        if (!in_headers_) {
            const int result = OnBodyLine(line_.empty() ? nullptr : line_.data(), line_.size(), last);
            line_.clear();
            // A nonzero code drops the rest of this chunk. The line is cleared before the return,
            // or the next call would append to it.
            if (result != 0) {
                return result;
            }
            continue;
        }
        if (line_.empty()) {
            in_headers_ = false;
            const int result = OnHeadersEnd();
            if (result != 0) {
                return result;
            }
        } else if (line_[0] == ' ' || line_[0] == '\t') {
            // A folded line joins the field above with its CRLF and leading blank kept, since the
            // digests need the field as received. With no field above it, it is dropped.
            if (!headers_.empty()) {
                headers_.back().append("\r\n").append(line_);
            }
        } else {
            headers_.push_back(line_);
        }
        line_.clear();
    }
    return 0;
}

void ParserBase::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    // A message that does not end in CRLF still holds its last line here; the added CRLF pushes it
    // through the normal path, marked as last.
    if (!line_.empty()) {
        Feed("\r\n", 2, true);
    }
    // The blank line never came, so the header stage is closed here and one empty last body line
    // is reported.
    if (in_headers_) {
        in_headers_ = false;
        OnHeadersEnd();
        OnBodyLine(nullptr, 0, true);
    }
}

// ---- the parser -----------------------------------------------------------------------------

int SignaturesParser::Process(const char* data, int length, bool last) {
    if (IsDisabled()) {
        return -2;
    }
    try {
        // A null pointer or a length of zero or less counts as an empty chunk, which can still
        // carry `last`.
        const size_t size = length > 0 && data != nullptr ? static_cast<size_t>(length) : 0;
        // `last` is not passed on: only Finish knows which line is the final one.
        const int result = Feed(data, size, false);
        total_ += size;
        if (last) {
            enabled_ = false;
            return result;
        }
        // The chunk that reaches the limit has already been processed whole; only later calls are
        // refused, with -2.
        if (total_ > kDataLimit - 1) {
            enabled_ = false;
            vex_log_warning("Dkim SignaturesParser: data limit %u is reached, the rest data will be ignored!",
                            static_cast<unsigned>(kDataLimit));
        }
        return result;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs out of memory", "Process");
    } catch (...) {
        vex_log_error("%hs unknown internal error occured", "Process");
    }
    return -1;
}

int SignaturesParser::OnHeadersEnd() {
    std::unordered_map<std::string, uint32_t> slots;
    std::vector<std::vector<uint32_t>> fields_of;  // per slot, field indexes top-down
    std::string key;
    for (uint32_t i = 0; i < headers_.size(); ++i) {
        if (!FieldKey(headers_[i], &key)) {
            continue;
        }
        // A new name gets the next free slot number, which is also the index of the list appended
        // below, so `slots`, `fields_of` and `used` stay in step.
        const auto [it, added] = slots.try_emplace(key, static_cast<uint32_t>(fields_of.size()));
        if (added) {
            fields_of.emplace_back();
        }
        fields_of[it->second].push_back(i);
        if (key == "dkim-signature" && signatures_.size() < kMaxSignatures) {
            signatures_.push_back(std::make_shared<SignatureInfo>(headers_[i]));
        }
    }
    if (signatures_.empty()) {
        return 1;
    }
    const auto from = slots.find("from");
    std::vector<uint32_t> used(fields_of.size());
    bool ready = false;
    for (const auto& signature : signatures_) {
        if (signature->GetParseStatus() != DKIM_SUCCESS) {
            continue;
        }
        if (!signature->StartDigests()) {
            throw std::bad_alloc();
        }
        // The counts belong to one signature; each signature starts again from the bottom field of
        // every name.
        std::fill(used.begin(), used.end(), 0);
        for (const std::string& name : signature->signed_names()) {
            const auto found = slots.find(LowerName(name));
            if (found == slots.end()) {
                continue;
            }
            const std::vector<uint32_t>& fields = fields_of[found->second];
            uint32_t& taken = used[found->second];
            // A name listed more often than the field occurs adds nothing to the digest.
            if (taken == fields.size()) {
                continue;
            }
            ++taken;
            // Repeated fields are taken from the bottom up: with fields at 2 and 5, the first
            // mention hashes 5 and the second hashes 2.
            signature->AddHeader(headers_[fields[fields.size() - taken]]);
        }
        if (!signature->has_body_hash()) {
            signature->AddHeaderBytes("\r\n");
        }
        // Every From field must be covered. With two of them and "from" signed once, 1 < 2 and the
        // signature is rejected, so its body lines are not hashed.
        if (from != slots.end() && used[from->second] < fields_of[from->second].size()) {
            signature->set_parse_status(DKIM_UNSIGNED_FROM);
        } else {
            ready = true;
        }
    }
    return ready ? 0 : 2;
}

int SignaturesParser::OnBodyLine(const char* line, size_t length, bool last) {
    if (signatures_.empty()) {
        return 3;
    }
    bool wanted = false;
    for (const auto& signature : signatures_) {
        if (signature->GetParseStatus() != DKIM_SUCCESS) {
            continue;
        }
        signature->AddBodyLine(line, length, last);
        wanted = wanted || signature->WantsData();
    }
    // 3 tells Feed to stop, as no usable signature needs more of the body.
    return wanted ? 0 : 3;
}

void SignaturesParser::Complete() {
    if (finished_) {
        return;
    }
    Finish();
    // This must come after Finish, which may still deliver the last body line, and must run once,
    // which the check of `finished_` ensures.
    for (const auto& signature : signatures_) {
        signature->FinishSimpleBody();
    }
}

SignaturesIterator SignaturesParser::GetResults() {
    Complete();
    return SignaturesIterator{this, 0};
}

ISignature* SignaturesParser::GetSignature(size_t index) {
    if (index >= signatures_.size()) {
        vex_log_error("%hs out of index", "GetSignature");
        return nullptr;
    }
    return signatures_[index].get();
}

// ---- the disabled parser --------------------------------------------------------------------

int DisabledParser::Process(const char*, int, bool) {
    vex_log_debug("%hs dkim is disabled or removed", "Process");
    return 0;
}

SignaturesIterator DisabledParser::GetResults() {
    vex_log_debug("%hs dkim is disabled or removed", "GetResults");
    return SignaturesIterator{this, 0};
}

ISignature* DisabledParser::GetSignature(size_t) {
    vex_log_debug("%hs dkim is disabled or removed", "GetSignature");
    return nullptr;
}

size_t DisabledParser::GetSignaturesCount() {
    vex_log_debug("%hs dkim is disabled or removed", "GetSignaturesCount");
    return 0;
}

}  // namespace Dkim
