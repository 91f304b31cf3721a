#pragma once

// The engine generation's framework exceptions: everything beyond the throw site lives in a
// shared, reference-counted block (message, cached report, typed properties, an unused call
// stack). The result code of an exception travels as a property.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "oxa_engine_rt/generation.h"
#include "oxa_engine_rt/type_descriptor.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

namespace engine_result {
// Codes of this generation beyond the SDK's table.
inline constexpr result_t BadCast = static_cast<result_t>(0x80000047);
inline constexpr result_t FileIsTooBig = static_cast<result_t>(0x80000078);
inline constexpr result_t SystemImageBadFormat = static_cast<result_t>(0x80010117);
inline constexpr result_t NoCurrentException = static_cast<result_t>(0x80000150);
inline constexpr result_t ExceptionHasNoResultCode = static_cast<result_t>(0x80000151);
inline constexpr result_t ExceptionWithSuccessfulResultCode = static_cast<result_t>(0x80000152);
}  // namespace engine_result

inline constexpr char kIidPropertyKey[] = "oxa.iid";
inline constexpr char kServiceKeyPropertyKey[] = "oxa.serviceKey";
inline constexpr char kResultPropertyKey[] = "oxa.result";
inline constexpr char kOsResultPropertyKey[] = "os.result";
inline constexpr char kOsModuleResultPropertyKey[] = "os.module_result";
// Identifier stored with "oxa.serviceKey"; nothing reads it.
inline constexpr uint32_t kServiceKeyPropertyId = 0x5EC1CE7E;

struct ExceptionProperty {
    static constexpr size_t kMaxKeyLength = 31;

    char key[kMaxKeyLength + 1];
    BoxedValue value;
    uint32_t id;
};

struct ExceptionModuleRecord {
    string_t name;
    string_t second_name;
    uint64_t base;
    uint64_t size;
};

struct ExceptionData {
    std::string message;
    std::string report;  // what() once built
    vector_t<uint64_t> call_stack;
    vector_t<ExceptionModuleRecord> modules;
    vector_t<ExceptionProperty> properties;
    string_t extra;
    std::atomic<int32_t> references{1};
};

// The root of the engine generation's framework exceptions.
class exception : public std::exception {
public:
    exception(const char* file, int32_t line) noexcept : file_(file), line_(line) {}
    exception(const exception& other) noexcept;
    exception& operator=(const exception& other) noexcept;
    ~exception() override;

    // The report "file(line): message. Properties:..." built once; never throws.
    const char* what() const noexcept override;

    // The data block, made empty on first use.
    ExceptionData& GetData() const;
    const ExceptionData* data() const { return data_; }
    const char* file() const { return file_; }
    int32_t line() const { return line_; }

private:
    const char* file_;
    int32_t line_;
    mutable ExceptionData* data_ = nullptr;
};

// Thrown when an object cannot obtain a host service: interface id and answer as properties.
class GetInterfaceException : public exception {
public:
    GetInterfaceException(const char* file, int32_t line, uint32_t iid, uint32_t service_key,
                          result_t result);
};

// Not thrown by the engine, which catches them and reads their description and properties; the
// wrapper throws the result-code ones.
class Exception : public exception {
public:
    Exception(const char* file, int32_t line, u16string_t description)
        : exception(file, line), description_(std::move(description)) {}

    virtual u16string_t GetDescription() const { return description_; }

private:
    u16string_t description_;
};

template <typename Derived, typename Base>
class ExceptionBase : public Base {
public:
    using Base::Base;
};

class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
public:
    using ExceptionBase::ExceptionBase;
    // As the wrapper throws it: the message is what what() shows, the code goes to "oxa.result".
    ResultCodeException(const char* file, int32_t line, const char* message, size_t length, result_t code);

    // Thrown with a code: "<message>: 0x<code> (<text>)", without a message only
    // "0x<code> (<text>)"; else the description it was made with.
    u16string_t GetDescription() const override;

private:
    bool has_code_ = false;
    result_t code_ = 0;
};

// A checked interface call that failed.
class CheckResultFailedException : public ExceptionBase<CheckResultFailedException, ResultCodeException> {
public:
    CheckResultFailedException(const char* file, int32_t line, result_t code)
        : ExceptionBase(file, line, "", 0, code) {}
};

// The first property with exactly this key, or null.
const BoxedValue* FindProperty(const vector_t<ExceptionProperty>& properties, const char* key);
// Sets `key` to the value: an existing record keeps its place and identifier; a new one goes to the
// end. A key longer than 31 bytes throws std::bad_alloc.
void SetProperty(vector_t<ExceptionProperty>& properties, const char* key, BoxedValue value, uint32_t id);
void SetUInt32Property(vector_t<ExceptionProperty>& properties, const char* key, uint32_t value, uint32_t id);
void SetResultCodeProperty(vector_t<ExceptionProperty>& properties, const char* key, result_t value,
                           uint32_t id);

// The code carried by the properties; ExceptionHasNoResultCode when there is none. Never throws.
result_t ResultCodeFromProperties(const exception& e) noexcept;

OXA_ENGINE_RT_END
}  // namespace oxa
