#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "DIdavo/DynamicContext.h"
#include "FilterDatabase.h"
#include "testing/engine/context_builder.h"
#include "transcode_object.h"

namespace vextest {

// A library context holding the real code-page interface, which UTF-8 processors need.
class CodepageContext {
public:
    CodepageContext();
    const dynamic_context_t* get() { return builder_.get(); }
    // The owner that makes real processors over this context.
    FilterDbOwner Owner() { return filterdb_owner(get()); }

private:
    TranscodeInterface interface_;
    ContextBuilder builder_;
};

// What a test base holds. Categories are named by path ("spam/pills"); parents come first.
struct FilterBaseLayout {
    struct Category {
        std::string path;
        uint32_t rellimit = 40;
        uint32_t difflimit = 95;
        bool hidden = false;
        // The text the document compiler would store with the category; none when empty.
        std::string text;
    };
    struct Term {
        std::string category;
        std::string text;
        uint16_t flags = 0x0F30;
        uint8_t weight = 10;
    };
    struct Sample {
        std::string category;
        std::string subject;
        std::string body;
    };
    std::vector<Category> categories;
    std::vector<Term> terms;
    std::vector<Sample> samples;
    // Keep each sample's body text with its id, as the document compiler does on request.
    bool sample_texts = false;
    FilterDatabaseConfig config = Defaults();

    static FilterDatabaseConfig Defaults();
};

// Builds the base through filterdb_create_file and saves it in mode 1 (work mode 2, the mode
// filter_open needs); throws std::runtime_error on any failure.
void BuildFilterBase(const std::filesystem::path& path, const FilterBaseLayout& layout, const FilterDbOwner& owner,
                     const VEXAllocator* allocator = nullptr);

// Word i of a list of distinct words that the real tokeniser keeps whole and signatures keep
// (letters only, no consonant runs); Words gives words from..to-1, each followed by a blank.
std::string FilterWord(int i);
std::string FilterWords(int from, int to);

// The id a category path got in a base built from the layout (ids count from 1 in layout order).
uint16_t CategoryIdOf(const FilterBaseLayout& layout, const std::string& path);

}  // namespace vextest
