/*
 * Checks how trie nodes and whole tries are written as flat images, read back and kept in files,
 * together with the checksum functions. The node tests build small trees by hand and verify record
 * bytes, offsets and memory release through a counting allocator. SavedTrie gives its tests a
 * temporary folder, saves tries there and opens them again. A separate Python script also reads a
 * saved file, so that a mistake shared by the writer and the reader would still show.
 */
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Crc.h"
#include "DIdavo/VexMemory.h"
#include "IVHTrieTree.h"
#include "TrieNode.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace ivh {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    return std::vector<uint8_t>(values.begin(), values.end());
}

// Serializing a node writes everything reachable from it, so the size is asked for first and must
// equal the number of bytes written.
std::vector<uint8_t> SerializeNode(BaseTrieNode& node) {
    std::vector<uint8_t> out(static_cast<size_t>(node.GetSerializedSize()));
    EXPECT_EQ(node.Serialize(out.data()), static_cast<int64_t>(out.size()));
    return out;
}

TEST(StoredNode, RecordLayout) {
    vextest::CountingAllocator alloc;
    BaseTrieNode node(alloc, "ab", 2, 2);
    node.m_number = 7;
    // The record is three 32-bit fields with the number in the middle, then the label without a
    // terminator, then two 64-bit offsets. Both offsets are -1 here, meaning no child and no
    // sibling, hence the 16 bytes of 0xFF.
    std::vector<uint8_t> expected = Bytes({2, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'});
    expected.insert(expected.end(), 16, 0xFF);
    EXPECT_EQ(SerializeNode(node), expected);
}

TEST(StoredNode, ChildFollowsItsParentAndSiblingFollowsTheSubtree) {
    vextest::CountingAllocator alloc;
    // The root is made with plain new and has no allocator, so it must go through delete. The
    // other nodes come from the counting allocator, which shows whether deleting the root released
    // them.
    auto* root = new BaseTrieNode(nullptr, "xyz", 3, 0);
    BaseTrieNode* child = vex::New<BaseTrieNode>(alloc, alloc, "c", 1, 1);
    BaseTrieNode* grandchild = vex::New<BaseTrieNode>(alloc, alloc, "g", 1, 2);
    BaseTrieNode* sibling = vex::New<BaseTrieNode>(alloc, alloc, "s", 1, 1);
    root->AddChild({-1, child});
    child->AddChild({-1, grandchild});
    root->AddChild({-1, sibling});  // second child: behind the first in its chain
    const std::vector<uint8_t> image = SerializeNode(*root);
    // A record is 28 bytes plus its label: 31 for the root's three letters and 29 for a one-letter
    // node. Offsets count from the start of the image. The child offset stands 12 bytes plus the
    // label length into a record, and the sibling offset 8 bytes further.
    ASSERT_EQ(image.size(), 31u + 29u * 3);
    auto at64 = [&](size_t at) {
        int64_t v;
        memcpy(&v, image.data() + at, 8);
        return v;
    };
    EXPECT_EQ(at64(15), 31);                // the root's child, right behind its record
    EXPECT_EQ(at64(31 + 13), 60);           // the child's child
    EXPECT_EQ(at64(31 + 21), 89);           // the child's sibling, behind the child's subtree
    EXPECT_EQ(at64(89 + 21), -1);           // the last of the chain
    EXPECT_EQ(at64(60 + 13), -1);
    delete root;
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(StoredNode, ANodeReadFromAnImageFreesNoLabelAndReadsNoFurther) {
    vextest::CountingAllocator alloc;
    BaseTrieNode source(alloc, "ab", 2, 2);
    const std::vector<uint8_t> image = SerializeNode(source);
    auto* read = vex::New<BaseTrieNode>(alloc, alloc, 0);
    EXPECT_EQ(read->Deserialize(image.data(), image.size()), 30);
    // The label points into the image instead of being copied, so the image must outlive the node.
    EXPECT_EQ(read->label(), image.data() + 12);
    // The record is 30 bytes long; one byte less and the read gives -1.
    EXPECT_EQ(read->Deserialize(image.data(), image.size() - 1), -1);
    const uint64_t frees = alloc.free_calls();
    // The destructor is called by hand so that the node's own block is not freed yet. Any free
    // counted at this point would be an attempt to release the borrowed label.
    read->~BaseTrieNode();
    EXPECT_EQ(alloc.free_calls(), frees);
    VEXFree(alloc, read);
}

TEST(StoredNode, LongSiblingChainsNeedNoDeepStack) {
    vextest::CountingAllocator alloc;
    auto* root = vex::New<BaseTrieNode>(alloc, alloc, "r", 1, 0);
    BaseTrieNode* last = root;
    // One stack frame for each of the 200,000 siblings could exhaust the stack, both in
    // serializing and in deleting. Appending at the last node also spares a walk from the head of
    // the chain.
    for (int i = 0; i < 200000; ++i) {
        BaseTrieNode* node = vex::New<BaseTrieNode>(alloc, alloc, "n", 1, 1);
        node->AddChild({-1, vex::New<BaseTrieNode>(alloc, alloc, "c", 1, 2)});
        last->AppendSibling({-1, node});
        last = node;
    }
    std::vector<uint8_t> image(static_cast<size_t>(root->GetSerializedSize()));
    ASSERT_EQ(image.size(), 29u * 400001);
    EXPECT_EQ(root->Serialize(image.data()), static_cast<int64_t>(image.size()));
    int64_t last_next;
    // The image ends with the last sibling and its child, 29 bytes each, so the sibling's record
    // starts 58 bytes before the end and its own sibling offset lies 21 bytes into it.
    memcpy(&last_next, image.data() + image.size() - 29 * 2 + 21, 8);
    EXPECT_EQ(last_next, -1);
    vex::Delete(alloc.get(), root);
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

// Expected values from Python's zlib.crc32 and binascii.crc_hqx(data, 0xFFFF).
TEST(Crc, MatchesTheReferenceImplementations) {
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7 + 3) & 255);
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    const struct {
        std::string data;
        uint32_t crc32;
    } cases[] = {
        {"123456789", 0xCBF43926}, {"", 0}, {"a", 0xE8B7BE43}, {"hello world", 0x0D4A1185},
        {"plumless", 0x4DDB0C25},  {"buckeroo", 0x4DDB0C25},   {all, 0x29058C73}, {big, 0x4A24D8FA},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Crc32(c.data.data(), c.data.size()), c.crc32) << c.data.substr(0, 12);
    // The 70,000 bytes exceed what a 16-bit length could hold. No bytes give the starting value
    // 0xFFFF, while a null pointer gives 0 whatever the length.
    EXPECT_EQ(Crc16("123456789", 9), 0x29B1u);
    EXPECT_EQ(Crc16(all.data(), all.size()), 0x3FBDu);
    EXPECT_EQ(Crc16(big.data(), 70000), 0xD262u);
    EXPECT_EQ(Crc16("x", 0), 0xFFFFu);
    EXPECT_EQ(Crc16(nullptr, 4), 0u);
    // The checksum of the first half goes into the upper 32 bits and that of the second half into
    // the lower. An odd length rounds the first half down: for "a" it is empty, and its checksum 0
    // leaves the upper bits clear.
    EXPECT_EQ(SplitCrc64("ab", 2), uint64_t{Crc32("a", 1)} << 32 | Crc32("b", 1));
    EXPECT_EQ(SplitCrc64("a", 1), uint64_t{Crc32("a", 1)});
}

class SavedTrie : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/ivh_stored_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
    vextest::CountingAllocator alloc_;
};

TEST_F(SavedTrie, CodesOfSavingAndOpening) {
    vextest::LogCapture log;
    IVHTrieTree<char> empty(alloc_, 5, false);
    const std::string path = dir_ + "/base";
    // Saving a trie without keys succeeds but creates no file, so code 0 alone does not mean that
    // there is something to open.
    EXPECT_EQ(empty.SaveToFile(path.c_str()), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(empty.OpenFile((dir_ + "/missing").c_str()), 4);
    EXPECT_TRUE(log.Contains("Couldn't create storage " + dir_ + "/missing"));
    IVHTrieTree<char> trie(alloc_, 5, false);
    ASSERT_EQ(trie.Insert({"key", 3}), 1);
    EXPECT_EQ(trie.SaveToFile((dir_ + "/no/such/folder").c_str()), 5);
    EXPECT_TRUE(log.Contains("Couldn't create fstorage " + dir_ + "/no/such/folder"));
    EXPECT_EQ(trie.Save(nullptr), 1);
    EXPECT_TRUE(log.Contains("Wrong fstorage pointer specified"));
    EXPECT_EQ(trie.SaveToFile(nullptr), 1);
    EXPECT_EQ(trie.OpenSection(nullptr), 1);
}

TEST_F(SavedTrie, AnIndependentReaderFindsEveryKey) {
    IVHTrieTree<char> trie(alloc_, 0x5b0010, false);
    std::mt19937 random(7);
    std::map<std::string, int> numbers;
    // Runs until 1000 different keys exist. Short keys repeat often; emplace then keeps the first
    // number, and the check requires the repeated insert to return that same number.
    while (numbers.size() < 1000) {
        std::string key(1 + random() % 12, 'a');
        for (char& c : key)
            c = static_cast<char>('a' + random() % 5);
        const int number = trie.Insert({key.data(), key.size()});
        ASSERT_GT(number, 0);
        auto [it, added] = numbers.emplace(key, number);
        EXPECT_EQ(it->second, number);
    }
    const std::string path = dir_ + "/base";
    ASSERT_EQ(trie.SaveToFile(path.c_str()), 0);
    std::string command = "python3 '" IVH_TEST_SCRIPTS "/walk_trie.py' '" + path + "' " + std::to_string(0x5b0010);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::string, int> walked;
    char hex[64];
    int number;
    // The script prints a key as two hex digits per byte and then its number. Keys have at most 12
    // bytes, 24 digits, so they fit the buffer.
    while (fscanf(pipe, "%63s %d", hex, &number) == 2) {
        std::string key;
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
            key += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
        walked[key] = number;
    }
    EXPECT_EQ(pclose(pipe), 0);
    // Comparing the whole maps catches missing keys, wrong numbers and also keys that were never
    // inserted.
    EXPECT_EQ(walked, numbers);

    IVHTrieTree<char> opened(alloc_, 0x5b0010, false);
    ASSERT_EQ(opened.OpenFile(path.c_str()), 0);
    for (const auto& [key, n] : numbers)
        EXPECT_EQ(opened.Search({key.data(), key.size()}), n) << key;
    // A trie opened from a file can be searched but refuses new keys.
    EXPECT_EQ(opened.Insert({"zzz", 3}), -1);
}

}  // namespace
}  // namespace ivh
