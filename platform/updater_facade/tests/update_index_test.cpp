/*
 * Pins down which index texts the parser accepts, how configuration text is read, and how
 * locations are shown in traces. The index tests build their input with Index and File, whose
 * default arguments are valid, so a case can spoil a single attribute and leave the rest sound.
 */
#include "update_index.h"

#include <gtest/gtest.h>

#include "facade_config.h"
#include "update_source.h"

namespace {

const std::string kDigest(64, 'a');

std::string Index(const std::string& files) { return "<?xml version=\"1.0\"?>\n<index>" + files + "</index>"; }
std::string File(const std::string& path, const std::string& size = "3", const std::string& digest = kDigest) {
    return "<file path=\"" + path + "\" size=\"" + size + "\" sha256=\"" + digest + "\"/>";
}

TEST(UpdateIndex, ReadsEveryEntry) {
    std::vector<ufacade::IndexEntry> entries;
    ASSERT_EQ(ufacade::ParseIndex(Index(File("core/a.keb") + File("data/sub/b", "0")), entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "core/a.keb");
    EXPECT_EQ(entries[0].size, 3u);
    EXPECT_EQ(entries[0].sha256, kDigest);
    EXPECT_EQ(entries[1].path, "data/sub/b");
    // Reuses the filled vector: parsing an empty index has to clear the earlier entries.
    ASSERT_EQ(ufacade::ParseIndex(Index(""), entries), 0);
    EXPECT_TRUE(entries.empty());
}

TEST(UpdateIndex, RefusesEveryMalformedEntry) {
    // Each element is wrapped in a well-formed index, so the refusal comes from the entry rules
    // and not from XML syntax. The size 99999999999 passes the limit of 4294967296 at its tenth
    // digit.
    const std::string refused[] = {
        File("../x"), File("/etc/x"), File("core/../../x"), File("core//x"), File("core/./x"), File("core/"),
        File("core"), File("bin/x"), File("core\\x"), File("Core/x"),
        File("core/a", "-1"), File("core/a", "3x"), File("core/a", ""), File("core/a", "99999999999"),
        File("core/a", "3", std::string(63, 'a')), File("core/a", "3", std::string(64, 'A')),
        File("core/a", "3", std::string(65, 'a')),
        File("core/a") + File("core/a"),  // listed twice
        "<file size=\"3\" sha256=\"" + kDigest + "\"/>", "<other/>",
    };
    for (const std::string& files : refused) {
        std::vector<ufacade::IndexEntry> entries;
        EXPECT_EQ(static_cast<uint32_t>(ufacade::ParseIndex(Index(files), entries)), 0x80000069u) << files;
    }
    std::vector<ufacade::IndexEntry> entries;
    // Failures of the document as a whole: an unclosed root, a wrong root, no text, a run of '<'
    // that trips the depth check, and one byte more than the size limit.
    for (const std::string& text : {std::string("<index>"), std::string("<list/>"), std::string(""),
                                    std::string(100000, '<'), std::string(ufacade::kMaxIndexSize + 1, ' ')}) {
        EXPECT_EQ(static_cast<uint32_t>(ufacade::ParseIndex(text, entries)), 0x80000069u) << text.substr(0, 20);
    }
    std::string deep;
    // With the root at depth 1, the eighth "<a>" reaches depth 9 and is refused before TinyXML
    // sees the text.
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    EXPECT_EQ(static_cast<uint32_t>(ufacade::ParseIndex(Index(deep), entries)), 0x80000069u);
}

TEST(FacadeConfig, ReadsTheKnownKeys) {
    // Repeated servers lines add up and an empty one is dropped; unknown keys and lines without
    // '=' are ignored.
    const ufacade::FacadeConfig config = ufacade::ParseConfig(
        "# settings\r\nservers=/srv/a\nservers=https://h/u\nservers=\npublic_key=/k.pem\nca_file=/ca.pem\n"
        "target=t\nlow_speed_seconds=2\nother=x\nno equals sign\n");
    EXPECT_EQ(config.servers, (std::vector<std::string>{"/srv/a", "https://h/u"}));
    EXPECT_EQ(config.public_key, "/k.pem");
    EXPECT_EQ(config.ca_file, "/ca.pem");
    EXPECT_EQ(config.target, "t");
    EXPECT_EQ(config.low_speed_seconds, 2);
    // Zero falls back to 30 seconds.
    EXPECT_EQ(ufacade::ParseConfig("low_speed_seconds=0\n").low_speed_seconds, 30);
}

TEST(UpdateSource, LocationsReachTracesWithoutCredentials) {
    EXPECT_EQ(ufacade::RedactedLocation("https://user:pw@host:1/upd"), "https://***@host:1/upd");
    // An '@' after the first slash of the path is not a credential separator.
    EXPECT_EQ(ufacade::RedactedLocation("https://host/a@b"), "https://host/a@b");
    EXPECT_EQ(ufacade::RedactedLocation("/srv/upd@x"), "/srv/upd@x");
}

}  // namespace
