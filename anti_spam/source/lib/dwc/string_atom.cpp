/*
 * Turns text of arbitrary bytes into three forms, a varint length plus the bytes, an XML-like
 * element and a JSON-like member, and reads the first two back. Decode keeps its progress in
 * decode_stage_ and decode_remaining_, so a value cut across buffers is finished by further calls
 * on the same object, while ReadXml needs the whole element in one buffer. Results pair a status
 * with a byte count: 0 is done, 1 asks for more input, -1 refuses. OctetString differs in having
 * no JSON form.
 */
#include "dwc/string_atom.h"

#include <cstring>

#include "dwc/emit.h"
#include "dwc/encoding.h"

namespace dwc {

CodecResult String::Encode(Writer writer, void* context) const {
    CodecResult head = varint_write(static_cast<uint64_t>(Length()), writer, context);
    if (head.status != 0) {
        return head;
    }
    if (!detail::Emit(Data(), Length(), writer, context)) {
        return {-1, head.count};
    }
    return {0, head.count + Length()};
}

// Stage 0 reads the varint and sizes the string, stage 1 copies bytes as they come. For 03 'a' the
// first call returns {1, 2} with two bytes remaining; 'b' 'c' then returns {0, 2} and the state is
// cleared for the next value.
CodecResult String::Decode(const uint8_t* bytes, int64_t size) {
    int64_t consumed = 0;
    if (decode_stage_ == 0) {
        uint64_t declared = 0;
        CodecResult head = varint_read(&declared, bytes, size);
        if (head.status != 0) {
            // Nothing counts as consumed for a cut varint and the stage stays 0, so the caller
            // must pass those bytes again together with the rest.
            return {head.status, 0};
        }
        consumed = head.count;
        if (static_cast<int64_t>(declared) < 0) {
            declared = 0;
        }
        if (declared > kMaxDeclaredStringLength) {
            return {-1, 0};
        }
        int64_t length = static_cast<int64_t>(declared);
        if (!Reserve(length + 1)) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        if (length > length_) {
            std::memset(data_ + length_, 0, static_cast<size_t>(length - length_));
        }
        data_[length] = '\0';
        length_ = length;
        decode_stage_ = 1;
        decode_remaining_ = declared;
    } else if (decode_stage_ != 1) {
        Atom::Clear();
        return {0, 0};
    }
    uint64_t available = bytes != nullptr && size > consumed ? static_cast<uint64_t>(size - consumed) : 0;
    uint64_t k = available < decode_remaining_ ? available : decode_remaining_;
    if (k > 0) {
        // The write position follows from what is still missing: with length 3 and 2 remaining,
        // the copy starts at index 1.
        std::memcpy(data_ + (static_cast<uint64_t>(length_) - decode_remaining_), bytes + consumed, k);
    }
    decode_remaining_ -= k;
    consumed += static_cast<int64_t>(k);
    if (decode_remaining_ > 0) {
        return {1, consumed};
    }
    Atom::Clear();
    return {0, consumed};
}

CodecResult String::WriteXml(Writer writer, void* context, int level, const char* name) const {
    return xml_write_escaped(Data(), Length(), writer, context, level, name != nullptr ? name : TypeName());
}

CodecResult String::WriteJson(Writer writer, void* context, int level, const char* name) const {
    int64_t total = write_lead_in(level, writer, context);
    // Without a name only the quoted value is written; unlike WriteXml there is no fallback to
    // TypeName().
    if (name != nullptr && name[0] != '\0') {
        total += write_three_texts("\"", name, "\":", writer, context);
    }
    total += write_three_texts("\"", nullptr, nullptr, writer, context);
    CodecResult body = json_escape_text(Data(), Length(), writer, context);
    total += body.count;
    if (body.status != 0) {
        return {-1, total};
    }
    total += write_three_texts("\"", nullptr, nullptr, writer, context);
    return {0, total};
}

namespace {

const void* Find(const char* haystack, int64_t size, const char* needle, int64_t needle_length) {
    if (size < needle_length) {
        return nullptr;
    }
    return memmem(haystack, static_cast<size_t>(size), needle, static_cast<size_t>(needle_length));
}

}  // namespace

// Steps over the indentation, checks the opening tag, looks for the closing one and decodes the
// content between them. A String element with 7 raw bytes of content counts 8 + 7 + 9 = 24 bytes.
CodecResult String::ReadXml(const char* text, int64_t size, int level, const char* name) {
    // Indentation is skipped by its width without being inspected; level 1 takes 5 bytes, a
    // newline and four spaces.
    int64_t position = level > 0 ? xml_indent_width(level) : 0;
    if (text == nullptr || size < position) {
        return {1, 0};
    }
    const char* tag = nullptr;
    CodecResult open = xml_find_tag_checked("<", &tag, ">", text + position, size - position);
    if (open.status != 0) {
        return {open.status, 0};
    }
    if (name == nullptr) {
        name = TypeName();
    }
    int64_t name_length = static_cast<int64_t>(std::strlen(name));
    // open.count includes both angle brackets, hence the 2. The comparison stops after the name,
    // so attributes behind it are accepted.
    if (open.count - 2 < name_length || std::memcmp(tag, name, static_cast<size_t>(name_length)) != 0) {
        return {-1, 0};
    }
    position += open.count;

    String close(GetAllocator());
    close.AppendOrThrow("</", 2);
    close.AppendOrThrow(name, name_length);
    close.AppendOrThrow(">", 1);
    const char* content = text + position;
    const auto* found =
        static_cast<const char*>(Find(content, size - position, close.Data(), close.Length()));
    if (found == nullptr) {
        return {1, 0};
    }
    int64_t content_length = found - content;

    // The old text is given up only here, after the element is known to be complete; the returns
    // above leave it as it was.
    Assign(nullptr, 0);
    if (!Reserve(content_length + 1)) {
        vex_log_error("VEX_ERROR_INDICATION at %hs:1200", VEX_ESTRING_SOURCE);
    }
    int64_t run = 0;
    // Copies the plain bytes gathered since run in one append, before an entity or NUL interrupts
    // them and once more at the end.
    auto flush = [&](int64_t until) {
        if (until > run) {
            AppendOrThrow(content + run, until - run);
        }
    };
    for (int64_t i = 0; i < content_length;) {
        char byte = content[i];
        if (byte == '&') {
            static const struct {
                const char* entity;
                int64_t length;
                char value;
            } kEntities[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}};
            bool decoded = false;
            for (const auto& entity : kEntities) {
                // The length test keeps the comparison inside the content: an entity cut off
                // before its semicolon stays literal.
                if (content_length - i >= entity.length &&
                    std::memcmp(content + i, entity.entity, entity.length) == 0) {
                    flush(i);
                    AppendOrThrow(&entity.value, 1);
                    i += entity.length;
                    run = i;
                    decoded = true;
                    break;
                }
            }
            if (decoded) {
                continue;
            }
        } else if (byte == '\0') {
            // NUL bytes are dropped, so a, NUL, b is read as ab.
            flush(i);
            run = ++i;
            continue;
        }
        ++i;
    }
    flush(content_length);
    return {0, position + content_length + close.Length()};
}

const char* String::TypeName() const {
    return "String";
}

CodecResult OctetString::WriteXml(Writer writer, void* context, int level, const char* name) const {
    return xml_write_escaped(Data(), Length(), writer, context, level, name != nullptr ? name : TypeName());
}

CodecResult OctetString::ReadXml(const char* text, int64_t size, int level, const char* name) {
    return String::ReadXml(text, size, level, name);
}

CodecResult OctetString::WriteJson(Writer writer, void* context, int level, const char* name) const {
    return json_write_unsupported(writer, context, level, name != nullptr ? name : TypeName());
}

String StringFromEString(const ConstTEString<char>& source) {
    String result(source.GetAllocator());
    if (source.Length() != 0 && source.Data() != nullptr) {
        result.AssignOrThrow(source);
    }
    return result;
}

String StringFromBuffer(const VEXAllocator* allocator, const char* text, int64_t n) {
    String result(allocator);
    if (text != nullptr) {
        if (n < 0) {
            n = static_cast<int64_t>(std::strlen(text));
        }
        if (n > 0) {
            if (int code = result.Assign(text, n); code != VEX_OK) {
                throw VEXErrorException(code);
            }
        }
    }
    return result;
}

String StringFromCString(const VEXAllocator* allocator, const char* text) {
    return StringFromBuffer(allocator, text, -1);
}

OctetString OctetStringFromEString(const ConstTEString<char>& source) {
    OctetString result(source.GetAllocator());
    if (source.Length() != 0 && source.Data() != nullptr) {
        result.AssignOrThrow(source);
    }
    return result;
}

OctetString OctetStringCopy(const OctetString& other) {
    return OctetString(other);
}

}  // namespace dwc
