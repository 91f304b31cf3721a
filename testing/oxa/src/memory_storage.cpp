/*
 * Keeps a tree of named nodes in memory behind the IStorage interface, with values held as text.
 * Writing turns a typed value into text, and reading parses that text by the tag the caller has
 * preset in the Value, since an entry remembers no type. A caller's converter, when given,
 * replaces the built-in text forms in both directions. Handles and nodes are separate objects:
 * opening or creating a node makes a new reference-counted handle that shares the node's data, so
 * a write through one handle is seen through the others. Dumping walks the tree through the same
 * interface and prints it as one string.
 */
#include "testing/oxa/memory_storage.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oxa/rtl/conversion.h"

namespace vextest::oxa {
namespace {

using ::oxa::result_t;
using ::oxa::Value;
namespace result = ::oxa::result;

// Counts open MemoryStorage handles, not Node objects: two handles on one node count as 2.
std::atomic<int64_t> g_live_nodes{0};

// Children are shared pointers so that an open handle keeps its node alive after the parent has
// dropped it. Child names need not be unique, and lookups by name take the first match. Both
// vectors keep insertion order, which access by index relies on.
struct Node {
    std::string name;
    std::vector<std::shared_ptr<Node>> children;
    std::vector<std::pair<std::string, std::string>> values;
    // Tells an unnamed value holding empty text from no unnamed value at all.
    bool has_unnamed = false;
    std::string unnamed;
};

// With a null buffer, *length receives the size including the terminator; after a copy it holds
// the characters written without it. For "abc" the query gives 4, and copying with 4 gives 3. A
// buffer that is too small but not zero truncates and still succeeds: with 3 the result is "ab"
// and 2.
result_t CopyName(const std::string& text, char* buffer, uint32_t* length) {
    if (!buffer) {
        *length = static_cast<uint32_t>(text.size() + 1);
        return 0;
    }
    // A zero length would make the subtraction below wrap to a huge count.
    if (*length == 0) return result::BufferTooSmall;
    const size_t n = std::min<size_t>(text.size(), *length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    *length = static_cast<uint32_t>(n);
    return 0;
}

const char kHex[] = "0123456789abcdef";

// Writes the high nibble first, so 0x2F becomes "2f". Unhex accepts only these lowercase letters.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

// Bytes are appended as they are parsed, so out may hold a partial result after a false return;
// FromText passes a fresh vector for that reason. Empty text is valid and yields no bytes.
bool Unhex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2) return false;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = digit(s[i]);
        const int lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Copies the datum byte by byte, so its alignment does not matter. T must have the size that the
// value's tag implies.
template <typename T>
T Load(const Value& v) {
    T x;
    std::memcpy(&x, v.datum(), sizeof(T));
    return x;
}

result_t ToText(const Value& v, std::string& text) {
    char buf[64];
    // A by-reference ByteVector is recognised by its whole tag before base_type() is consulted,
    // and is then handled like a plain one. FromText makes the same choice.
    switch (v.type == ::oxa::value_type::ByteVector + ::oxa::value_type::ValueByRef ? ::oxa::value_type::ByteVector : v.base_type()) {
        case ::oxa::value_type::Bool: text = Load<uint8_t>(v) ? "1" : "0"; return 0;
        case ::oxa::value_type::Int8: text = std::to_string(Load<int8_t>(v)); return 0;
        case ::oxa::value_type::Int16: text = std::to_string(Load<int16_t>(v)); return 0;
        case ::oxa::value_type::Int32: text = std::to_string(Load<int32_t>(v)); return 0;
        case ::oxa::value_type::Int64: text = std::to_string(Load<int64_t>(v)); return 0;
        case ::oxa::value_type::UInt8: text = std::to_string(Load<uint8_t>(v)); return 0;
        case ::oxa::value_type::UInt16: text = std::to_string(Load<uint16_t>(v)); return 0;
        case ::oxa::value_type::UInt32: text = std::to_string(Load<uint32_t>(v)); return 0;
        case ::oxa::value_type::UInt64:
        case ::oxa::value_type::DateTime: text = std::to_string(Load<uint64_t>(v)); return 0;
        case ::oxa::value_type::Double:
            // 17 significant digits are enough for a finite double to come back unchanged through
            // strtod.
            std::snprintf(buf, sizeof(buf), "%.17g", Load<double>(v));
            text = buf;
            return 0;
        case ::oxa::value_type::String: {
            const auto& s = *static_cast<const ::oxa::string_t*>(v.datum());
            text.assign(s.data(), s.size());
            return 0;
        }
        case ::oxa::value_type::WString: {
            const auto& s = *static_cast<const ::oxa::u16string_t*>(v.datum());
            text.clear();
            return ::oxa::Utf16ToUtf8Converter::Convert(s.begin(), s.end(), text, 0);
        }
        case ::oxa::value_type::Bytes: {
            const auto& r = *static_cast<const ::oxa::BytesRange*>(v.datum());
            text = Hex(r.begin, static_cast<size_t>(r.end - r.begin));
            return 0;
        }
        case ::oxa::value_type::ByteVector: {
            const auto& b = *static_cast<const ::oxa::byte_vector_t*>(v.datum());
            text = Hex(b.data(), b.size());
            return 0;
        }
        default: return result::UnspecifiedError;
    }
}

// The whole text must be a number: *end catches trailing characters, errno catches overflow of
// long long, and the limits of T come last. For int8_t, "127" passes while "128" and "12x" fail.
// On failure out is left untouched.
template <typename T>
bool ParseSigned(const std::string& s, T& out) {
    if (s.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno || *end || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max())) {
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

template <typename T>
bool ParseUnsigned(const std::string& s, T& out) {
    // strtoull itself accepts "-1" and returns the largest unsigned long long, so a leading minus
    // is turned away here.
    if (s.empty() || s[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno || *end || v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

// Parses `text` as the value's tag into where its datum lives.
result_t FromText(const std::string& text, Value& v) {
    // An Empty tag means the caller expects no particular type: the stored text comes back as a
    // wide string, whatever it was written from. Dump depends on this.
    if (v.type == ::oxa::value_type::Empty) {
        ::oxa::u16string_t wide;
        if (::oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), wide) < 0) {
            return result::UnspecifiedError;
        }
        ::oxa::AssignWString(v, wide);
        return 0;
    }
    const uint32_t tag = v.type == ::oxa::value_type::ByteVector + ::oxa::value_type::ValueByRef ? ::oxa::value_type::ByteVector : v.base_type();
    void* at = v.datum();
    // The copy is as wide as the parsed type, so each case must parse into the type its tag stands
    // for.
    auto store = [&](auto x) {
        std::memcpy(at, &x, sizeof(x));
        return result_t{0};
    };
    switch (tag) {
        case ::oxa::value_type::Bool: {
            uint8_t b;
            // "2" parses as a uint8_t but is not a Bool, so the range is checked separately.
            if (!ParseUnsigned(text, b) || b > 1) return result::UnspecifiedError;
            return store(b);
        }
#define SIGNED(TAG, T)                                                      \
    case TAG: {                                                             \
        T x;                                                                \
        return ParseSigned(text, x) ? store(x) : result::UnspecifiedError;  \
    }
#define UNSIGNED(TAG, T)                                                     \
    case TAG: {                                                              \
        T x;                                                                 \
        return ParseUnsigned(text, x) ? store(x) : result::UnspecifiedError; \
    }
            SIGNED(::oxa::value_type::Int8, int8_t)
            SIGNED(::oxa::value_type::Int16, int16_t)
            SIGNED(::oxa::value_type::Int32, int32_t)
            SIGNED(::oxa::value_type::Int64, int64_t)
            UNSIGNED(::oxa::value_type::UInt8, uint8_t)
            UNSIGNED(::oxa::value_type::UInt16, uint16_t)
            UNSIGNED(::oxa::value_type::UInt32, uint32_t)
            UNSIGNED(::oxa::value_type::UInt64, uint64_t)
            UNSIGNED(::oxa::value_type::DateTime, uint64_t)
#undef SIGNED
#undef UNSIGNED
        case ::oxa::value_type::Double: {
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);
            if (text.empty() || *end) return result::UnspecifiedError;
            return store(d);
        }
        case ::oxa::value_type::String: {
            ::oxa::string_t s(text.data(), text.size());
            // A by-reference string is assigned in place, so the caller's own object receives the
            // text; otherwise the Value itself is given the string.
            if (v.by_ref()) {
                static_cast<::oxa::string_t*>(at)->assign(s.data(), s.size());
            } else {
                ::oxa::AssignString(v, s);
            }
            return 0;
        }
        case ::oxa::value_type::WString: {
            ::oxa::u16string_t wide;
            if (::oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), wide) < 0) {
                return result::UnspecifiedError;
            }
            if (v.by_ref()) {
                auto* target = static_cast<::oxa::u16string_t*>(at);
                target->assign(wide.data(), wide.size());
            } else {
                ::oxa::AssignWString(v, wide);
            }
            return 0;
        }
        case ::oxa::value_type::Bytes: {
            std::vector<uint8_t> bytes;
            auto& range = *static_cast<::oxa::BytesRange*>(at);
            // On input the range states the capacity of the caller's buffer; on success its end is
            // pulled back to the bytes stored. A 16-byte range that reads "0aff" ends 2 bytes
            // after begin, and must be widened again before it is reused for longer data.
            if (!Unhex(text, bytes) || bytes.size() > static_cast<size_t>(range.end - range.begin)) {
                return result::UnspecifiedError;
            }
            if (!bytes.empty()) std::memcpy(range.begin, bytes.data(), bytes.size());
            range.end = range.begin + bytes.size();
            return 0;
        }
        case ::oxa::value_type::ByteVector: {
            std::vector<uint8_t> bytes;
            if (!Unhex(text, bytes)) return result::UnspecifiedError;
            // The value is set up anew here, so datum() is fetched again on the next line instead
            // of reusing at.
            if (!v.by_ref()) ::oxa::CreateEmptyValue(::oxa::value_type::ByteVector, v);
            auto& target = *static_cast<::oxa::byte_vector_t*>(v.datum());
            target.clear();
            target.append(bytes.data(), bytes.size());
            return 0;
        }
        default: return result::UnspecifiedError;
    }
}

// One handle on a Node. It starts with a single reference that belongs to whoever receives it and
// deletes itself when the count reaches zero. The Node lives on while its parent or another handle
// shares it.
class MemoryStorage final : public ::oxa::IStorage {
public:
    explicit MemoryStorage(std::shared_ptr<Node> node) : node_(std::move(node)) { ++g_live_nodes; }
    ~MemoryStorage() { --g_live_nodes; }

    uint32_t AddRef() override { return static_cast<uint32_t>(++refs_); }
    uint32_t Release() override {
        // The new count is kept in a local because refs_ is gone once the object has been deleted.
        const int32_t now = --refs_;
        if (now == 0) delete this;
        return static_cast<uint32_t>(now);
    }
    result_t QueryInterface(::oxa::iid_t id, void** out) override {
        if (id == 0 || id == ::oxa::IStorage::iid) {
            *out = static_cast<::oxa::IStorage*>(this);
            AddRef();
            return 0;
        }
        *out = nullptr;
        return result::InterfaceNotSupported;
    }

    // Adds a new child even when the name is taken. The newcomer sits behind the older one, so
    // OpenNode keeps finding the older until DeleteNode removes it. A null name counts as empty.
    result_t CreateNode(const char* name, IStorage** out) override {
        auto child = std::make_shared<Node>();
        child->name = name ? name : "";
        node_->children.push_back(child);
        *out = new MemoryStorage(child);
        return 0;
    }
    result_t DeleteNode(const char* name) override {
        auto& c = node_->children;
        for (auto it = c.begin(); it != c.end(); ++it) {
            if ((*it)->name == name) {
                // Only the first match is unlinked, and handles already open on it keep working.
                // The return must follow at once, because erase invalidates the iterator.
                c.erase(it);
                return 0;
            }
        }
        return result::PathNotFound;
    }
    result_t OpenNode(const char* name, IStorage** out) override {
        for (const auto& child : node_->children) {
            if (child->name == name) {
                *out = new MemoryStorage(child);
                return 0;
            }
        }
        *out = nullptr;
        return result::PathNotFound;
    }
    result_t GetName(char* buffer, uint32_t* length) override { return CopyName(node_->name, buffer, length); }
    result_t GetNodeCount(uint32_t* count) override {
        *count = static_cast<uint32_t>(node_->children.size());
        return 0;
    }
    result_t GetNodeName(uint32_t index, char* buffer, uint32_t* length) override {
        if (index >= node_->children.size()) return result::PathNotFound;
        return CopyName(node_->children[index]->name, buffer, length);
    }
    // Indexes follow creation order and close up after a deletion: removing child 0 turns child 1
    // into child 0. A bad index leaves *out untouched, whereas OpenNode sets it to null on
    // failure.
    result_t OpenNodeByIndex(uint32_t index, IStorage** out) override {
        if (index >= node_->children.size()) return result::PathNotFound;
        *out = new MemoryStorage(node_->children[index]);
        return 0;
    }
    result_t GetValueCount(uint32_t* count) override {
        *count = static_cast<uint32_t>(node_->values.size());
        return 0;
    }
    result_t GetValueName(uint32_t index, char* buffer, uint32_t* length) override {
        if (index >= node_->values.size()) return result::FileNotFound;
        return CopyName(node_->values[index].first, buffer, length);
    }
    // Writing an Empty value removes the entry and succeeds even if there was none. For other
    // values the text is produced before the node is touched, so a failed conversion leaves the
    // old entry in place.
    result_t WriteValue(const char* name, const Value* value, ::oxa::IValueTextConverter* converter) override {
        const std::string key = name ? name : "";
        if (value->type == ::oxa::value_type::Empty) {
            Remove(key);
            return 0;
        }
        std::string text;
        const result_t rc = converter ? ConvertOut(*value, converter, text) : ToText(*value, text);
        if (rc < 0) return rc;
        // Null and "" both address the unnamed value. It lives outside values, so GetValueCount
        // does not count it and no index reaches it.
        if (key.empty()) {
            node_->has_unnamed = true;
            node_->unnamed = text;
            return 0;
        }
        // Overwriting keeps an entry's index; a new name goes to the end.
        for (auto& entry : node_->values) {
            if (entry.first == key) {
                entry.second = text;
                return 0;
            }
        }
        node_->values.emplace_back(key, text);
        return 0;
    }
    // value is input as well as output: its tag selects the parser. Text written from a UInt32 can
    // be read as an Int64 if the caller presets that tag, or as a wide string if the tag is Empty.
    result_t ReadValue(const char* name, Value* value, ::oxa::IValueTextConverter* converter) override {
        const std::string key = name ? name : "";
        if (key.empty()) {
            if (!node_->has_unnamed) return result::FileNotFound;
            return Parse(node_->unnamed, *value, converter);
        }
        for (const auto& entry : node_->values) {
            if (entry.first == key) return Parse(entry.second, *value, converter);
        }
        return result::FileNotFound;
    }
    result_t ReadValueByIndex(uint32_t index, Value* value, ::oxa::IValueTextConverter* converter) override {
        if (index >= node_->values.size()) return result::FileNotFound;
        return Parse(node_->values[index].second, *value, converter);
    }
    result_t Flush() override { return 0; }

private:
    void Remove(const std::string& key) {
        if (key.empty()) {
            node_->has_unnamed = false;
            node_->unnamed.clear();
            return;
        }
        auto& v = node_->values;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it->first == key) {
                v.erase(it);
                return;
            }
        }
    }
    // Tries a 64-byte buffer first and retries once with the length the converter reported. A
    // second BufferTooSmall is returned to the caller like other errors.
    static result_t ConvertOut(const Value& value, ::oxa::IValueTextConverter* converter, std::string& text) {
        std::string buffer(64, '\0');
        uint32_t length = static_cast<uint32_t>(buffer.size());
        result_t rc = converter->ToText(&value, buffer.data(), &length);
        if (rc == result::BufferTooSmall) {
            buffer.assign(length, '\0');
            rc = converter->ToText(&value, buffer.data(), &length);
        }
        if (rc < 0) return rc;
        // The clamp keeps the copy inside the buffer even if the converter reports a length larger
        // than it was given.
        text.assign(buffer.data(), std::min<size_t>(length, buffer.size()));
        return 0;
    }
    static result_t Parse(const std::string& text, Value& value, ::oxa::IValueTextConverter* converter) {
        if (converter) return converter->FromText(text.data(), static_cast<uint32_t>(text.size()), &value);
        return FromText(text, value);
    }

    std::atomic<int32_t> refs_{1};
    std::shared_ptr<Node> node_;
};

// Prints depth first, with the unnamed value before the named ones and children last. A root "r"
// with unnamed value "1", a value k of "2" and an empty child "c" gives r{=1;k=2;c{}}. Order
// follows the indexes, so two trees with the same content built in a different order print
// differently.
void Dump(::oxa::IStorage* node, std::string& out) {
    uint32_t length = 0;
    // This call reports the size with the terminator; the second one lowers length to the
    // characters copied, and the resize then drops the terminator.
    node->GetName(nullptr, &length);
    std::string name(length, '\0');
    node->GetName(name.data(), &length);
    name.resize(length);
    out += name + "{";
    auto text_of = [](Value& v) {
        std::string s;
        // Reading with an Empty tag yields a WString; another type would print as empty text.
        if (v.type == ::oxa::value_type::WString) {
            const auto& w = v.As<::oxa::u16string_t>();
            ::oxa::Utf16ToUtf8Converter::Convert(w.begin(), w.end(), s, 0);
        }
        return s;
    };
    Value unnamed;
    if (node->ReadValue("", &unnamed, nullptr) >= 0) out += "=" + text_of(unnamed) + ";";
    uint32_t values = 0;
    node->GetValueCount(&values);
    for (uint32_t i = 0; i < values; ++i) {
        char buffer[256];
        uint32_t n = sizeof(buffer);
        node->GetValueName(i, buffer, &n);
        // A fresh Value for each entry keeps the tag Empty, which is what asks for the text form.
        Value v;
        node->ReadValueByIndex(i, &v, nullptr);
        out += std::string(buffer, n) + "=" + text_of(v) + ";";
    }
    uint32_t children = 0;
    node->GetNodeCount(&children);
    for (uint32_t i = 0; i < children; ++i) {
        ::oxa::IStorage* child = nullptr;
        if (node->OpenNodeByIndex(i, &child) < 0) continue;
        Dump(child, out);
        // Gives back the reference that OpenNodeByIndex handed over, once the subtree is printed.
        child->Release();
    }
    out += "}";
}

}  // namespace

::oxa::RefPtr<::oxa::IStorage> NewMemoryStorage(const char* root_name) {
    auto root = std::make_shared<Node>();
    root->name = root_name;
    // The handle is born with one reference, which the returned pointer takes over instead of
    // adding a second.
    return ::oxa::RefPtr<::oxa::IStorage>::Adopt(new MemoryStorage(root));
}

int64_t LiveMemoryNodes() { return g_live_nodes.load(); }

std::string DumpStorage(::oxa::IStorage* node) {
    std::string out;
    Dump(node, out);
    return out;
}

}  // namespace vextest::oxa
