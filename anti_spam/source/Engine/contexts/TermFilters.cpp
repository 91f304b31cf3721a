/*
 * Manages lists of term records and decides which records pass two filters. A record owns three
 * texts from its own allocator, while the list's array comes from the list's allocator. Adopt
 * takes a record's texts over, Append duplicates them, and Destroy frees both texts and array.
 */
#include "CFLibCheckContext.h"

#include <cstring>

#include "DIdavo/VexMemory.h"

namespace {

// Null stays null, so an absent text remains absent in the copy.
char* Duplicate(const VEXAllocator* allocator, const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    char* copy = VEXStrdup(allocator, text);
    if (copy == nullptr) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    return copy;
}

}  // namespace

void CFLibCheckContext::TermInfoList::FreeTexts(TermInfo& record) {
    VEXFree(record.allocator, record.text);
    VEXFree(record.allocator, record.category_path);
    VEXFree(record.allocator, record.category_text);
    record.text = record.category_path = record.category_text = nullptr;
}

// Capacity grows 8, 16, 32 and so on. Growth may move the array, so references to items do not
// survive it.
bool CFLibCheckContext::TermInfoList::Reserve() {
    if (count_ < capacity_) {
        return true;
    }
    const int64_t grown = capacity_ < 8 ? 8 : capacity_ * 2;
    void* block = vex::ResizeArray(allocator_, items_, static_cast<size_t>(grown));
    if (block == nullptr) {
        return false;
    }
    items_ = static_cast<TermInfo*>(block);
    capacity_ = grown;
    return true;
}

// If this throws, the caller still owns the texts; on success its pointers are nulled to prevent a
// double free.
void CFLibCheckContext::TermInfoList::Adopt(TermInfo& record) {
    if (!Reserve()) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    items_[count_++] = record;
    record.text = record.category_path = record.category_text = nullptr;
}

// The record must not lie in this list, as Reserve may move it.
void CFLibCheckContext::TermInfoList::Append(const TermInfo& record) {
    if (!Reserve()) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    TermInfo copy = record;
    // Cleared so that the catch block frees only duplicates, not the source's texts.
    copy.text = copy.category_path = copy.category_text = nullptr;
    try {
        copy.text = Duplicate(record.allocator, record.text);
        copy.category_path = Duplicate(record.allocator, record.category_path);
        copy.category_text = Duplicate(record.allocator, record.category_text);
    } catch (...) {
        FreeTexts(copy);
        throw;
    }
    items_[count_++] = copy;
}

void CFLibCheckContext::TermInfoList::Destroy() {
    for (int64_t i = 0; i < count_; ++i) {
        FreeTexts(items_[i]);
    }
    VEXFree(allocator_, items_);
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

// Case-sensitive substring match; an empty name accepts every record.
bool CFLibCheckContext::TermFilterByCategory::Accept(const TermInfo& record) const {
    const char* name = name_.Data() != nullptr ? name_.Data() : "";
    const char* category = record.category_text != nullptr ? record.category_text : "";
    return std::strstr(category, name) != nullptr;
}

bool CFLibCheckContext::TermFilterIsNotNegative::Accept(const TermInfo& record) const {
    if (negatives_ == nullptr) {
        return true;
    }
    for (int64_t i = 0; i < negatives_->Count(); ++i) {
        const TermInfo& negative = (*negatives_)[i];
        // All three values must match to reject.
        if (negative.key == record.key && negative.values[2] == record.values[2] &&
            negative.values[3] == record.values[3]) {
            return false;
        }
    }
    return true;
}
