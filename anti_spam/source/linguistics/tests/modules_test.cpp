/*
 * Drives the word, number and character dictionaries directly through their LingModuleOps tables.
 * Module creates and initialises one instance, passes words and ids to it, and destroys it at the
 * end of the scope. Tests take word ids apart by shifting: four bits of module code at the top,
 * two for letter case, eight for the suffix and eighteen for the stem. Character sets are declared
 * before the modules that get their address, so they outlive them.
 */
#include "LingModules.h"

#include <gtest/gtest.h>

#include <string>

#include "LingCodes.h"
#include "ling_test_support.h"

namespace {

struct Module {
    Module(const LingModuleOps& table, CCharSet* set, int kind, int lcid, int code, int options) : ops(&table) {
        cell = set;
        const LingModuleConfig config{kind, lcid, set->code_page(), code, 1023, options, 0};
        // A table may have no create; init then starts from a null instance and is given its
        // address to fill in.
        if (ops->create != nullptr) {
            instance = ops->create(vex_default_allocator());
        }
        rc = ops->init(vex_default_allocator(), &instance, &cell, &config);
    }
    ~Module() {
        // close is optional and comes before destroy, which also runs when init has failed.
        if (ops->close != nullptr) {
            ops->close(&instance);
        }
        ops->destroy(&instance);
    }
    int Lemmatize(const std::string& word, uint32_t* id, uint32_t call = 0x80000000u) {
        *id = 0;
        return ops->lemmatize(instance, id, 1, word.data(), word.size(), call);
    }
    std::string Text(uint32_t id) {
        char buffer[64];
        const int n = ops->lemma_text(instance, id, buffer, sizeof buffer);
        // A result of zero or less comes back as "<n>", so a single string comparison covers both
        // text and error codes.
        return n > 0 ? std::string(buffer) : "<" + std::to_string(n) + ">";
    }
    const LingModuleOps* ops;
    CCharSet* cell;
    void* instance = nullptr;
    int rc;
};

TEST(WordDictionary, StemsSuffixesAndCase) {
    CCharSetFS english(vex_default_allocator(), nullptr);
    ASSERT_EQ(english.BuildBuiltIn(1033, true, false), 0);
    Module d(kWordDictionaryOps, &english, LM_KIND_LANGUAGE, 1033, 3, 0x1f);
    ASSERT_EQ(d.rc, 0);
    uint32_t id;
    ASSERT_EQ(d.Lemmatize("Parties", &id), 1);
    EXPECT_EQ(id >> 28, 3u);
    // Case 3 is a leading capital, 2 all capitals, 1 small letters and 0 no letters at all.
    // Keeping it outside the stem lets "Parties" and "parties" share a stem while the text still
    // comes back as written.
    EXPECT_EQ((id >> 26) & 3, 3u);
    EXPECT_EQ((id >> 18) & 0xff, 7u);
    EXPECT_EQ(d.Text(id), "Parties");
    uint32_t party;
    ASSERT_EQ(d.Lemmatize("parties", &party), 1);
    EXPECT_EQ(party & 0x3ffff, id & 0x3ffff);  // the same stem
    ASSERT_EQ(d.Lemmatize("access", &id), 1);
    EXPECT_EQ((id >> 18) & 0xff, 0u);  // an exception: numbered whole
    EXPECT_EQ(d.Text(id), "access");
    ASSERT_EQ(d.Lemmatize("SHOUTING", &id), 1);
    EXPECT_EQ((id >> 26) & 3, 2u);
    EXPECT_EQ(d.Text(id), "SHOUTING");
    ASSERT_EQ(d.Lemmatize("is", &id), 1);
    EXPECT_EQ((id >> 18) & 0xff, 0u);  // two letters are never split
    EXPECT_EQ(d.Lemmatize("caf\xE9", &id), 0);  // not an English letter
    // Taken before the lookup, to show that an unknown word is not added by it.
    const uint64_t count = d.ops->count(d.instance);
    EXPECT_EQ(d.Lemmatize("unheard", &id, kLemmatizeLookupOnly), 0);
    EXPECT_EQ(d.ops->count(d.instance), count);
    EXPECT_EQ(d.Text(0x50000001), "<0>");  // another position

    // Without option bit 0x10 the suffix bits of "run$" hold 255, unlike the 0 of a word that the
    // first module numbers whole.
    Module plain(kWordDictionaryOps, &english, LM_KIND_LANGUAGE, 1033, 3, 0xf);
    ASSERT_EQ(plain.Lemmatize("run$", &id), 1);
    EXPECT_EQ((id >> 18) & 0xff, 255u);
    EXPECT_EQ((id >> 26) & 3, 1u);
    EXPECT_EQ(plain.Text(id), "run$");
    ASSERT_EQ(plain.Lemmatize("123", &id), 1);
    EXPECT_EQ((id >> 26) & 3, 0u);

    CCharSetFS russian(vex_default_allocator(), nullptr);
    ASSERT_EQ(russian.BuildBuiltIn(1049, true, false), 0);
    // Code page and language disagree, so init refuses; the instance still answers calls, with
    // LP_WRONG_STATE.
    Module mismatch(kWordDictionaryOps, &russian, LM_KIND_LANGUAGE, 1033, 3, 0x1f);
    EXPECT_EQ(mismatch.rc, LP_BAD_ARGUMENT);
    EXPECT_EQ(mismatch.Lemmatize("x", &id), LP_WRONG_STATE);
}

TEST(WordDictionary, StoredHeaders) {
    CCharSetFS english(vex_default_allocator(), nullptr);
    ASSERT_EQ(english.BuildBuiltIn(1033, true, false), 0);
    Module d(kWordDictionaryOps, &english, LM_KIND_LANGUAGE, 1033, 3, 0x1f);
    uint32_t id;
    ASSERT_EQ(d.Lemmatize("Houses", &id), 1);
    lingtest::Base base;
    ASSERT_EQ(d.ops->save(d.instance, base, 0x15a0230, 0, 1), 0);
    EXPECT_EQ(base.Get(0x15a0230).size(), 64u);

    CCharSet* cell = &english;
    void* opened = kWordDictionaryOps.create(vex_default_allocator());
    ASSERT_EQ(kWordDictionaryOps.open_in_place(&opened, &cell, base, 0x15a0230), 0);
    uint32_t again = 0;
    ASSERT_EQ(kWordDictionaryOps.lemmatize(opened, &again, 1, "houses", 6, 0), 1);
    EXPECT_EQ(again & 0x3ffff, id & 0x3ffff);

    std::string header = base.Get(0x15a0230);
    // Byte 31 is the low byte of that word in big-endian order.
    header[31] = 2;  // word 7
    base.Put(0x15a0230, header);
    EXPECT_EQ(kWordDictionaryOps.open_in_place(&opened, &cell, base, 0x15a0230), LP_BAD_FORMAT);
    CCharSetFS russian(vex_default_allocator(), nullptr);
    ASSERT_EQ(russian.BuildBuiltIn(1049, true, false), 0);
    // Back to an accepted value, so that the Russian character set is the one thing wrong in the
    // next call.
    header[31] = 1;
    base.Put(0x15a0230, header);
    CCharSet* wrong = &russian;
    EXPECT_EQ(kWordDictionaryOps.open_in_place(&opened, &wrong, base, 0x15a0230), LP_BAD_ARGUMENT);
    base.Put(0x15a0230, header.substr(0, 63));
    EXPECT_EQ(kWordDictionaryOps.open_in_place(&opened, &cell, base, 0x15a0230), LP_NO_SECTION);
    kWordDictionaryOps.destroy(&opened);
}

TEST(NumberAndCharacterDictionaries, Values) {
    CCharSetFS english(vex_default_allocator(), nullptr);
    ASSERT_EQ(english.BuildBuiltIn(1033, true, false), 0);
    Module number(kNumberDictionaryOps, &english, LM_KIND_NUMBER, 0, 2, -1);
    ASSERT_EQ(number.rc, 0);
    uint32_t id;
    ASSERT_EQ(number.Lemmatize("0042", &id), 1);
    // Code 2 in the top four bits and the value 42 below; leading zeros are lost, so the text is
    // "42".
    EXPECT_EQ(id, 0x2000002Au);
    EXPECT_EQ(number.Text(id), "42");
    // Values have 26 bits: 67108864 is 2 to the power of 26 and does not fit, while 67108863 below
    // is the largest that does. The other words are too long, not all digits, or empty.
    for (const std::string& word : {std::string("67108864"), std::string(64, '1'), std::string("12a"),
                                    std::string("")}) {
        EXPECT_EQ(number.Lemmatize(word, &id), 0) << word;
    }
    ASSERT_EQ(number.Lemmatize("67108863", &id), 1);

    Module character(kCharacterDictionaryOps, &english, LM_KIND_CHARACTER, 0, 1, -1);
    ASSERT_EQ(character.Lemmatize(",", &id), 1);
    // Code 1 at the top and the byte of the comma, 0x2C, at the bottom. Letters and longer words
    // are turned down.
    EXPECT_EQ(id, 0x1000002Cu);
    EXPECT_EQ(character.Text(id), ",");
    EXPECT_EQ(character.Lemmatize("a", &id), 0);
    EXPECT_EQ(character.Lemmatize(",,", &id), 0);
    ASSERT_EQ(character.Lemmatize("\x93", &id), 1);  // folded to the plain quote
    EXPECT_EQ(id, 0x10000022u);
    EXPECT_GT(character.ops->count(character.instance), 0u);
}

}  // namespace
