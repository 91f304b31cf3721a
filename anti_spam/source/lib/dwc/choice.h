/*
 * Implements a tagged union whose type is chosen at run time from a table fixed at compile time.
 * Visit joins the two: it finds the alternative with a given number and calls a generic lambda
 * with its type, and construction, copying, coding and destruction all go through it. Between
 * calls, value_ is set exactly when selector_ names an alternative in the table. Binary decoding
 * is resumable through the state kept in Atom, whereas text reading needs the whole element in one
 * call.
 */
#pragma once

// Choices: a class derived from Choice<Derived, Rules, Alt<number, "name", type>...> holds one of
// its alternatives or none (-1). Binary form: the alternative number, the length of the value's
// encoding (from a dry run), the value; none is the number -1 alone (ten bytes), and a number the
// table does not know is kept without a value, skipped by its length when decoding and encoded as
// the number alone. The value of the chosen alternative is allocated through the choice's
// allocator by Select and freed by Clear, the next Select and the destructor.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/VEXError.h"
#include "dwc/codec.h"

namespace dwc {

// An alternative's name as a template argument.
template <size_t N>
struct AltName {
    // The copy includes the terminating zero, so the name can be used as an ordinary C string. N
    // counts that zero: "ab" gives N = 3.
    char text[N];
    constexpr AltName(const char (&name)[N]) {
        for (size_t i = 0; i < N; ++i) {
            text[i] = name[i];
        }
    }
};

// An empty type that carries one row of the table. Its objects hold no data and are passed around
// only so that a lambda can learn the number, name and type.
template <int32_t Number, AltName Name, typename T>
struct Alt {
    static constexpr int32_t kNumber = Number;
    static constexpr const char* kName = Name.text;
    using Type = T;
};

// What differs between the choices of the protocols.
struct ChoiceRules {
    // Fail when the value consumes more bytes than its announced length.
    bool checks_length = false;
    // Bytes a varint of the number and length may take (0: any length).
    int64_t varint_limit = kVarintReadLimit;
};

// Derived is the concrete record class. It is named here so that equality takes two values of the
// same record type.
template <typename Derived, ChoiceRules Rules, typename... Alts>
class Choice : public Atom {
public:
    static constexpr bool kReadable = true;
    // The alternative numbers of the table, in its order.
    static constexpr int32_t kAlternatives[] = {Alts::kNumber...};

    explicit Choice(const VEXAllocator* allocator) : allocator_(allocator) {}
    // The copy shares the source's allocator but gets its own block. An unknown number is copied
    // without a value.
    Choice(const Choice& other) : Atom(other), allocator_(other.allocator_), selector_(other.selector_) {
        Visit(other.selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            void* block = Allocate<T>();
            try {
                // value_ is set only once the constructor has succeeded; if it throws, the raw
                // block is freed here because nothing else refers to it.
                value_ = new (block) T(*static_cast<const T*>(other.value_));
            } catch (...) {
                VEXFree(allocator_, block);
                throw;
            }
        });
    }
    Choice& operator=(const Choice& other) {
        // Needed for correctness, not only speed: Select would free the value that is about to be
        // copied.
        if (this == &other) {
            return *this;
        }
        // Creates an empty value of the right type through this object's own allocator, which
        // assignment does not replace. The contents are then assigned into it.
        Select(other.selector_);
        Visit(selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            *static_cast<T*>(value_) = *static_cast<const T*>(other.value_);
        });
        // Comes last because Select clears the decoding state, which would undo the copy.
        Atom::operator=(other);
        return *this;
    }
    ~Choice() override { Release(); }

    int32_t Selector() const { return selector_; }
    bool IsEmpty() const { return selector_ == -1; }
    const VEXAllocator* GetAllocator() const { return allocator_; }

    // Calls f with the chosen value, when there is one.
    template <typename F>
    void ForValue(F&& f) const {
        // The method is const, yet f receives a modifiable reference, so callers can fill the
        // value in place.
        Visit(selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            if (value_ != nullptr) {
                f(*static_cast<T*>(value_));
            }
        });
    }

    // The chosen value when its type is T, else null.
    template <typename T>
    T* ValueAs() const {
        // The match is on the type, not the number: when two alternatives share a type, either one
        // is returned.
        T* found = nullptr;
        Visit(selector_, [&](auto alt) {
            if constexpr (std::is_same_v<typename decltype(alt)::Type, T>) {
                found = static_cast<T*>(value_);
            }
        });
        return found;
    }

    // Clears the choice and stores the number; a known alternative gets a fresh empty value.
    // Throws VEXErrorException 3 (the choice then holds none) when it cannot be allocated.
    void Select(int32_t number) {
        // Clearing first means the old value is lost even if the new one cannot be created.
        Clear();
        Visit(number, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            void* block = Allocate<T>();
            try {
                // Records need the allocator for what they will own; plain types such as integers
                // are value-initialized, so they start at zero.
                if constexpr (std::is_base_of_v<Atom, T>) {
                    value_ = new (block) T(allocator_);
                } else {
                    value_ = new (block) T{};
                }
            } catch (...) {
                VEXFree(allocator_, block);
                throw;
            }
        });
        // Stored last, so a throwing constructor leaves -1 with no value. A number outside the
        // table also gets here and is kept with value_ null.
        selector_ = number;
    }

    // Frees the value and holds none.
    void Clear() override {
        // Must come before the number is reset, because Release uses selector_ to find the type to
        // destroy.
        Release();
        selector_ = -1;
        Atom::Clear();
    }

    CodecResult Encode(Writer writer, void* context) const override {
        // The sign extension to 64 bits is what makes -1 take ten varint bytes.
        CodecResult head = varint_write(static_cast<uint64_t>(static_cast<int64_t>(selector_)), writer, context);
        // Without a value the number is the whole encoding, both for none and for an unknown
        // alternative.
        if (head.status != 0 || value_ == nullptr) {
            return {head.status, head.status == 0 ? head.count : 0};
        }
        CodecResult result{0, 0};
        Visit(selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            const T& value = *static_cast<const T*>(value_);
            // The length precedes the value, so it has to be known before the first byte is
            // written. A null writer only counts. With number 3 and a five-byte value the output
            // is one byte of number, one of length and five of value, seven in all.
            CodecResult dry = Codec<T>::Encode(value, nullptr, nullptr);
            if (dry.status != 0) {
                result = {-1, head.count};
                return;
            }
            CodecResult length = varint_write(static_cast<uint64_t>(dry.count), writer, context);
            if (length.status != 0) {
                result = {-1, head.count};
                return;
            }
            CodecResult body = Codec<T>::Encode(value, writer, context);
            result = {body.status == 0 ? 0 : -1, head.count + length.count + body.count};
        });
        return result;
    }

    CodecResult Decode(const uint8_t* bytes, int64_t size) override {
        int64_t used = 0;
        // Stage 0 reads the number, stage 1 the length and stage 2 the value. A later call resumes
        // at the stored stage, so the caller must pass the input from just after the bytes already
        // reported as consumed.
        if (decode_stage_ == 0) {
            uint64_t number = 0;
            CodecResult r = varint_read_limited(&number, bytes, size, Rules.varint_limit);
            if (r.status != 0) {
                return {r.status, 0};
            }
            used = r.count;
            // Creates the value to decode into. It has to run before the stage is set, since it
            // also clears the decoding state.
            Select(static_cast<int32_t>(static_cast<uint32_t>(number)));
            if (selector_ == -1) {
                return {0, used};
            }
            decode_stage_ = 1;
        }
        if (decode_stage_ == 1) {
            uint64_t length = 0;
            // A length cut short is not counted as consumed, so its first bytes must be supplied
            // again, while the number before it is already done.
            CodecResult r = varint_read_limited(&length, bytes + used, size - used, Rules.varint_limit);
            if (r.status != 0) {
                return {r.status, used};
            }
            used += r.count;
            decode_remaining_ = length;
            decode_count_ = 0;
            decode_stage_ = 2;
        }
        if (value_ == nullptr) {
            // An alternative this table does not know: its bytes are skipped.
            const uint64_t available = static_cast<uint64_t>(size - used);
            // The comparison is unsigned, so a huge length just means more to skip. With 10 bytes
            // announced and 4 at hand, all 4 are consumed, 6 remain, and the status asks for more
            // input.
            const uint64_t skipped = available < decode_remaining_ ? available : decode_remaining_;
            decode_remaining_ -= skipped;
            used += static_cast<int64_t>(skipped);
            if (decode_remaining_ > 0) {
                return {1, used};
            }
            Atom::Clear();
            return {0, used};
        }
        CodecResult result{0, 0};
        Visit(selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            // The value gets all the remaining input and finds its own end; the announced length
            // does not cut it.
            CodecResult r = Codec<T>::Decode(*static_cast<T*>(value_), bytes + used, size - used);
            used += r.count;
            // Adds up over resumed calls, so the comparison with the announced length covers the
            // whole value and not just the latest piece.
            decode_count_ += static_cast<uint64_t>(r.count);
            result.status = r.status;
        });
        // Tested before the status, so a value that has already overrun its length fails even if
        // it is still asking for more bytes.
        if (Rules.checks_length && decode_count_ > decode_remaining_) {
            return {-1, used};
        }
        if (result.status != 0) {
            return {result.status, used};
        }
        // Resets the decoding state, so the next Decode begins with a new number.
        Atom::Clear();
        return {0, used};
    }

    CodecResult WriteXml(Writer writer, void* context, int level, const char* name) const override {
        if (name == nullptr) {
            name = TypeName();
        }
        int64_t total = write_lead_in(level, writer, context);
        total += detail::Markup("<", name, ">", writer, context);
        // Stays false for none and for an unknown number. The closing tag then follows the opening
        // one directly, which is the form ReadXml recognises as empty.
        bool chosen = false;
        CodecResult value{0, 0};
        Visit(selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            if (value_ != nullptr) {
                chosen = true;
                value = Codec<T>::WriteXml(*static_cast<const T*>(value_), writer, context, level + 1, alt.kName);
            }
        });
        total += value.count;
        if (value.status != 0) {
            return {-1, total};
        }
        if (chosen) {
            total += write_closing_lead_in(level, writer, context);
        }
        total += detail::Markup("</", name, ">", writer, context);
        return {0, total};
    }

    CodecResult WriteJson(Writer writer, void* context, int level, const char* name) const override {
        int64_t total = write_lead_in(level, writer, context);
        // Unlike the XML form, a missing name is left out and not replaced by the type name, as
        // for items of a sequence.
        if (name != nullptr && name[0] != '\0') {
            total += detail::Markup("\"", name, "\":", writer, context);
        }
        total += detail::Markup("{", nullptr, nullptr, writer, context);
        bool chosen = false;
        CodecResult value{0, 0};
        Visit(selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            if (value_ != nullptr) {
                chosen = true;
                value = Codec<T>::WriteJson(*static_cast<const T*>(value_), writer, context, level + 1, alt.kName);
            }
        });
        total += value.count;
        if (value.status != 0) {
            return {-1, total};
        }
        if (chosen) {
            total += write_closing_lead_in(level, writer, context);
        }
        total += detail::Markup("}", nullptr, nullptr, writer, context);
        return {0, total};
    }

    // The element of the alternative whose name equals the child's tag is read at level + 1; a
    // child no alternative is named after is skipped and leaves none.
    virtual CodecResult ReadXml(const char* text, int64_t size, int level, const char* name) {
        int64_t position = 0;
        // Null text counts as input that ended, not as invalid data.
        if (text == nullptr || !detail::SkipLeadIn(&position, size, level)) {
            return {1, 0};
        }
        if (name == nullptr) {
            name = TypeName();
        }
        const char* tag = nullptr;
        int64_t tag_length = 0;
        CodecResult open = detail::ReadOpenTag(text, size, position, name, &tag, &tag_length);
        if (open.status != 0) {
            return {open.status, 0};
        }
        position += open.count;
        // Happens only once the opening tag has matched, so text that fails earlier leaves the old
        // value untouched.
        Clear();
        // A closing tag right after the opening one means none was chosen, and the choice stays
        // cleared.
        if (detail::FindClosingTag(text, size, position, name, static_cast<int64_t>(std::strlen(name))) == position) {
            CodecResult close = detail::ReadAnyTag(text, size, position);
            return {close.status, close.status == 0 ? position + close.count : 0};
        }
        int64_t child = position;
        if (!detail::SkipLeadIn(&child, size, level + 1)) {
            return {1, 0};
        }
        CodecResult child_tag = detail::ReadAnyTag(text, size, child);
        if (child_tag.status != 0) {
            return {child_tag.status, 0};
        }
        // Leaves out the angle brackets: "<LuaCode>" is 9 bytes, its name starts at offset 1 and
        // is 7 long.
        const char* child_name = text + child + 1;
        const int64_t child_length = child_tag.count - 2;
        // The fold below stops at the first alternative whose name has the same length and the
        // same bytes. It passes the text from position, not from child, because the value's reader
        // skips its own indentation.
        bool known = false;
        CodecResult value{0, 0};
        (void)((std::strlen(Alts::kName) == static_cast<size_t>(child_length) &&
                        std::memcmp(Alts::kName, child_name, static_cast<size_t>(child_length)) == 0
                    ? (known = true, Select(Alts::kNumber),
                       value = Codec<typename Alts::Type>::ReadXml(*static_cast<typename Alts::Type*>(value_),
                                                                   text + position, size - position, level + 1,
                                                                   Alts::kName),
                       true)
                    : false) ||
               ...);
        if (known) {
            // Any status but 0 becomes a failure here, including input that ended inside the
            // value.
            if (value.status != 0) {
                return {-1, 0};
            }
            position += value.count;
        } else {
            const int64_t end = detail::FindClosingTag(text, size, child + child_tag.count, child_name, child_length);
            if (end < 0) {
                return {1, 0};
            }
            // The closing tag is the name plus three characters, "</" and ">".
            position = end + child_length + 3;
        }
        if (!detail::SkipLeadIn(&position, size, level)) {
            return {1, 0};
        }
        CodecResult close = detail::ReadAnyTag(text, size, position);
        if (close.status != 0) {
            return {close.status, 0};
        }
        return {0, position + close.count};
    }

    // Decoding state and allocators are not compared. Two choices without a value are equal when
    // their numbers are, also for a number the table does not know.
    friend bool operator==(const Derived& a, const Derived& b) {
        if (a.selector_ != b.selector_) {
            return false;
        }
        bool equal = true;
        a.Visit(a.selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            equal = *static_cast<const T*>(a.value_) == *static_cast<const T*>(b.value_);
        });
        return equal;
    }

protected:
    // The value of alternative N, or null when another is chosen.
    template <int32_t N>
    auto* Get() const {
        using T = typename decltype(AltOf<N>())::Type;
        // The cast relies on the number alone, which fixes the type of the stored value.
        return selector_ == N ? static_cast<T*>(value_) : nullptr;
    }

private:
    template <int32_t N>
    static constexpr auto AltOf() {
        return FindAlt<N, Alts...>();
    }
    template <int32_t N, typename First, typename... Rest>
    static constexpr auto FindAlt() {
        // Resolved at compile time: asking for a number that is not in the table does not compile.
        if constexpr (First::kNumber == N) {
            return First{};
        } else {
            return FindAlt<N, Rest...>();
        }
    }

    // Calls f with the alternative numbered n, when the table has it.
    template <typename F>
    void Visit(int32_t n, F&& f) const {
        (void)((n == Alts::kNumber ? (f(Alts{}), true) : false) || ...);
    }

    template <typename T>
    void* Allocate() {
        // Returns raw memory; the caller constructs the value in it and frees it if the
        // constructor throws.
        void* block = VEXMalloc(allocator_, sizeof(T));
        if (block == nullptr) {
            selector_ = -1;
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        return block;
    }

    // Leaves selector_ unchanged, so callers that go on using the object must reset it. The block
    // is released separately from the destructor call because the value was placed in memory from
    // the allocator.
    void Release() {
        if (value_ == nullptr) {
            return;
        }
        Visit(selector_, [&](auto alt) {
            using T = typename decltype(alt)::Type;
            static_cast<T*>(value_)->~T();
        });
        VEXFree(allocator_, value_);
        value_ = nullptr;
    }

    const VEXAllocator* allocator_;
    // Holds -1 for none, otherwise the number as selected or decoded, whether the table knows it
    // or not.
    int32_t selector_ = -1;
    void* value_ = nullptr;
};

}  // namespace dwc
