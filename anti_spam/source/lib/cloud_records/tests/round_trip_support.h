/*
 * Drives one record kind through its binary and text forms. CheckFilledKind builds a value,
 * FillOne recurses through its fields, items and alternatives, and CheckRoundTrips compares what
 * comes back. Kinds are told apart at compile time by the members they have. The flag g_unreadable
 * is shared state: it must be reset before filling and read before the next value is filled.
 */
#pragma once

// Fills a value of any record kind in full and checks its binary and text round trips, deep
// copies and assignments, and what Clear keeps; shared by every catalogue of record kinds.

#include <gtest/gtest.h>

#include <type_traits>

#include "dwc/map.h"
#include "dwc/string_atom.h"
#include "record_test_support.h"

namespace dwc::testing {

// Set when a filled value holds a map or a fixed block, which the text reader refuses.
inline bool g_unreadable = false;

// The order of the branches matters: exact scalar types and strings are matched first, and
// whatever has neither kAlternatives nor Fields falls through to be treated as a sequence.
template <typename T>
void FillOne(T& value, const VEXAllocator* alloc) {
    if constexpr (std::is_same_v<T, bool>) {
        value = true;
    } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
        // 300 is above 127, so its varint takes more than one byte.
        value = 300;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        value = -3;
    } else if constexpr (std::is_same_v<T, RAW_MD5Signature>) {
        g_unreadable = true;
        // Gives sixteen distinct bytes from 0 to 15 * 17 = 255, the largest that fits.
        for (uint8_t i = 0; i < 16; ++i) {
            value.bytes[i] = static_cast<uint8_t>(i * 17);
        }
    } else if constexpr (std::is_base_of_v<String, T>) {
        // Markup characters and a byte above 127 put the text form's escaping to work.
        value.Assign("t<&>x\x80", -1);
    } else if constexpr (std::is_same_v<T, StringMap>) {
        g_unreadable = true;
        value.FindOrInsert(String(alloc, "k"), String(alloc, "v"));
        value.FindOrInsert(String(alloc, "answer1"), String(alloc, ""));
    } else if constexpr (requires { T::kAlternatives; }) {
        // A nested choice gets only its first alternative; CheckFilledKind tries the others when
        // that choice is itself the kind under test.
        value.Select(T::kAlternatives[0]);
        value.ForValue([&](auto& chosen) { FillOne(chosen, alloc); });
    } else if constexpr (requires { T::Fields(); }) {
        std::apply([&](const auto&... fields) { (FillOne(value.*(fields.member), alloc), ...); }, T::Fields());
    } else {
        // A sequence: two items.
        for (int i = 0; i < 2; ++i) {
            using Item = std::decay_t<decltype(*value.data())>;
            if constexpr (std::is_base_of_v<Atom, Item>) {
                FillOne(value.EmplaceBack(alloc), alloc);
            } else {
                // Plain items take no allocator, so they are filled outside the sequence and then
                // added.
                Item item{};
                FillOne(item, alloc);
                value.PushBack(item);
            }
        }
    }
}

template <typename T>
void CheckRoundTrips(const T& full, const VEXAllocator* alloc, bool unreadable, int alternative) {
    SCOPED_TRACE(testing::Xml(full));
    SCOPED_TRACE(alternative);
    const auto bytes = testing::Encoded(full);
    T decoded(alloc);
    EXPECT_EQ(decoded.Decode(bytes.data(), static_cast<int64_t>(bytes.size())),
              (CodecResult{0, static_cast<int64_t>(bytes.size())}));
    EXPECT_TRUE(decoded == full);

    const std::string text = testing::Xml(full);
    T read(alloc);
    // A map or fixed block must make the whole read fail with -1, while any other value must
    // consume the text to its last byte.
    const CodecResult r = read.ReadXml(text.data(), static_cast<int64_t>(text.size()), 0, nullptr);
    EXPECT_EQ(r.status, unreadable ? -1 : 0);
    if (r.status == 0) {
        EXPECT_EQ(r.count, static_cast<int64_t>(text.size()));
        EXPECT_TRUE(read == full);
    }

    T copy(full);
    T assigned(alloc);
    assigned = full;
    // Assigning a value to itself must leave it intact.
    assigned = assigned;
    EXPECT_TRUE(copy == full);
    EXPECT_TRUE(assigned == full);
    // Clearing one copy must not reach the other or the source, which would happen if they shared
    // a block.
    copy.Clear();
    EXPECT_TRUE(assigned == full) << "copies are independent";
    if constexpr (requires { T::kAlternatives; }) {
        EXPECT_TRUE(copy.IsEmpty());
    } else if constexpr (requires { T::Fields(); }) {
        EXPECT_TRUE(copy == full) << "a plain record keeps its fields";
    } else {
        EXPECT_EQ(copy.size(), 0);
    }
}

// Every alternative of a choice, or the one filled value of any other kind, through every form.
template <typename T, typename Allocator>
void CheckFilledKind(Allocator& alloc) {
    if constexpr (requires { T::kAlternatives; }) {
        for (int32_t number : T::kAlternatives) {
            T value(alloc);
            // FillOne only ever raises the flag, so without this reset one unreadable alternative
            // would mark those after it.
            g_unreadable = false;
            value.Select(number);
            value.ForValue([&](auto& chosen) { FillOne(chosen, alloc.get()); });
            CheckRoundTrips(value, alloc, g_unreadable, number);
        }
    } else {
        T value(alloc);
        g_unreadable = std::is_same_v<T, StringMap>;
        FillOne(value, alloc.get());
        CheckRoundTrips(value, alloc, g_unreadable, 0);
    }
}

}  // namespace dwc::testing
