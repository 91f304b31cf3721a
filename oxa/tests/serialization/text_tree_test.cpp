/*
 * Feeds JSON-like text to the text tree parser and compares result codes, tree shapes and printed
 * output. Parse wraps a memory source and hands back the result, the owned tree and the unread
 * byte count; Print and Count then work on that tree. Later tests read through StreamTextSource
 * instead, where the tree is deleted by hand or put into a Tree. Allocator balances and stream
 * references are checked after trees and sources are gone.
 */
#include "oxa/serialization/text_tree.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage_fixture.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/memory_io.h"

namespace {

using oxa::TextTreeNode;

struct TreeDeleter {
    void operator()(TextTreeNode* node) const { delete node; }
};
using Tree = std::unique_ptr<TextTreeNode, TreeDeleter>;

struct Parsed {
    oxa::result_t rc;
    Tree tree;
    size_t left;  // bytes not taken
};

// The root goes into a Tree whatever the result code, so anything left by a failed parse is freed
// too. A null root is fine, since deleting null does nothing.
Parsed Parse(const std::string& text, oxa::IAllocator* allocator = nullptr) {
    oxa::MemoryTextSource source(text.data(), text.data() + text.size());
    TextTreeNode* root = nullptr;
    const oxa::result_t rc = oxa::ParseTextTree(&source, &root, allocator);
    return {rc, Tree(root), static_cast<size_t>(source.end() - source.current())};
}

std::string Print(TextTreeNode* node, oxa::TextTreeLayout layout = {}) {
    oxa::string_t text;
    oxa::NarrowTextSink sink(&text);
    EXPECT_EQ(node->Write(&sink, false, 0, &layout), 0);
    return text.str();
}

// The result code is ignored: n keeps its -1 when CountChildren fails without setting it.
int32_t Count(TextTreeNode* node, bool nodes) {
    int32_t n = -1;
    node->CountChildren(nodes, &n);
    return n;
}

TEST(TextTree, ParsesAndRejects) {
    struct Case {
        const char* text;
        oxa::result_t rc;
        int32_t values;  // value children of the root, -1 when not a container
        int32_t nodes;
    };
    // A comma before the closing bracket is accepted and adds no child. In the fourth row, 1 and
    // "s" are the two values and the inner object is the one node.
    const Case cases[] = {
        {" [ ] ", 0, 0, 0},
        {"[1,]", 0, 1, 0},
        {"{\"a\":1,}", 0, 1, 0},
        {"[1, {\"k\": null}, \"s\"]", 0, 2, 1},
        {"\"a\\/b\"", 0, -1, -1},
        {"\"a\\ub\"", oxa::result::Unexpected, -1, -1},
        {"\"abc", oxa::result::Unexpected, -1, -1},
        {"{\"a\" => 1}", oxa::result::NotFound, -1, -1},
        {"{a: 1}", oxa::result::Unexpected, -1, -1},
        {":x", oxa::result::Unexpected, -1, -1},
        {"]", oxa::result::Unexpected, -1, -1},
        {"}", oxa::result::Unexpected, -1, -1},
        {"[1 2]", oxa::result::Unexpected, -1, -1},
        {"[1,", oxa::result::InvalidState, -1, -1},
        {"", oxa::result::InvalidState, -1, -1},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.text);
        EXPECT_EQ(p.rc, c.rc) << c.text;
        // Rows with -1 stop at the result code. The others must also use up the whole text, so the
        // blank after " [ ] " has to be taken as well.
        if (c.values >= 0) {
            ASSERT_TRUE(p.tree) << c.text;
            EXPECT_EQ(Count(p.tree.get(), false), c.values) << c.text;
            EXPECT_EQ(Count(p.tree.get(), true), c.nodes) << c.text;
            EXPECT_EQ(p.left, 0u) << c.text;
        }
    }
    EXPECT_EQ(Parse("\"a\\/b\"").tree->AsValue()->text.str(), "a/b");
}

TEST(TextTree, BareTokens) {
    // A bare null succeeds with no tree at all, so callers must look at the result code, not the
    // pointer, to detect failure.
    EXPECT_EQ(Parse("null").tree, nullptr);
    EXPECT_EQ(Parse("null").rc, 0);
    // Near misses of null, and a token with a colon in it, stay plain unquoted text. Numbers and
    // booleans keep their spelling too.
    for (const char* token : {"nul", "nullx", "a:b", "-1.5e3", "true"}) {
        Parsed p = Parse(token);
        ASSERT_EQ(p.rc, 0) << token;
        ASSERT_TRUE(p.tree && p.tree->AsValue()) << token;
        EXPECT_EQ(p.tree->AsValue()->text.str(), token);
        EXPECT_FALSE(p.tree->AsValue()->quoted);
    }
}

TEST(TextTree, PrintsLayouts) {
    Parsed p = Parse("{\"a\": \"x\", \"b\": [1, 2], \"c\": {\"d\": null}}");
    ASSERT_EQ(p.rc, 0);
    // In the default layout a nested container starts on its own line, six columns in, while its
    // member name stands at two.
    EXPECT_EQ(Print(p.tree.get()),
              "{\n"
              "  \"a\": \"x\",\n"
              "  \"b\": \n"
              "      [\n"
              "        1,\n"
              "        2\n"
              "      ],\n"
              "  \"c\": \n"
              "      {\n"
              "        \"d\": null\n"
              "      }\n"
              "}");
    EXPECT_EQ(Print(p.tree.get(), {-1, -1, 0, 0}), "{\"a\":\"x\",\"b\":[1,2],\"c\":{\"d\":null}}");
    // The last layout field turns ":" into "=>", a form that the parser refuses with NotFound in
    // the test above.
    EXPECT_EQ(Print(p.tree.get(), {-1, -1, 0, 1}), "{\"a\"=>\"x\",\"b\"=>[1,2],\"c\"=>{\"d\"=>null}}");
    EXPECT_EQ(Print(Parse("[]").tree.get()), "[\n\n]");

    Tree value(oxa::MakeTextTreeValue(nullptr));
    value->AsValue()->text = oxa::string_t("a\nb/c");
    EXPECT_EQ(Print(value.get()), "\"a\\nb\\/c\"");
    EXPECT_EQ(Parse(Print(value.get())).tree->AsValue()->text.str(), "a\nb/c");
    // An unquoted value without text has no printable form. Write is called directly because Print
    // expects success.
    value->AsValue()->quoted = false;
    value->AsValue()->text.clear();
    oxa::string_t out;
    oxa::NarrowTextSink sink(&out);
    oxa::TextTreeLayout layout;
    EXPECT_EQ(value->Write(&sink, false, 0, &layout), oxa::result::InvalidState);
}

TEST(TextTree, ArrayChildren) {
    Parsed p = Parse("[\"v\", {}, \"w\"]");
    ASSERT_EQ(p.rc, 0);
    TextTreeNode* array = p.tree.get();
    oxa::string_t buffer;
    oxa::TextTreeName name{};
    TextTreeNode** slot = nullptr;
    // Index 1 counts values alone, so it skips the object and gives "w", named "0001". FindChild
    // counts all elements, so the same name finds the object at position 1.
    ASSERT_EQ(array->GetChild(1, false, &buffer, &name, &slot), 0);
    EXPECT_EQ(std::string(name.begin, name.end), "0001");
    EXPECT_EQ((*slot)->AsValue()->text.str(), "w");
    const char found[] = "0001";
    ASSERT_EQ(array->FindChild({found, found + 4}, &slot), 0);
    EXPECT_NE((*slot)->AsObject(), nullptr);

    const char three[] = "3", four[] = "4", bad[] = "x";
    // With three elements, 4 would leave a gap and is refused, while 3 appends. The array then
    // ends at index 3, so removing 4 finds nothing.
    EXPECT_EQ(array->AddChild({four, four + 1}, &slot), oxa::result::InvalidArgument);
    EXPECT_EQ(array->AddChild({three, three + 1}, &slot), 0);
    EXPECT_EQ(array->FindChild({bad, bad + 1}, &slot), oxa::result::InvalidArgument);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(array->RemoveChild({four, four + 1}), oxa::result::False);
}

TEST(TextTree, PythonJsonRoundTrip) {
    const std::string json = storage_test::RunPython(
        "import json\n"
        "print(json.dumps({'name': 'a/b \"q\"', 'list': [1, -2.5, True, None, [], {}],"
        " 'nested': {'x': {'y': [[1], [2, {'z': 'tab\\there'}]]}}}, indent=3))\n");
    Parsed first = Parse(json);
    ASSERT_EQ(first.rc, 0) << json;
    const std::string printed = Print(first.tree.get());
    Parsed second = Parse(printed);
    ASSERT_EQ(second.rc, 0) << printed;
    // Printing a reparsed print must change nothing. The compact form shows that the slash gains a
    // backslash and the tab stays an escape.
    EXPECT_EQ(Print(second.tree.get()), printed);
    EXPECT_EQ(Print(second.tree.get(), {-1, -1, 0, 0}),
              "{\"name\":\"a\\/b \\\"q\\\"\",\"list\":[1,-2.5,true,null,[],{}],"
              "\"nested\":{\"x\":{\"y\":[[1],[2,{\"z\":\"tab\\there\"}]]}}}");
}

TEST(TextTree, DeepNestingIsRefused) {
    vextest::oxa::CountingAllocator allocator;
    std::string arrays(100000, '[');
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    for (const std::string* text : {&arrays, &objects}) {
        Parsed p = Parse(*text, &allocator);
        // Cut-off text such as "[1," gives InvalidState elsewhere, so Unexpected here points to a
        // depth limit that stops the parser before the stack runs out.
        EXPECT_EQ(p.rc, oxa::result::Unexpected);
        p.tree.reset();
    }
    // A stream source reads the same way through its small buffer.
    vextest::oxa::MemoryIo io(arrays);
    oxa::StreamTextSource source(&io);
    TextTreeNode* root = nullptr;
    EXPECT_EQ(oxa::ParseTextTree(&source, &root, &allocator), oxa::result::Unexpected);
    // No Tree owns this root, and it has to go before the allocator balance is read.
    delete root;
    EXPECT_TRUE(allocator.balanced());
}

TEST(TextTree, StreamSourceReadsAcrossShortReads) {
    const std::string text = "{\"key with \\\" quote\" : [1, \"two\", {\"three\": 3}], \"b\": null}";
    vextest::oxa::MemoryIo io(text);
    // Three bytes per read split names, escapes and literals across buffer refills.
    io.set_chunk(3);
    TextTreeNode* root = nullptr;
    {
        // The inner scope ends the source, and with it its hold on io, before the references are
        // counted. The tree must stay usable without it.
        oxa::StreamTextSource source(&io);
        ASSERT_EQ(oxa::ParseTextTree(&source, &root, nullptr), 0);
    }
    Tree tree(root);
    EXPECT_EQ(Print(tree.get(), {-1, -1, 0, 0}), "{\"key with \\\" quote\":[1,\"two\",{\"three\":3}],\"b\":null}");
    EXPECT_EQ(io.references(), 0);
}

}  // namespace
