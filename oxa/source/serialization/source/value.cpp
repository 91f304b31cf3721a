/*
 * Manages the contents of a tagged value: type says what the raw bytes in payload hold, and the
 * functions here keep the two in step. Copying goes through AssignValue to AssignFromReference,
 * which picks the Assign function for the tag. Strings, records and byte vectors are duplicated,
 * objects are shared by reference count, and byte ranges and references keep bare pointers to
 * memory the value does not own. Where making the new contents can fail, that happens before the
 * old contents are cleared.
 */
#include "oxa/serialization/value.h"

#include <new>
#include <stdexcept>

#include "oxa/rtl/exceptions.h"
#include "oxa/serialization/metadata.h"

namespace oxa {
using namespace value_type;
namespace {

// ByteVector is tested separately because its tag lies outside the run that ends at Record.
bool IsReferenceTag(uint32_t type) {
    return (type >= ValueByRef && type <= (ValueByRef | Record)) || type == (ValueByRef | ByteVector);
}

// Tags whose payload is a plain datum of `Size` bytes.
template <typename T>
void AssignPlain(Value& value, uint32_t type, T datum) {
    // With an equal tag there is nothing to clear, since a plain datum owns nothing.
    if (value.type != type) {
        ClearValue(value);
        value.type = type;
    }
    std::memcpy(value.payload, &datum, sizeof(T));
}

// The allocator is released last, because that may be its final reference and Free still needs it.
// Resetting ref makes a second call do nothing.
void DestroyRecord(RecordRef& ref) noexcept {
    if (ref.record && ref.cls && ref.cls->operations) {
        ref.cls->operations->Destroy(ref.record);
        if (ref.allocator) ref.allocator->Free(ref.record);
    }
    if (ref.allocator) ref.allocator->Release();
    ref = RecordRef{};
}

RecordRef CloneRecord(const RecordRef& source) {
    if (!source.record) return RecordRef{};
    if (!source.allocator || !source.cls || !source.cls->operations) {
        throw InvalidArgumentException(__FILE__, __LINE__);
    }
    void* copy = source.cls->operations->Create(source.record, source.allocator);
    if (!copy) throw std::bad_alloc();
    // The reference is taken once Create has succeeded, so a failure leaves the count alone. It
    // belongs to the clone, and DestroyRecord gives it back.
    source.allocator->AddRef();
    return RecordRef{copy, source.cls, source.allocator};
}

// A fresh copy that keeps the source's allocator.
byte_vector_t CopyBytes(const byte_vector_t& source) {
    byte_vector_t copy(source.allocator());
    copy.append(source.data(), source.size());
    return copy;
}

}  // namespace

// AssignValue looks at the old tag to clear the contents, so type must already be valid when this
// body runs.
Value::Value(const Value& other) { AssignValue(*this, other); }

Value& Value::operator=(const Value& other) {
    if (this != &other) AssignValue(*this, other);
    return *this;
}

Value::~Value() { DestroyValue(*this); }

// Releases what the payload owns but leaves the tag alone. After a string or byte vector, a
// destroyed object sits under its old tag, so the caller must set a new tag or build a new object
// before the value is cleared again. Bytes and reference tags reach the default branch, so the
// memory they point at is not freed.
void ClearValue(Value& value) noexcept {
    switch (value.type) {
        case Object:
            if (IObject* object = value.As<IObject*>()) object->Release();
            value.As<IObject*>() = nullptr;
            break;
        case String:
            value.As<string_t>().~string_t();
            break;
        case WString:
            value.As<u16string_t>().~u16string_t();
            break;
        case Record:
            DestroyRecord(value.As<RecordRef>());
            break;
        case ByteVector:
            value.As<byte_vector_t>().~byte_vector_t();
            break;
        default:
            break;
    }
}

// Changes the tag alone; on a value that still owns something, this would leak it.
void MakeEmpty(Value& value) noexcept { value.type = Empty; }

void DestroyValue(Value& value) noexcept {
    ClearValue(value);
    MakeEmpty(value);
}

void AssignBool(Value& value, bool datum) { AssignPlain<uint8_t>(value, Bool, datum ? 1 : 0); }
void AssignInt8(Value& value, int8_t datum) { AssignPlain(value, Int8, datum); }
void AssignInt16(Value& value, int16_t datum) { AssignPlain(value, Int16, datum); }
void AssignInt32(Value& value, int32_t datum) { AssignPlain(value, Int32, datum); }
void AssignInt64(Value& value, int64_t datum) { AssignPlain(value, Int64, datum); }
void AssignUInt8(Value& value, uint8_t datum) { AssignPlain(value, UInt8, datum); }
void AssignUInt16(Value& value, uint16_t datum) { AssignPlain(value, UInt16, datum); }
void AssignUInt32(Value& value, uint32_t datum) { AssignPlain(value, UInt32, datum); }
void AssignUInt64(Value& value, uint64_t datum) { AssignPlain(value, UInt64, datum); }
void AssignDouble(Value& value, double datum) { AssignPlain(value, Double, datum); }
void AssignDateTime(Value& value, uint64_t ticks) { AssignPlain(value, DateTime, ticks); }
void AssignNull(Value& value) { AssignPlain<uint8_t>(value, Null, 0); }

void AssignObject(Value& value, IObject* object) {
    // The new reference comes first in case object is the one already held, where releasing first
    // could drop its last reference.
    if (object) object->AddRef();
    if (value.type == Object) {
        IObject* old = value.As<IObject*>();
        value.As<IObject*>() = object;
        if (old) old->Release();
        return;
    }
    ClearValue(value);
    value.type = Object;
    value.As<IObject*>() = object;
}

// A copy that runs out of memory leaves the value Empty.
template <typename S>
static void AssignText(Value& value, uint32_t type, const S& text) {
    try {
        if (value.type == type) {
            value.As<S>().assign(text);
            return;
        }
        // The copy is made before clearing because text may lie in memory that the old contents
        // own.
        S copy(text);
        ClearValue(value);
        new (value.payload) S(std::move(copy));
        value.type = type;
    } catch (...) {
        DestroyValue(value);
        throw;
    }
}

void AssignString(Value& value, const string_t& text) { AssignText(value, String, text); }
void AssignWString(Value& value, const u16string_t& text) { AssignText(value, WString, text); }

// The range is borrowed: the buffer must outlive this value and its copies, which point at the
// same bytes.
void AssignBytes(Value& value, uint8_t* begin, uint8_t* end) {
    if (value.type != Bytes) {
        ClearValue(value);
        value.type = Bytes;
    }
    value.As<BytesRange>() = BytesRange{begin, end};
}

void AssignRecord(Value& value, const RecordRef& source) {
    // Cloning first means that an exception leaves value as it was, unlike AssignText, which
    // empties it.
    RecordRef clone = CloneRecord(source);
    if (value.type == Record) {
        RecordRef old = value.As<RecordRef>();
        value.As<RecordRef>() = clone;
        DestroyRecord(old);
        return;
    }
    ClearValue(value);
    value.type = Record;
    value.As<RecordRef>() = clone;
}

void AssignByteVector(Value& value, const byte_vector_t& bytes) {
    byte_vector_t copy;
    try {
        copy = CopyBytes(bytes);
    } catch (...) {
        DestroyValue(value);
        throw;
    }
    if (value.type == ByteVector) {
        // The old bytes move into the local and are freed when it goes out of scope.
        value.As<byte_vector_t>().swap(copy);
        return;
    }
    ClearValue(value);
    new (value.payload) byte_vector_t(std::move(copy));
    value.type = ByteVector;
}

// Keeps the address without owning it, so datum must stay alive as long as the value is used.
void AssignReference(Value& value, uint32_t type, void* datum) {
    if (value.type != type) {
        ClearValue(value);
        value.type = type;
    }
    value.As<void*>() = datum;
}

// The datum must point at an object of the kind the tag names. With ValueByRef set, the address
// itself is stored and nothing is read from it.
void AssignFromReference(Value& destination, const void* datum, uint32_t type) {
    if (type & ValueByRef) {
        AssignReference(destination, type, const_cast<void*>(datum));
        return;
    }
    // The argument just names T, and copying bytes asks no alignment of datum.
    auto load = [datum]<typename T>(T) {
        T v;
        std::memcpy(&v, datum, sizeof(T));
        return v;
    };
    switch (type) {
        case Empty:
            ClearValue(destination);
            destination.type = Empty;
            break;
        case Null: AssignNull(destination); break;
        case Bool: AssignBool(destination, load(uint8_t{}) != 0); break;
        case Int8: AssignInt8(destination, load(int8_t{})); break;
        case Int16: AssignInt16(destination, load(int16_t{})); break;
        case Int32: AssignInt32(destination, load(int32_t{})); break;
        case Int64: AssignInt64(destination, load(int64_t{})); break;
        case UInt8: AssignUInt8(destination, load(uint8_t{})); break;
        case UInt16: AssignUInt16(destination, load(uint16_t{})); break;
        case UInt32: AssignUInt32(destination, load(uint32_t{})); break;
        case UInt64: AssignUInt64(destination, load(uint64_t{})); break;
        case Double: AssignDouble(destination, load(double{})); break;
        case DateTime: AssignDateTime(destination, load(uint64_t{})); break;
        case Object: AssignObject(destination, *static_cast<IObject* const*>(datum)); break;
        case String: AssignString(destination, *static_cast<const string_t*>(datum)); break;
        case WString: AssignWString(destination, *static_cast<const u16string_t*>(datum)); break;
        case Bytes: {
            const BytesRange& range = *static_cast<const BytesRange*>(datum);
            AssignBytes(destination, range.begin, range.end);
            break;
        }
        case Record: AssignRecord(destination, *static_cast<const RecordRef*>(datum)); break;
        case ByteVector: AssignByteVector(destination, *static_cast<const byte_vector_t*>(datum)); break;
        default:
            // A tag without a datum of its own: only the tag travels.
            ClearValue(destination);
            destination.type = type;
            break;
    }
}

void AssignValue(Value& destination, const Value& source) {
    if (&destination == &source) return;
    // A reference holds its pointer in the payload, so that pointer is passed on. Passing the
    // payload's address would make the destination point into source.
    if (source.by_ref()) {
        AssignReference(destination, source.type, source.As<void*>());
        return;
    }
    AssignFromReference(destination, source.payload, source.type);
}

// Produces a zero number or an empty container. Objects, byte ranges and references need a pointer
// from the caller, so they are refused, and a refusal also discards the old contents and leaves
// the destination Empty.
result_t CreateEmptyValue(uint32_t type, Value& destination) {
    const bool known = type <= Record || type == ByteVector;
    if (!known || type == Object || type == Bytes || IsReferenceTag(type)) {
        DestroyValue(destination);
        return result::NotSupported;
    }
    switch (type) {
        case String: AssignString(destination, string_t()); break;
        case WString: AssignWString(destination, u16string_t()); break;
        case Record: AssignRecord(destination, RecordRef{}); break;
        case ByteVector: AssignByteVector(destination, byte_vector_t()); break;
        default: {
            // Eight zero bytes cover the widest plain datum. The class types have cases of their
            // own because zero bytes are no constructed object to copy from.
            const unsigned char zero[8] = {};
            AssignFromReference(destination, zero, type);
            break;
        }
    }
    return result::NoError;
}

}  // namespace oxa
