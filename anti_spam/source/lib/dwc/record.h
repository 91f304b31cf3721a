/*
 * Walks a compile-time table of member pointers and hands each field to the Codec of its type. The
 * operations share one pattern: a lambda handles one field, adds its count to a running total and
 * returns false to stop the walk. Decode keeps the number of finished fields in decode_stage_,
 * which lets it go on in a later call; the text reader keeps no such state and needs the whole
 * element at once. Field names appear only in the text forms, so reordering the table changes the
 * binary form while renaming a field does not.
 */
#pragma once

// Plain records: a class derived from Record<Derived> lists its fields once, in encoding order,
// as a table returned by a static Fields() (name and member), and gets every operation from it:
// the binary form (the fields one after another, resumable field by field), the XML-like form
// (each field at level + 1 under its name), the JSON-like dump and the value comparison. Clear
// resets the decode state only: the fields keep their values.

#include <cstdint>
#include <tuple>

#include "dwc/codec.h"

namespace dwc {

// One row of the table: the name used in the text forms and a pointer to the member, which is
// applied to a record only during the walk.
template <typename C, typename T>
struct Field {
    const char* name;
    T C::*member;
};

template <typename C, typename T>
constexpr Field<C, T> MakeField(const char* name, T C::*member) {
    return {name, member};
}

// Derived must be the class that inherits from this one, since the walks cast this object to it
// without a check.
template <typename Derived>
class Record : public Atom {
public:
    static constexpr bool kReadable = true;

    CodecResult Encode(Writer writer, void* context) const override {
        int64_t total = 0;
        bool ok = true;
        ForEach([&](const char*, const auto& value) {
            CodecResult r = Codec<std::decay_t<decltype(value)>>::Encode(value, writer, context);
            total += r.count;
            // Overwriting the flag is enough: the walk ends at the first false, so a later field
            // cannot turn it back to true.
            ok = r.status == 0;
            return ok;
        });
        return {ok ? 0 : -1, total};
    }

    // After status 1 the caller passes the bytes that follow the returned count, and the
    // unfinished field goes on from its own state. After a failure the stage stays where it was,
    // so Clear is needed before the record decodes something new.
    CodecResult Decode(const uint8_t* bytes, int64_t size) override {
        int64_t used = 0;
        int index = 0;
        CodecResult result{0, 0};
        Self().ForEachMutable([&](const char*, auto& value) {
            // Skips the fields finished in earlier calls. If the second of three fields ran out of
            // bytes, the stage is 1: index 0 is passed over and index 1 is decoded again.
            if (index++ < decode_stage_) {
                return true;
            }
            CodecResult r =
                Codec<std::decay_t<decltype(value)>>::Decode(value, bytes == nullptr ? nullptr : bytes + used, size - used);
            // Bytes are counted even when the field is incomplete, because a field may keep what
            // it has read so far.
            used += r.count;
            if (r.status != 0) {
                result.status = r.status;
                return false;
            }
            ++decode_stage_;
            return true;
        });
        if (result.status == 0) {
            // Lets the next Decode begin at the first field. The call is qualified so that an
            // override of Clear in Derived, which might drop values, does not run.
            Atom::Clear();
        }
        return {result.status, used};
    }

    CodecResult WriteXml(Writer writer, void* context, int level, const char* name) const override {
        if (name == nullptr) {
            name = TypeName();
        }
        int64_t total = write_lead_in(level, writer, context);
        total += detail::Markup("<", name, ">", writer, context);
        bool ok = true;
        ForEach([&](const char* field, const auto& value) {
            CodecResult r = Codec<std::decay_t<decltype(value)>>::WriteXml(value, writer, context, level + 1, field);
            total += r.count;
            ok = r.status == 0;
            return ok;
        });
        // A failing field ends the output without a closing tag.
        if (!ok) {
            return {-1, total};
        }
        // Written even when the table is empty, unlike in the map and the sequence, where an empty
        // value closes on the same line.
        total += write_closing_lead_in(level, writer, context);
        total += detail::Markup("</", name, ">", writer, context);
        return {0, total};
    }

    CodecResult WriteJson(Writer writer, void* context, int level, const char* name) const override {
        int64_t total = write_lead_in(level, writer, context);
        // A null or empty name leaves out the name and its colon.
        if (name != nullptr && name[0] != '\0') {
            total += detail::Markup("\"", name, "\":", writer, context);
        }
        total += detail::Markup("{", nullptr, nullptr, writer, context);
        bool ok = true;
        ForEach([&](const char* field, const auto& value) {
            CodecResult r = Codec<std::decay_t<decltype(value)>>::WriteJson(value, writer, context, level + 1, field);
            total += r.count;
            ok = r.status == 0;
            if (ok) {
                total += detail::Markup(",", nullptr, nullptr, writer, context);
            }
            return ok;
        });
        if (!ok) {
            return {-1, total};
        }
        total += write_closing_lead_in(level, writer, context);
        total += detail::Markup("}", nullptr, nullptr, writer, context);
        return {0, total};
    }

    // The opening tag (name checked), each field at level + 1, then the closing tag (name not
    // checked). A field that is not complete fails the record.
    virtual CodecResult ReadXml(const char* text, int64_t size, int level, const char* name) {
        // Fields are read straight into the members, so those before a failing one keep their new
        // values. Any result other than 0 comes with a count of 0.
        int64_t position = 0;
        // SkipLeadIn is not given the text: it moves by the width for the level, and the
        // characters passed over are not compared.
        if (text == nullptr || !detail::SkipLeadIn(&position, size, level)) {
            return {1, 0};
        }
        const char* tag = nullptr;
        int64_t tag_length = 0;
        CodecResult open =
            detail::ReadOpenTag(text, size, position, name != nullptr ? name : TypeName(), &tag, &tag_length);
        if (open.status != 0) {
            return {open.status, 0};
        }
        position += open.count;
        bool ok = true;
        // The elements must come in table order; a field that is missing or out of place is not
        // searched for further on.
        Self().ForEachMutable([&](const char* field, auto& value) {
            CodecResult r =
                Codec<std::decay_t<decltype(value)>>::ReadXml(value, text + position, size - position, level + 1, field);
            // An incomplete field also ends as -1 here, although a missing closing tag below
            // reports 1.
            if (r.status != 0) {
                ok = false;
                return false;
            }
            position += r.count;
            return true;
        });
        if (!ok) {
            return {-1, 0};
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

    // Compares the fields in the table only; other members and the decode state play no part.
    // After the first difference the remaining comparisons are skipped by the &&.
    friend bool operator==(const Derived& a, const Derived& b) {
        bool equal = true;
        std::apply([&](const auto&... fields) { ((equal = equal && a.*(fields.member) == b.*(fields.member)), ...); },
                   Derived::Fields());
        return equal;
    }

protected:
    // Protected, so a Record is created and copied only as the base of a derived object and cannot
    // be sliced off one.
    Record() = default;
    Record(const Record&) = default;
    Record& operator=(const Record&) = default;

    // Calls f(name, value) for each field in order until it returns false.
    template <typename F>
    void ForEach(F&& f) const {
        const Derived& self = static_cast<const Derived&>(*this);
        // The fold over && runs from left to right and stops at the first false, which gives both
        // the field order and the early exit.
        std::apply([&](const auto&... fields) { (f(fields.name, self.*(fields.member)) && ...); }, Derived::Fields());
    }
    template <typename F>
    void ForEachMutable(F&& f) {
        Derived& self = static_cast<Derived&>(*this);
        std::apply([&](const auto&... fields) { (f(fields.name, self.*(fields.member)) && ...); }, Derived::Fields());
    }

private:
    Record& Self() { return *this; }
};

}  // namespace dwc
