// Lua view of the checksum-service records. Value fields read and write; the pointers, texts and
// counts that describe the builder's allocations are read-only, so a script can never make native
// code read or write memory of its choosing. So are the inline records that hold such pointers:
// copying one over another would make the builder free the same buffers twice.

#include <cstdint>

#include "pqm/pqm_types.h"
#include "rule_bindings.h"
#include "rule_bindings_types.h"

namespace rule_bindings {
namespace {

// Shared by the read-only fields and by array writes of record elements. Both raise it with a
// tolua::Err that gives the stack position of the rejected value and the text for what was
// expected there.
constexpr const char* kAssignment = "#vinvalid type in variable assignment.";

// Fetches the record behind argument 1 for a field accessor. An argument of another type and a
// record whose native pointer is null end the same way, in an invalid-self error naming the field,
// so callers can dereference the result without a test of their own.
template <class C, tolua::Name N>
C* FieldSelf(lua_State* L) {
    C* object = tolua::is_usertype(L, 1, tolua::TypeOf<C>::const_name)
                    ? static_cast<C*>(tolua::to_object(L, 1))
                    : nullptr;
    if (object == nullptr) {
        tolua::raise_invalid_field_self(L, "variable", N.value);
    }
    return object;
}

// Setter for a field that scripts may not change. Self is checked first, so a call on a wrong
// object reports the object and not the read-only rule. The offered value sits at position 2,
// after self. There is no return statement because raise does not come back.
template <class C, tolua::Name N>
int RefuseWrite(lua_State* L) {
    FieldSelf<C, N>(L);
    const tolua::Err err{2, "no value (read-only)"};
    tolua::raise(L, kAssignment, &err);
}

template <auto Member, tolua::Name N>
void Value(lua_State* L) {
    tolua::field<Member, N>::add(L);
}

// Keeps the getter that tolua::field generates and swaps only its setter for RefuseWrite, so reads
// convert exactly as they do for a Value field.
template <auto Member, tolua::Name N>
void ReadOnly(lua_State* L) {
    using F = tolua::field<Member, N>;
    tolua::variable(L, N.value, &F::get, &RefuseWrite<typename F::C, N>);
}

// A pointer to a record: read as a view of that record, never written.
template <auto Member, tolua::Name N>
struct PointerField {
    using M = typename tolua::MemberTraits<decltype(Member)>::Type;
    using C = typename tolua::MemberTraits<decltype(Member)>::Self;
    using T = std::remove_pointer_t<M>;

    // The view refers to the record in place, without a copy. Only the pointer is protected: the
    // view carries the record's plain type name, so the Value fields of the record it leads to
    // keep their own setters.
    static int get(lua_State* L) {
        C* object = FieldSelf<C, N>(L);
        tolua::push_usertype(L, object->*Member, tolua::TypeOf<T>::name);
        return 1;
    }
    static void add(lua_State* L) { tolua::variable(L, N.value, &get, &RefuseWrite<C, N>); }
};

template <auto Member, tolua::Name N>
void Pointer(lua_State* L) {
    PointerField<Member, N>::add(L);
}

// An array member indexed from 1. Numbers are stored truncated to the element's width (a value
// that is not a number stores 0); record elements are read as views and written as whole copies
// of a record of their own class.
template <auto Member, tolua::Name N>
struct ArrayField {
    using M = typename tolua::MemberTraits<decltype(Member)>::Type;
    using C = typename tolua::MemberTraits<decltype(Member)>::Self;
    using E = std::remove_extent_t<M>;
    // Taken from the member's declared extent, so the bounds test in element() follows when the
    // array in the record is resized.
    static constexpr size_t length = std::extent_v<M>;

    // Turns the proxy at argument 1 and the Lua index at argument 2 into a slot address. Both get
    // and set go through here, so neither touches memory before self, index type and range have
    // passed.
    static E* element(lua_State* L) {
        C* object = static_cast<C*>(tolua::proxy_self(L, 1, tolua::TypeOf<C>::const_name));
        if (object == nullptr) {
            tolua::raise_invalid_field_self(L, "array", N.value);
        }
        tolua::Err err;
        if (!tolua::check_number(L, 2, false, &err)) {
            tolua::raise(L, "#vinvalid type in array indexing.", &err);
        }
        // The index is signed so that a script's 0 becomes -1 and is refused instead of wrapping
        // to a large value. With a length of 4, index 1 maps to slot 0, 4 maps to slot 3, and 5
        // maps to 4, which is out of range.
        const int64_t index = tolua::to_num<int64_t>(lua_tonumber(L, 2)) - 1;
        if (index < 0 || index >= static_cast<int64_t>(length)) {
            tolua::raise(L, "array indexing out of range.", nullptr);
        }
        return &(object->*Member)[index];
    }

    static int get(lua_State* L) {
        E* slot = element(L);
        if constexpr (tolua::Number<E>) {
            tolua::push_value(L, *slot);
        } else {
            // The address of the slot itself is pushed, so a field written through this view
            // changes the record that holds the array.
            tolua::push_usertype(L, slot, tolua::TypeOf<E>::name);
            // The element view keeps the record that holds it alive.
            lua_getfield(L, 1, ".self");
            // Argument 1 is the array proxy, and its ".self" entry is the owning record. Storing
            // that as the view's user value makes it reachable for as long as the script holds the
            // view.
            lua_setuservalue(L, -2);
        }
        return 1;
    }

    // Here the value is at position 3, since the index takes position 2. The slot is resolved
    // first, so a bad index is reported before a bad value.
    static int set(lua_State* L) {
        E* slot = element(L);
        // lua_isnumber also accepts strings that read as numbers, so "12" stores 12, while nil or
        // a table stores 0 without an error.
        if constexpr (tolua::Number<E>) {
            *slot = lua_type(L, 3) == LUA_TNUMBER || lua_isnumber(L, 3) ? tolua::to_num<E>(lua_tonumber(L, 3))
                                                                        : E{};
        } else {
            // A wrong type and a null object both become a null source, so one test refuses them
            // before the copy below dereferences it.
            const void* from =
                tolua::is_usertype(L, 3, tolua::TypeOf<E>::const_name) ? tolua::to_object(L, 3) : nullptr;
            if (from == nullptr) {
                const tolua::Err err{3, tolua::TypeOf<E>::const_name};
                tolua::raise(L, kAssignment, &err);
            }
            *slot = *static_cast<const E*>(from);
        }
        return 0;
    }

    static void add(lua_State* L) { tolua::array(L, N.value, &get, &set); }
};

template <auto Member, tolua::Name N>
void Array(lua_State* L) {
    ArrayField<Member, N>::add(L);
}

// Element accessors: the index counts from 0 and must lie below the record's own count, which
// scripts cannot change.
int ShingleAt(lua_State* L, shingles* record, size_t index) {
    // The sign test must come before the cast: a count of -1 would become the largest size_t and
    // let nearly any index through. With a count of 3, index 2 is accepted and 3 is refused.
    const bool inside =
        record->sarr != nullptr && record->num > 0 && index < static_cast<size_t>(record->num);
    tolua::push_usertype(L, inside ? &record->sarr[index] : nullptr, "shingle");
    return 1;
}

int RecordAt(lua_State* L, ShinglesArr* array, size_t index) {
    const bool inside = array->mPqm2Shingles != nullptr && index < array->mShinglesCount;
    // An index outside the array pushes a null pointer under the class name instead of raising an
    // error, as ShingleAt does too.
    tolua::push_usertype(L, inside ? &array->mPqm2Shingles[index] : nullptr, "PQM2_shingles");
    return 1;
}

// Argument checks shared by both GetShingle methods; At supplies the bounds test and the result's
// type. A third argument is refused, and a null self gets its own error, so At always receives a
// usable record.
template <class C, int (*At)(lua_State*, C*, size_t)>
int GetShingle(lua_State* L) {
    tolua::Err err;
    if (!tolua::check_usertype(L, 1, tolua::TypeOf<C>::name, false, &err) ||
        !tolua::check_number(L, 2, false, &err) || !tolua::check_noobj(L, 3, &err)) {
        tolua::raise_function_error(L, "GetShingle", err);
    }
    C* self = static_cast<C*>(tolua::to_object(L, 1));
    if (self == nullptr) {
        tolua::raise_invalid_self(L, "GetShingle");
    }
    return At(L, self, tolua::to_num<size_t>(lua_tonumber(L, 2)));
}

}  // namespace

void hashes_hdr_t_Members(lua_State* L) {
    Value<&hashes_hdr_t::nh, "nh">(L);
    Value<&hashes_hdr_t::flags, "flags">(L);
    Value<&hashes_hdr_t::nh_real, "nh_real">(L);
    Value<&hashes_hdr_t::ncopies, "ncopies">(L);
}

void hashes_set_t_Members(lua_State* L) {
    Array<&hashes_set_t::hashes, "hashes">(L);
    Value<&hashes_set_t::hh, "hh">(L);
    Value<&hashes_set_t::sh_ver, "sh_ver">(L);
}

void hashes_res_t_Members(lua_State* L) {
    Value<&hashes_res_t::clid, "clid">(L);
    Value<&hashes_res_t::dist, "dist">(L);
    Value<&hashes_res_t::flags, "flags">(L);
    Value<&hashes_res_t::clnum, "clnum">(L);
    Array<&hashes_res_t::nips, "nips">(L);
    Value<&hashes_res_t::status, "status">(L);
    Value<&hashes_res_t::_rsv8, "_rsv8">(L);
    Value<&hashes_res_t::_rsv32, "_rsv32">(L);
}

void query_res_t_Members(lua_State* L) {
    // Reading an element that is a record gives a view through which single fields can be set,
    // whereas assigning to the element replaces the whole record.
    Array<&query_res_t::hres, "hres">(L);
    Array<&query_res_t::hset, "hset">(L);
    Value<&query_res_t::status, "status">(L);
    Value<&query_res_t::sh_ver, "sh_ver">(L);
}

void chunk_ref_Members(lua_State* L) {
    Value<&chunk_ref::s_pos, "s_pos">(L);
    Value<&chunk_ref::e_pos, "e_pos">(L);
    Value<&chunk_ref::opos, "opos">(L);
    Value<&chunk_ref::olen, "olen">(L);
    // Reading this repeatedly walks the chain from chunk to chunk; a script cannot relink it.
    Pointer<&chunk_ref::next, "next">(L);
}

void shingle_Members(lua_State* L) {
    Value<&shingle::hv, "hv">(L);
    Pointer<&shingle::chunk, "chunk">(L);
}

void normalized_text_Members(lua_State* L) {
    ReadOnly<&normalized_text::ntxt, "ntxt">(L);
    ReadOnly<&normalized_text::size_alloc, "size_alloc">(L);
    ReadOnly<&normalized_text::len, "len">(L);
    ReadOnly<&normalized_text::utxt, "utxt">(L);
    ReadOnly<&normalized_text::ulen, "ulen">(L);
    Pointer<&normalized_text::chunks_pool, "chunks_pool">(L);
    ReadOnly<&normalized_text::chunks_alloc, "chunks_alloc">(L);
    ReadOnly<&normalized_text::chunks_used, "chunks_used">(L);
}

void shingles_Members(lua_State* L) {
    // Leads to the first element only; GetShingle reaches the others by index.
    Pointer<&shingles::sarr, "sarr">(L);
    ReadOnly<&shingles::num_alloc, "num_alloc">(L);
    // This is the bound ShingleAt relies on, so it has to stay read-only. num_max can be writable
    // because ShingleAt does not consult it.
    ReadOnly<&shingles::num, "num">(L);
    Value<&shingles::num_max, "num_max">(L);
    Value<&shingles::type, "type">(L);
    Value<&shingles::version, "version">(L);
    ReadOnly<&shingles::nt, "nt">(L);
    Value<&shingles::flags, "flags">(L);
    Value<&shingles::cks, "cks">(L);
    tolua::function(L, "GetShingle", &GetShingle<shingles, &ShingleAt>);
}

void PQM2_shingles_Members(lua_State* L) {
    ReadOnly<&PQM2_shingles::sh, "sh">(L);
    ReadOnly<&PQM2_shingles::shs, "shs">(L);
    Value<&PQM2_shingles::request_query_num, "request_query_num">(L);
    Value<&PQM2_shingles::request_hash_num, "request_hash_num">(L);
    Value<&PQM2_shingles::visible, "visible">(L);
}

void ShinglesArr_Members(lua_State* L) {
    Pointer<&ShinglesArr::mPqm2Shingles, "mPqm2Shingles">(L);
    // RecordAt uses this as its only limit on the index, so making it writable would let a script
    // read past the array.
    ReadOnly<&ShinglesArr::mShinglesCount, "mShinglesCount">(L);
    // Shares its Lua name with the method of shingles but returns a PQM2_shingles record, not a
    // single shingle.
    tolua::function(L, "GetShingle", &GetShingle<ShinglesArr, &RecordAt>);
}

}  // namespace rule_bindings
