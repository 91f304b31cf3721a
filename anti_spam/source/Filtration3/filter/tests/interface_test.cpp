/*
 * Checks the plugin entry point that registers the filtration interface in a dynamic context, then
 * the methods of that interface. The callback tests build a context whose location table points at
 * a code-page library, call the entry point and count what was registered. The last test
 * constructs the interface directly, without a context, and walks through its category, sample,
 * message, language and filtering calls, including their answers to null arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "CFLibraryInterface.h"
#include "DIdavo/DynamicContext.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"
#include "testing/paths.h"

namespace {

// A context whose location array names the code-page library at `path` for id 8.
dynamic_context_t* MakeContext(const VEXAllocator* allocator, const std::string& path) {
    // The array and the path string come from the same allocator as the context.
    // DestroyDynamicContext releases them, as the zero block count at the end of the first test
    // shows.
    dynamic_context_t* context = CreateDynamicContext(allocator);
    context->log_level = VEX_LOG_FLOOD;
    context->log_callback = vextest::LogCapture::Sink;
    // Index 8 must be valid, so the array needs nine entries. The other eight stay zeroed by
    // VEXCalloc.
    const uint32_t count = 9;
    context->plugin_locations = static_cast<PluginLocation*>(VEXCalloc(allocator, count * sizeof(PluginLocation)));
    context->plugin_location_count = static_cast<int32_t>(count);
    context->plugin_locations[8] = PluginLocation{8, VEXStrdup(allocator, path.c_str()), 6, 1, 1};
    return context;
}

// Counts matches instead of stopping at the first, so a double registration shows up as 2.
uint32_t Registered(const dynamic_context_t* context, uint64_t id) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < context->interface_count; ++i) n += context->interfaces[i]->interface_id == id;
    return n;
}

CFLibraryInterface* Find(dynamic_context_t* context) {
    return static_cast<CFLibraryInterface*>(context_find_interface(context, kFiltrationInterfaceId));
}

TEST(CFLibraryInitCallback, LoadsTheCodePagesAndRegistersOnce) {
    vextest::CountingAllocator counting;
    vextest::LogCapture log;
    dynamic_context_t* context = MakeContext(counting.get(), vextest::DistPath("transcode-6-1-1-27").string());
    // Only the low byte of the return value is tested, non-zero for success and zero for failure.
    ASSERT_NE(CFLibraryInitCallback(context, counting.get(), context->plugin_locations, 9) & 0xFF, 0);
    EXPECT_EQ(Registered(context, kFiltrationInterfaceId), 1u);
    EXPECT_EQ(Registered(context, kCodepageInterfaceId), 1u);
    EXPECT_TRUE(log.Contains("Internal variables inited"));
    // The log is not cleared between the two calls, so this check is what proves that the later
    // "Interface already created" line comes from the second one.
    EXPECT_FALSE(log.Contains("Interface already created"));

    // A repeated call still reports success but adds no second interface.
    ASSERT_NE(CFLibraryInitCallback(context, counting.get(), context->plugin_locations, 9) & 0xFF, 0);
    EXPECT_EQ(Registered(context, kFiltrationInterfaceId), 1u);
    EXPECT_TRUE(log.Contains("Interface already created"));

    CFLibraryInterface* cf = Find(context);
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(cf->GetAllocator(), counting.get());
    EXPECT_EQ(cf->LibraryVersionMajor(), 6);
    EXPECT_EQ(cf->LibraryVersionMinor(), 1);
    EXPECT_EQ(cf->LibraryVersionCrFix(), 1);
    EXPECT_EQ(cf->LibraryVersionBuild(), 27);
    EXPECT_STREQ(cf->LibraryVersionString(), "6.1.1.27");
    VersionInterface* version = PluginVersionPart(reinterpret_cast<PluginInterface*>(cf));
    EXPECT_EQ(version->Major(), 6u);
    EXPECT_STREQ(version->Text(), "6.1.1.27");
    // The interface goes away with its context, so cf and version must not be used after this. The
    // block count covers the context, its locations and both registered interfaces.
    DestroyDynamicContext(context);
    EXPECT_EQ(counting.live_blocks(), 0u);
}

// When the code-page library cannot be loaded, the callback returns zero in the low byte and
// leaves the filtration interface unregistered. The context must still be destroyed by its owner.
TEST(CFLibraryInitCallback, MissingCodePageLibraryRegistersNothing) {
    vextest::CountingAllocator counting;
    vextest::LogCapture log;
    dynamic_context_t* context = MakeContext(counting.get(), "/nonexistent/transcode-6-1-1-27");
    EXPECT_EQ(CFLibraryInitCallback(context, counting.get(), context->plugin_locations, 9) & 0xFF, 0);
    EXPECT_EQ(Registered(context, kFiltrationInterfaceId), 0u);
    DestroyDynamicContext(context);
}

TEST(CFLibraryInterface, CategorySlotsAndDefaults) {
    CFLibraryInterface cf(vex_default_allocator(), nullptr);
    CategoryInfo info;
    // A value other than the default, so the check for 40 below proves that InitCategoryInfo
    // overwrites the field.
    info.rellimit = 1;
    cf.InitCategoryInfo(&info);
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.rellimit, 40u);
    EXPECT_EQ(info.difflimit, 95u);
    EXPECT_EQ(info.termDefaults.flags, 0x0F30);
    EXPECT_EQ(info.termDefaults.language, 1049);
    EXPECT_EQ(info.termDefaults.weight, 10);
    EXPECT_EQ(cf.IsCategoryHidden(nullptr), -1);
    EXPECT_EQ(cf.GetCategoryRelLimit(nullptr), -1);
    EXPECT_EQ(cf.GetCategoryDiffLimit(nullptr), -1);
    // A null category has id 0, whereas the hidden flag and the two limits answer -1.
    EXPECT_EQ(cf.GetCategoryId(nullptr), 0);

    CatalogueDescription description;
    InitCatalogueDefaults(&description);
    CategoryCatalogue* catalogue = cf_catalogue_create(vex_default_allocator(), &description);
    info.name = "spam";
    CatalogueCategory* spam = cf.AddRootCategory(catalogue, &info);
    info.name = "adv";
    CatalogueCategory* adv = cf.AddChildCategory(spam, &info);
    ASSERT_TRUE(spam && adv);
    EXPECT_EQ(cf.CatalogueRoot(catalogue), spam);
    EXPECT_EQ(cf.ParentCategory(adv), spam);
    EXPECT_EQ(cf.FirstChildOf(spam), adv);
    // The search among siblings includes the category it starts from, so adv finds itself.
    EXPECT_EQ(cf.FindSameLevelCategory(adv, "adv"), adv);
    EXPECT_EQ(cf.GetCategoryRelLimit(adv), 40);
    EXPECT_EQ(cf.IsCategoryHidden(adv), 0);
    EXPECT_STREQ(cf.GetCategoryName(adv), "adv");
    cf_catalogue_free(catalogue);

    SamplesDatabase* samples = samples_db_create(vex_default_allocator());
    samples_db_add(samples, 1, "a", 1);
    samples_db_add(samples, 2, "b", 1);
    const char* text = nullptr;
    // The result is 2 for an id that is not stored and 0 for a hit, the same codes as
    // samples_db_lookup.
    EXPECT_EQ(cf.LookupById(samples, 7, &text), 2);
    EXPECT_EQ(cf.LookupById(samples, 2, &text), 0);
    samples_db_close(samples);

    char buffer[64];
    CFDocStatus status{};
    status.code = 9;
    status.module = 6;
    status.detail = -2;
    status.line = 7;
    // Only the text for the code and the line number reach the message; module 6 and detail -2 do
    // not appear in it.
    EXPECT_STREQ(cf.FormatCFDocMessage(&status, buffer, sizeof buffer, 0), "Unexpected tag (line 7)");
    EXPECT_STREQ(cf.CFDocErrorText(4), "Couldn't open file");

    // Matching is exact: upper case, a three-letter code and an empty string all give 0, as does a
    // null pointer.
    const std::pair<const char*, uint32_t> languages[] = {
        {"ru", 1049}, {"en", 1033}, {"de", 1031}, {"fr", 1036}, {"es", 1034}, {"RU", 0}, {"rus", 0}, {"", 0}};
    for (auto [code, lcid] : languages) EXPECT_EQ(cf.LanguageCodeToLcid(code), lcid) << code;
    EXPECT_EQ(cf.LanguageCodeToLcid(nullptr), 0u);

    EXPECT_EQ(cf.AddTerm(nullptr, nullptr, "x"), -22);
    EXPECT_EQ(cf.GetFoundTerms(nullptr), nullptr);
    cf.FreeFoundTerms(nullptr);

    ContentFilterResult given{};
    // Without a filter the call hands back the caller's own result with status 1. With no result
    // either, it returns null.
    EXPECT_EQ(cf.FilterText(nullptr, nullptr, nullptr, &given, 0), &given);
    EXPECT_EQ(given.status, 1u);
    EXPECT_EQ(cf.FilterText(nullptr, nullptr, nullptr, nullptr, 0), nullptr);
}

}  // namespace
