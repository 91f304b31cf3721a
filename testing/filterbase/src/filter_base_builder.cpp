/*
 * Turns a FilterBaseLayout into a saved filter database through the library's own creation calls,
 * in a fixed order: categories, terms, samples, then one save and close. Terms and samples name
 * their category by path, and CategoryIdOf derives the id from the path's position in the layout,
 * so BuildFilterBase compares the id of each new category with that position before going on. The
 * word helpers produce text to fill such a base.
 */
#include "testing/filterbase/filter_base_builder.h"

#include <stdexcept>

#include "CategoryCatalogue.h"
#include "terms/TermsBase.h"

namespace vextest {

namespace {

// Empty for a path without a slash, which BuildFilterBase takes as the sign of a root category;
// "spam/pills" gives "spam".
std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Appends one syllable per decimal digit, lowest digit first: 12 gives "zumiro", 0 just "zu".
// Words stay distinct because the syllables differ, have equal length, and the highest digit is
// never zero.
std::string FilterWord(int i) {
    static const char* const kSyllables[] = {"ka", "ro", "mi", "te", "su", "lo", "ve", "pa", "di", "go"};
    std::string w = "zu";
    for (int k = i; k > 0; k /= 10) w += kSyllables[k % 10];
    return w;
}

std::string FilterWords(int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += FilterWord(i) + " ";
    return s;
}

FilterDatabaseConfig FilterBaseLayout::Defaults() {
    FilterDatabaseConfig config;
    filterdb_config_default(&config);
    return config;
}

// The first match wins when a path is listed twice; an unknown path throws instead of giving an
// id.
uint16_t CategoryIdOf(const FilterBaseLayout& layout, const std::string& path) {
    for (size_t i = 0; i < layout.categories.size(); ++i) {
        if (layout.categories[i].path == path) return static_cast<uint16_t>(i + 1);
    }
    throw std::runtime_error("no category " + path);
}

void BuildFilterBase(const std::filesystem::path& path, const FilterBaseLayout& layout, const FilterDbOwner& owner,
                     const VEXAllocator* allocator) {
    if (allocator == nullptr) allocator = vex_default_allocator();
    FilterDatabase* db = filterdb_create_file(allocator, &owner, &layout.config, path.c_str());
    if (db == nullptr) throw std::runtime_error("filterdb_create_file failed");
    // Closes the base before throwing, so it never returns and must not be used once db has been
    // closed.
    auto fail = [&](const std::string& what) {
        filterdb_close(db);
        throw std::runtime_error(what);
    };
    for (const FilterBaseLayout::Category& c : layout.categories) {
        CategoryInfo info{};
        const std::string name = Leaf(c.path);
        info.name = name.c_str();
        info.flags = c.hidden ? uint32_t{CATEGORY_HIDDEN} : 0u;
        info.rellimit = c.rellimit;
        info.difflimit = c.difflimit;
        info.termDefaults = CategoryTermDefaults{0, 0x0F30, 1049, 0, 10};
        CatalogueCategory* added;
        if (Parent(c.path).empty()) {
            added = cf_catalogue_add_root(db->catalogue, &info);
        } else {
            CatalogueCategory* parent = cf_catalogue_get(db->catalogue, CategoryIdOf(layout, Parent(c.path)));
            added = parent != nullptr ? cf_category_add_child(parent, &info) : nullptr;
        }
        // A repeated path fails here if the catalogue gives it a new id, since CategoryIdOf still
        // answers with the first entry's.
        if (added == nullptr || cf_category_id(added) != CategoryIdOf(layout, c.path)) fail("category " + c.path);
        if (!c.text.empty() && cf_category_set_text(added, c.text.c_str()) != 0) fail("text of " + c.path);
    }
    for (const FilterBaseLayout::Term& t : layout.terms) {
        const TermAttributes attributes{CategoryIdOf(layout, t.category), t.flags, 1033, 0, t.weight};
        if (zel_terms_base_add(db->terms, &attributes, t.text.c_str()) < 0) fail("term " + t.text);
    }
    for (const FilterBaseLayout::Sample& s : layout.samples) {
        LingResultHolder* text = lp_process_parts(db->lingproc, db->max_text_length, s.subject.data(),
                                                  s.subject.size(), s.body.data(), s.body.size());
        SampleSignature* signature = text != nullptr ? sigdb_make_signature(db->sigdb, text->result, 0) : nullptr;
        uint64_t number = 0;
        int rc = signature != nullptr
                     ? sigdb_add_sample(db->sigdb, signature, CategoryIdOf(layout, s.category), nullptr, &number)
                     : -1;
        if (rc == 0 && layout.sample_texts)
            rc = samples_db_add(db->samples, static_cast<uint16_t>(number), s.body.data(), s.body.size());
        // Both are released before rc is examined, because fail throws and closes the db that
        // lp_free_result needs.
        sigdb_free_signature(allocator, signature);
        lp_free_result(db->lingproc, text);
        if (rc != 0) fail("sample of " + s.category);
    }
    if (layout.sample_texts) db->flags |= FILTERDB_SAMPLE_TEXTS;
    if (filterdb_save(db, 1) != 0) fail("filterdb_save failed");
    // Throws directly: fail would close db a second time.
    if (filterdb_close(db) != 0) throw std::runtime_error("filterdb_close failed");
}

}  // namespace vextest
