/*
 * Runs the content filter over the entities of a message and answers questions about the
 * categories of the terms found. FillWorkedTerms puts the interpreter through the negative,
 * positive and main filters in turn and merges what they find into worked_terms_, from which the
 * category checks and MD5 texts are answered. The interpreter holds results for one filter at a
 * time, so code that changes the filter has to put the main one back. CFReconfigure clears
 * filtered_ and worked_terms_built_ when relevant settings change, and the next CallFilter or
 * FillWorkedTerms does the work again.
 */
#include "CFLibCheckContext.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "CFLibraryInterface.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/vex_log.h"
#include "LantrelSessionContext.h"
#include "TermsBase.h"
#include "WorkList.h"
#include "content_entity.h"
#include "content_interpreter.h"
#include "sigdb.h"

namespace {

// The place named in error indications, with the line numbers the log readers know.
constexpr const char* kSource = "Engine/CFLibCheckContext";
constexpr int kLineReset = 746;
constexpr int kLinePrepare = 299;
constexpr int kLineSeparator = 655;
constexpr int kLineCategoryText = 661;

constexpr const char* kLogNoMemory = "CFLibCheckContext: no memory";
constexpr const char* kLogCategoryNull = "CFLibCheckContext::GetCategoryID: category is NULL";
constexpr const char* kLogCategoryAbsent =
    "CFLibCheckContext::GetCategoryID: m_cfInterface or m_contentFilter is absent";
constexpr const char* kLogUnknownCategory = "GetCategoryID: unknown category \"%hs\"";
constexpr const char* kLogNoLantrelBase = "%hs: can't get new lantrel base";
constexpr const char* kLogFoundTerm = "%hs: Found term with rubric: %hs";
constexpr const char* kLogMd5NoMemory = "%hs: Memory allocation error.";
constexpr const char* kLogMd5VexException = "%hs: VEX exception caugh: %hs.";
constexpr const char* kLogMd5Unknown = "%hs: Unknown exception caught.";
constexpr const char* kLogUnknownCategoryId = "CFLib returned unknown category id %u";

constexpr uint32_t kPrepareParseAndFilter = 0x81;
constexpr size_t kPathBufferSize = 1024;
constexpr int kLantrelPositive = 0;
constexpr int kLantrelNegative = 1;

void LogIndication(int line) {
    vex_log_error_indication(kSource, line);
}

// Null counts as an empty string on both sides. Since an empty part is found in any text, a null
// or empty part gives true, and a null text contains only such a part.
bool Contains(const char* text, const char* part) {
    return std::strstr(text != nullptr ? text : "", part != nullptr ? part : "") != nullptr;
}

}  // namespace

// Takes its own copy of the settings, so the caller's record need not outlive this object. The
// filter interface is looked up only when filtration is on; if it is turned on later,
// CFReconfigure does the lookup.
CFLibCheckContext::CFLibCheckContext(dynamic_context_t* context, const VEXAllocator* allocator,
                                     ContentInterpreter* interpreter, void* content_filter,
                                     const VEXCheckSettings* settings, LantrelSessionContext* lantrel)
    : m_contentFilter(content_filter),
      interpreter_(interpreter),
      allocator_(allocator),
      context_(context),
      lantrel_(lantrel),
      worked_terms_(allocator),
      md5_cache_(VexStdAllocator<std::pair<const Text, Text>, ThrowBadAlloc>(allocator)),
      recent_samples_(VexStdAllocator<char, ThrowBadAlloc>(allocator)) {
    settings_ = static_cast<VEXCheckSettings*>(VEXCalloc(allocator, sizeof(VEXCheckSettings)));
    if (settings_ == nullptr) {
        // Every operation then answers as with filtration off.
        vex_log_error(kLogNoMemory);
        return;
    }
    if (settings != nullptr) {
        *settings_ = *settings;
    }
    if (settings_->use_content_filtration != 0 && context_ != nullptr) {
        LookUpCFInterface();
    }
}

CFLibCheckContext::~CFLibCheckContext() {
    VEXFree(allocator_, settings_);
}

// Keeps an interface once found and tries again after a lookup that gave nothing, so it may be
// called repeatedly.
void CFLibCheckContext::LookUpCFInterface() {
    if (m_cfInterface == nullptr && context_ != nullptr) {
        m_cfInterface =
            static_cast<CFLibraryInterface*>(context_find_interface(context_, kFiltrationInterfaceId));
    }
}

// Covers the case where the constructor could not allocate settings_. Code that reads settings_
// directly, such as ApplyContentMask, has to run behind this check.
bool CFLibCheckContext::FiltrationOn() const {
    return settings_ != nullptr && settings_->use_content_filtration != 0;
}

// Gives null without a lantrel session. CollectFoundTerms takes a null filter as nothing to
// collect, so the worked terms then come from the main filter alone.
void* CFLibCheckContext::GetLantrelFilter(int kind) {
    return lantrel_ != nullptr ? lantrel_->GetFilter(static_cast<uint32_t>(kind)) : nullptr;
}

int CFLibCheckContext::SetCFAttributes() {
    return VEX_ERROR_CF;
}

int CFLibCheckContext::GetNewLantrelBase() {
    return VEX_ERROR_CF;
}

void* CFLibCheckContext::GetContentFilter() {
    return m_contentFilter;
}

// Setting the filter already in use does nothing, so the interpreter keeps its results; another
// filter resets it. FillWorkedTerms relies on this when it restores a main filter that is still in
// place.
void CFLibCheckContext::SetContentFilter(void* filter) {
    if (filter == m_contentFilter) {
        return;
    }
    m_contentFilter = filter;
    if (interpreter_ != nullptr) {
        interpreter_->ResetForOptions(filter);
    }
}

// Builds the mask from the settings: with HTML alone it is 64 | 4 = 68, and with plain text alone
// 64 | 129 = 193. Both settings_ and interpreter_ must be present, which CallFilter checks first.
void CFLibCheckContext::ApplyContentMask() {
    // PDF parts are filtered whatever the settings say.
    uint32_t mask = 64;
    if (settings_->parse_plain_text != 0)
        mask |= 129;
    if (settings_->parse_html != 0)
        mask |= 4;
    if (settings_->parse_rtf != 0)
        mask |= 8;
    if (settings_->parse_msoffice != 0)
        mask |= 0x330;
    interpreter_->SetContentMask(mask);
}

// Filters the message once, when all its input has arrived. VEX_OK does not by itself mean that
// the filtering is done: before the end of the input it is returned too, with the flag false, and
// the caller has to call again. The flag is written before anything can fail, so on an error it
// tells the state before the call.
unsigned CFLibCheckContext::CallFilter(bool* flag) {
    if (flag != nullptr) {
        *flag = filtered_;
    }
    if (!FiltrationOn() || m_cfInterface == nullptr || interpreter_ == nullptr) {
        return VEX_ERROR_CF;
    }
    if (filtered_) {
        return VEX_OK;
    }
    timer.RaiseIfExpired();
    ApplyContentMask();
    if (!interpreter_->GetMimeParser()->InputEnded()) {
        return VEX_OK;
    }
    // On failure filtered_ stays false, so a later call tries again.
    if (const int code = interpreter_->ResetUnfilteredEntities(); code != VEX_OK) {
        LogIndication(kLineReset);
        return static_cast<unsigned>(code);
    }
    SetCFAttributes();
    // Set before the last timer check: should that throw, the finished filtering is not repeated
    // by the next call.
    filtered_ = true;
    if (flag != nullptr) {
        *flag = true;
    }
    timer.RaiseIfExpired();
    return VEX_OK;
}

// Compares just the six fields that affect filtering. When one differs, the whole record is copied
// and earlier results are marked stale; when none does, the stored settings stay as they were,
// differences in other fields included. Returns whether anything was taken over.
bool CFLibCheckContext::CFReconfigure(const VEXCheckSettings* settings) {
    bool changed = false;
    if (settings != nullptr && settings_ != nullptr) {
        const VEXCheckSettings& now = *settings_;
        if (settings->parse_html != now.parse_html || settings->parse_plain_text != now.parse_plain_text ||
            settings->parse_msoffice != now.parse_msoffice || settings->parse_pdf != now.parse_pdf ||
            settings->parse_rtf != now.parse_rtf ||
            settings->use_content_filtration != now.use_content_filtration) {
            filtered_ = false;
            *settings_ = *settings;
            worked_terms_built_ = false;
            changed = true;
        }
    }
    if (FiltrationOn()) {
        LookUpCFInterface();
    }
    return changed;
}

// Walks from the category up to the root and returns a path with the root first, which the caller
// has to free through allocator_. For "Bc" under "A" the buffer becomes "cB/A", and the final
// reversal makes it "A/Bc". Null means no interface, an unknown category or no memory. The
// category is looked up in m_contentFilter, so that filter must be the one the id came from.
char* CFLibCheckContext::BuildCategoryPath(uint16_t category_id) {
    if (m_cfInterface == nullptr) {
        return nullptr;
    }
    CatalogueCategory* category = m_cfInterface->GetCategoryById(m_contentFilter, category_id);
    if (category == nullptr) {
        return nullptr;
    }
    size_t capacity = kPathBufferSize;
    char* buffer = static_cast<char*>(VEXMalloc(allocator_, capacity));
    if (buffer == nullptr) {
        return nullptr;
    }
    // Names go in reversed, so that one reversal of the whole text puts the top first.
    size_t position = 0;
    bool first = true;
    for (; category != nullptr; category = m_cfInterface->ParentCategory(category)) {
        const char* name = m_cfInterface->GetCategoryName(category);
        const size_t length = name != nullptr ? std::strlen(name) : 0;
        // The 2 leaves room for a slash and the terminator. At position 1000 a name of 30 needs
        // 1032 of 1024 bytes, so the buffer grows to 1024 + 30 + 2 + 512 = 1568.
        if (capacity < position + length + 2) {
            const size_t grown = capacity + length + 2 + capacity / 2;
            char* bigger = static_cast<char*>(VEXRealloc(allocator_, buffer, grown));
            // The old buffer is still valid, so the path is closed with the names gathered so far,
            // those nearest the category.
            if (bigger == nullptr) {
                break;
            }
            buffer = bigger;
            capacity = grown;
        }
        if (!first) {
            buffer[position++] = '/';
        }
        first = false;
        for (size_t i = 0; i < length; ++i) {
            buffer[position++] = name[length - 1 - i];
        }
    }
    buffer[position] = '\0';
    std::reverse(buffer, buffer + position);
    return buffer;
}

// Fills one record with its own copies of the texts. On success the caller owns them until a list
// adopts the record; on failure they are already freed here. A missing category path is no
// failure, and readers of the record have to expect null there. m_cfInterface must be set, which
// CollectFoundTerms ensures.
int CFLibCheckContext::MakeTermInfo(TermInfo* record, const FoundTerm& term, bool from_lantrel,
                                    ContentEntity* entity, void* filter) {
    *record = TermInfo{};
    record->key = term.attributes.flags;
    record->attribute = term.attributes.language;
    record->category_id = term.attributes.category;
    record->flags[0] = term.attributes.presence;
    record->flags[1] = term.attributes.weight;
    static_assert(sizeof(term.occurrences) == 8 && sizeof(term.score) == 8 &&
                  sizeof(term.lastPosition) == 8 && sizeof(term.length) == 8);
    // These fields are carried over bit by bit, not converted, so a reader has to copy them back
    // into the original type. The assertion above stops the build if one of them is no longer 8
    // bytes long.
    std::memcpy(&record->values[0], &term.occurrences, 8);
    std::memcpy(&record->values[1], &term.score, 8);
    std::memcpy(&record->values[2], &term.lastPosition, 8);
    std::memcpy(&record->values[3], &term.length, 8);
    record->allocator = allocator_;
    record->entity = entity;
    record->from_lantrel = from_lantrel;
    record->text = VEXStrdup(allocator_, term.text);
    record->category_path = BuildCategoryPath(term.attributes.category);
    const char* category_text = nullptr;
    if (CatalogueCategory* category = m_cfInterface->GetCategoryById(filter, term.attributes.category)) {
        category_text = m_cfInterface->GetCategoryText(category);
    }
    record->category_text = VEXStrdup(allocator_, category_text);
    // This may run before the null check below because Contains takes a null text as empty.
    record->not_recent = Contains(record->category_text, kRecentTerms) ? 0 : 1;
    if (record->text == nullptr || record->category_text == nullptr) {
        TermInfoList::FreeTexts(*record);
        return VEX_ERROR_NO_MEMORY;
    }
    return VEX_OK;
}

// Gathers the terms one filter finds in the whole message. It works in two passes: every entity is
// prepared and the results are finished before any term is read. Exceptions become error codes
// here. The given filter stays installed on return, so the caller has to restore its own.
int CFLibCheckContext::CollectFoundTerms(TermInfoList* list, void* filter, bool from_lantrel) {
    if (filter == nullptr) {
        return VEX_OK;
    }
    // Records need the filter's categories; without the interface nothing can be collected.
    if (m_cfInterface == nullptr || interpreter_ == nullptr) {
        return VEX_ERROR_CF;
    }
    try {
        SetContentFilter(filter);
        for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr;
             e = interpreter_->NextEntity(e)) {
            if (const int code = interpreter_->PrepareEntity(e, kPrepareParseAndFilter); code != VEX_OK) {
                LogIndication(kLinePrepare);
                return code;
            }
        }
        interpreter_->FinishResults();
        for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr;
             e = interpreter_->NextEntity(e)) {
            const auto* found = static_cast<const FoundTermsList*>(e->GetFoundTerms());
            if (found == nullptr) {
                continue;
            }
            for (uint64_t i = 0; i < found->count; ++i) {
                TermInfo record;
                if (const int code = MakeTermInfo(&record, found->items[i], from_lantrel, e, filter);
                    code != VEX_OK) {
                    // Caught at the end of this function, which turns it back into the same return
                    // code.
                    throw VEXErrorException(code);
                }
                try {
                    list->Adopt(record);
                } catch (...) {
                    // The list did not take the record, so its texts still belong to this loop and
                    // would leak.
                    TermInfoList::FreeTexts(record);
                    throw;
                }
            }
        }
    } catch (const VEXErrorException& e) {
        return e.code;
    } catch (...) {
        return VEX_ERROR_INTERNAL;
    }
    return VEX_OK;
}

// Builds worked_terms_ from the main and positive terms that the negative terms do not rule out.
// It does so once, until CFReconfigure marks the result stale. If a collection fails, the old list
// stays and the built flag is not set, so the next call collects again.
int CFLibCheckContext::FillWorkedTerms() {
    if (worked_terms_built_) {
        return VEX_OK;
    }
    void* main_filter = GetContentFilter();
    // The cached digests describe the old terms. Clearing them also ends the life of pointers that
    // GetMD5OfWorkedTermsByCategory has handed out.
    md5_cache_.clear();
    void* negative_filter = GetLantrelFilter(kLantrelNegative);
    void* positive_filter = GetLantrelFilter(kLantrelPositive);

    TermInfoList negatives(allocator_);
    TermInfoList positives(allocator_);
    TermInfoList mains(allocator_);
    // The main filter comes last so that the interpreter is left with its results, which
    // GetMatchedCategoriesText reads afterwards.
    int code = CollectFoundTerms(&negatives, negative_filter, true);
    if (code == VEX_OK)
        code = CollectFoundTerms(&positives, positive_filter, true);
    if (code == VEX_OK)
        code = CollectFoundTerms(&mains, main_filter, false);
    if (code != VEX_OK) {
        // A failure may have left a lantrel filter installed.
        SetContentFilter(main_filter);
        return code;
    }

    worked_terms_.Destroy();
    int result = VEX_OK;
    try {
        // The temporary lists give their records up rather than copy them: they are destroyed next.
        TermFilterIsNotNegative not_negative(&negatives);
        // Main terms go in before positive ones. CheckTermsByCategory stops at the first match, so
        // a category found by both is reported as not from lantrel.
        for (TermInfoList* list : {&mains, &positives}) {
            for (int64_t i = 0; i < list->Count(); ++i) {
                if (not_negative.Accept((*list)[i])) {
                    worked_terms_.Adopt((*list)[i]);
                }
            }
        }
    } catch (const VEXErrorException& e) {
        result = e.code == VEX_ERROR_NO_MEMORY ? VEX_ERROR_NO_MEMORY : VEX_ERROR_INTERNAL;
    } catch (const std::bad_alloc&) {
        result = VEX_ERROR_NO_MEMORY;
    } catch (...) {
        result = VEX_ERROR_INTERNAL;
    }
    // Changes nothing when the main collection has just run. It matters when the main filter is
    // null: that collection was skipped and a lantrel filter may still be installed.
    SetContentFilter(main_filter);
    worked_terms_built_ = true;
    return result;
}

// Uses Append rather than Adopt because worked_terms_ has to keep its records. A null list or
// filter selects nothing and still counts as success.
int CFLibCheckContext::SelectTerms(TermInfoList* out, const TermFilter* filter) const {
    if (out == nullptr || filter == nullptr) {
        return VEX_OK;
    }
    try {
        for (int64_t i = 0; i < worked_terms_.Count(); ++i) {
            if (filter->Accept(worked_terms_[i])) {
                out->Append(worked_terms_[i]);
            }
        }
    } catch (const VEXErrorException& e) {
        return e.code;
    }
    return VEX_OK;
}

// The filter comes from allocator_, and the caller releases it with DestroyAndFreeObjects, as
// GetMD5OfWorkedTermsByCategory does.
CFLibCheckContext::TermFilter* CFLibCheckContext::NewTermFilterByCategory(const char* category) {
    return NewFilter<TermFilterByCategory>(allocator_, allocator_, category);
}

CFLibCheckContext::TermFilter* CFLibCheckContext::NewTermFilterExceptCategory(const char* category) {
    return NewFilter<TermFilterExceptCategory>(allocator_, allocator_, category);
}

// Follows a path of names split by "/" down the category tree and returns the id of the last one,
// or 0 on any failure. Only the last name has to match. If "A" has a child "B" and no child "X",
// then "A/X/B" finds A, passes over X and still gives the id of B.
int CFLibCheckContext::GetCategoryID(const char* category) {
    if (category == nullptr) {
        vex_log_error(kLogCategoryNull);
        return 0;
    }
    if (m_cfInterface == nullptr || m_contentFilter == nullptr || !FiltrationOn()) {
        vex_log_error(kLogCategoryAbsent);
        return 0;
    }
    CatalogueCategory* level = m_cfInterface->GetRootCategory(m_contentFilter);
    const char* component = category;
    for (;;) {
        const char* slash = std::strchr(component, '/');
        const size_t length =
            slash != nullptr ? static_cast<size_t>(slash - component) : std::strlen(component);
        CatalogueCategory* match = nullptr;
        for (CatalogueCategory* node = level; node != nullptr;
             node = m_cfInterface->NextSiblingCategory(node)) {
            const char* name = m_cfInterface->GetCategoryName(node);
            // Lengths are compared first, so "Ab" does not match a category named "Abc".
            if (name != nullptr && std::strlen(name) == length && std::memcmp(name, component, length) == 0) {
                match = node;
                break;
            }
        }
        if (slash == nullptr) {
            if (match == nullptr) {
                vex_log_info(kLogUnknownCategory, category);
                return 0;
            }
            return m_cfInterface->GetCategoryId(match);
        }
        // A component that names nothing leaves the level as it is.
        if (match != nullptr) {
            level = m_cfInterface->FirstChildCategory(match);
        }
        component = slash + 1;
    }
}

// Looks for the first worked term whose category text contains the given string, and reports
// through the flag whether that term came from a lantrel filter. False also covers a failure to
// collect the terms, with the flag false as well.
bool CFLibCheckContext::CheckTermsByCategory(const char* category, bool* flag) {
    if (flag != nullptr) {
        *flag = false;
    }
    // A failure here costs only a warning; the terms are still collected and searched.
    if (GetNewLantrelBase() != VEX_OK) {
        vex_log_warning(kLogNoLantrelBase, "CheckTermsByCategory");
    }
    if (FillWorkedTerms() != VEX_OK) {
        return false;
    }
    for (int64_t i = 0; i < worked_terms_.Count(); ++i) {
        const TermInfo& record = worked_terms_[i];
        if (Contains(record.category_text, category)) {
            vex_log_debug(kLogFoundTerm, "CheckTermsByCategory",
                          record.category_path != nullptr ? record.category_path : "");
            if (flag != nullptr) {
                *flag = record.from_lantrel;
            }
            return true;
        }
    }
    return false;
}

bool CFLibCheckContext::CheckRecentTerms(bool* flag) {
    return CheckTermsByCategory(kRecentTerms, flag);
}

// Returns the MD5 of each matching term as 32 hex digits, separated by spaces, so two terms give
// 65 characters. It reads worked_terms_ as it stands, so FillWorkedTerms has to run first. No
// match gives an empty string, while null means an error or a null category. The text belongs to
// md5_cache_ and is valid until that is cleared.
const char* CFLibCheckContext::GetMD5OfWorkedTermsByCategory(const char* category) {
    static constexpr const char* kName = "GetMD5OfWorkedTermsByCategory";
    try {
        if (category == nullptr) {
            throw std::invalid_argument("null category");
        }
        Text key(category, md5_cache_.get_allocator());
        if (auto found = md5_cache_.find(key); found != md5_cache_.end()) {
            return found->second.c_str();
        }
        TermInfoList selected(allocator_);
        // An empty category selects every worked term without a filter.
        if (key.empty()) {
            for (int64_t i = 0; i < worked_terms_.Count(); ++i)
                selected.Append(worked_terms_[i]);
        } else {
            TermFilter* filter = NewTermFilterByCategory(category);
            const int code = SelectTerms(&selected, filter);
            // Released before the code is looked at, so that the error path does not leak it.
            DestroyAndFreeObjects(allocator_, filter, 1);
            if (code != VEX_OK)
                throw VEXErrorException(code);
        }
        Text value(md5_cache_.get_allocator());
        for (int64_t i = 0; i < selected.Count(); ++i) {
            const char* text = selected[i].text != nullptr ? selected[i].text : "";
            char hex[33];
            md5_buffer_hex(text, std::strlen(text), hex);
            if (!value.empty())
                value += ' ';
            value.append(hex, 32);
        }
        auto inserted = md5_cache_.emplace(std::move(key), std::move(value)).first;
        return inserted->second.c_str();
    } catch (const std::bad_alloc&) {
        vex_log_error(kLogMd5NoMemory, kName);
    } catch (const VEXErrorException& e) {
        vex_log_error(kLogMd5VexException, kName, vex_error_name(e.code));
    } catch (...) {
        vex_log_error(kLogMd5Unknown, kName);
    }
    return nullptr;
}

// Lists the digests of matched samples whose similarity reaches the rate of their category. The
// keys are digests already and are only written out as hex, not hashed again. The result is never
// null, and it lives in recent_samples_, which the next call overwrites.
const char* CFLibCheckContext::GetMD5OfRecentSamples() {
    recent_samples_.clear();
    if (interpreter_ == nullptr || m_cfInterface == nullptr) {
        return recent_samples_.c_str();
    }
    try {
        for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr;
             e = interpreter_->NextEntity(e)) {
            const auto* set = static_cast<const SampleMatchList*>(e->GetResultSet());
            if (set == nullptr) {
                continue;
            }
            for (uint64_t i = 0; i < set->count; ++i) {
                const SampleMatch& item = set->items[i];
                if (item.key == nullptr ||
                    m_cfInterface->CategoryRateReached(
                        m_contentFilter, static_cast<uint16_t>(item.categoryId), item.similarity) == 0) {
                    continue;
                }
                char hex[33];
                md5_digest_to_hex(item.key, hex);
                if (!recent_samples_.empty())
                    recent_samples_ += ' ';
                recent_samples_.append(hex, 32);
            }
        }
    } catch (...) {
        vex_log_error(kLogMd5NoMemory, "GetMD5OfRecentSamples");
        // A list cut short would look complete, so after a failure the answer is empty.
        recent_samples_.clear();
    }
    return recent_samples_.c_str();
}

// Adds the texts of the matched categories to out, which is not cleared first. A category is left
// out when one of its direct children matched in the same entity, because the child says more.
int CFLibCheckContext::GetMatchedCategoriesText(TEString<char>& out) {
    if (!FiltrationOn() || m_cfInterface == nullptr) {
        return VEX_ERROR_INVALID_DATA;
    }
    // The worked terms are not read here. The call matters because it runs the entities through
    // the main filter, whose results are used below.
    if (const int code = FillWorkedTerms(); code != VEX_OK) {
        return code;
    }
    bool appended = false;
    for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr; e = interpreter_->NextEntity(e)) {
        const auto* result = static_cast<const ContentFilterResult*>(e->GetFilterResult());
        if (result == nullptr) {
            continue;
        }
        const auto in_result = [result](uint16_t id) {
            for (uint64_t k = 0; k < result->count; ++k) {
                if (result->items[k].categoryId == id)
                    return true;
            }
            return false;
        };
        for (uint64_t i = 0; i < result->count; ++i) {
            const uint16_t id = result->items[i].categoryId;
            CatalogueCategory* category = m_cfInterface->GetCategoryById(m_contentFilter, id);
            if (category == nullptr) {
                vex_log_error(kLogUnknownCategoryId, static_cast<unsigned>(id));
                continue;
            }
            // A parent is named by its matched child; grandchildren are not looked at.
            bool child_matched = false;
            for (CatalogueCategory* child = m_cfInterface->FirstChildCategory(category); child != nullptr;
                 child = m_cfInterface->NextSiblingCategory(child)) {
                if (in_result(m_cfInterface->GetCategoryId(child))) {
                    child_matched = true;
                    break;
                }
            }
            if (child_matched) {
                continue;
            }
            const char* text = m_cfInterface->GetCategoryText(category);
            // Repeats are found by substring, so a text that is part of one already in out is
            // skipped: after "Spam mail", "Spam" adds nothing.
            if (text == nullptr || (out.Data() != nullptr && std::strstr(out.Data(), text) != nullptr)) {
                continue;
            }
            // Tracks what this call has added, not whether out is empty, so "A" and "B" give "A;
            // B" with no separator in front of the first.
            if (appended) {
                if (const int code = out.Append("; ", 2); code != VEX_OK) {
                    LogIndication(kLineSeparator);
                    return code;
                }
            }
            if (const int code = out.Append(text, static_cast<int64_t>(std::strlen(text))); code != VEX_OK) {
                LogIndication(kLineCategoryText);
                return code;
            }
            appended = true;
        }
    }
    return VEX_OK;
}

// Finds the first term in the message whose category text contains the given string. The return
// value is VEX_OK in every case, so the caller has to look at the id, where 0 means not found. It
// reads the terms the interpreter holds now, not worked_terms_, and uses the filter only to look
// up categories, without installing it.
int CFLibCheckContext::FindCategoryIdBySubstring(const char* text, void* filter, uint16_t* id) {
    if (id != nullptr) {
        *id = 0;
    }
    void* used = filter != nullptr ? filter : m_contentFilter;
    if (used == nullptr || m_cfInterface == nullptr || interpreter_ == nullptr || id == nullptr) {
        return VEX_OK;
    }
    for (ContentEntity* e = interpreter_->GetRootEntity(); e != nullptr; e = interpreter_->NextEntity(e)) {
        const auto* found = static_cast<const FoundTermsList*>(e->GetFoundTerms());
        if (found == nullptr) {
            continue;
        }
        for (uint64_t i = 0; i < found->count; ++i) {
            const uint16_t category_id = found->items[i].attributes.category;
            CatalogueCategory* category = m_cfInterface->GetCategoryById(used, category_id);
            if (category == nullptr) {
                continue;
            }
            const char* category_text = m_cfInterface->GetCategoryText(category);
            if (category_text != nullptr && Contains(category_text, text)) {
                *id = category_id;
                return VEX_OK;
            }
        }
    }
    return VEX_OK;
}
