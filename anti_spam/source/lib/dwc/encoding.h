#pragma once

// Encoding helpers through which every record type writes and reads its fields.

#include <cstdint>

#include "dwc/atom.h"

template <typename C>
class TEString;

namespace dwc {

// Cap on a declared string length: far above any record the protocols carry, low enough that a
// damaged or hostile length cannot make the reader allocate gigabytes.
inline constexpr uint64_t kMaxDeclaredStringLength = 64ull * 1024 * 1024;

// Unsigned base-128 varints, least significant group first.
CodecResult varint_write(uint64_t value, Writer writer, void* context);
CodecResult varint_write_value(const uint64_t* value, Writer writer, void* context);
// Accepts up to kVarintReadLimit bytes: a longer number fails with the limit + 1 as its count,
// once the byte after the limit is there.
inline constexpr int64_t kVarintReadLimit = 11;
CodecResult varint_read(uint64_t* out, const uint8_t* bytes, int64_t size);
// The same with a limit of its own; 0 takes numbers of any length (bits past 64 are lost).
CodecResult varint_read_limited(uint64_t* out, const uint8_t* bytes, int64_t size, int64_t limit);
// Stores the value only on success.
CodecResult varint_read_value(uint64_t* out, const uint8_t* bytes, int64_t size);

using RawCheck = int (*)(const void* destination);

CodecResult raw_write(const void* bytes, int64_t n, Writer writer, void* context);
CodecResult raw_read(void* destination, int64_t n, const uint8_t* bytes, int64_t size, RawCheck check);
CodecResult raw_read_xml(const char* text, int64_t size, int level, const char* name);
CodecResult json_write_unsupported(Writer writer, void* context, int level, const char* name);

int64_t write_indent(int level, Writer writer, void* context);
// The lead-in of an element: a line break and four spaces per level, nothing at level 0; the
// lead-in of a closing tag has its line break at every level. Both counts include the break.
int64_t write_lead_in(int level, Writer writer, void* context);
int64_t write_closing_lead_in(int level, Writer writer, void* context);
int64_t xml_indent_width(int level);
int64_t write_three_texts(const char* a, const char* b, const char* c, Writer writer, void* context);

CodecResult xml_write_element(const void* value, int64_t n, Writer writer, void* context, int level,
                              const char* name);
CodecResult xml_write_escaped(const void* bytes, int64_t n, Writer writer, void* context, int level,
                              const char* name);
// The escaped forms of a text value alone, without markup.
CodecResult xml_escape_text(const void* bytes, int64_t n, Writer writer, void* context);
CodecResult json_escape_text(const void* bytes, int64_t n, Writer writer, void* context);
CodecResult json_write_member(const void* value, int64_t n, Writer writer, void* context, int level,
                              const char* name);

CodecResult xml_find_tag(const char* open, const char** out, const char* close, const char* text,
                         int64_t size);
CodecResult xml_find_tag_checked(const char* open, const char** out, const char* close, const char* text,
                                 int64_t size);
// Reads "<name...>value</...>" with a value of at most 255 bytes into a 256-byte buffer.
CodecResult xml_read_element(const char* text, int64_t size, int level, char* out, int64_t* out_length,
                             const char* name);

CodecResult xml_write_uint64(uint64_t value, Writer writer, void* context, int level, const char* name);
CodecResult xml_write_int64(int64_t value, Writer writer, void* context, int level, const char* name);
CodecResult xml_write_double(double value, Writer writer, void* context, int level, const char* name);
CodecResult json_write_uint64(uint64_t value, Writer writer, void* context, int level, const char* name);
CodecResult json_write_int64(int64_t value, Writer writer, void* context, int level, const char* name);
CodecResult json_write_double(double value, Writer writer, void* context, int level, const char* name);
CodecResult xml_read_uint64(uint64_t* out, const char* text, int64_t size, int level, const char* name);
CodecResult xml_read_int64(int64_t* out, const char* text, int64_t size, int level, const char* name);
CodecResult xml_read_double(double* out, const char* text, int64_t size, int level, const char* name);

// The standard writer: appends to a TEString<char> given as the context.
int64_t AppendToEStringSink(const void* bytes, int64_t n, void* string);

}  // namespace dwc
