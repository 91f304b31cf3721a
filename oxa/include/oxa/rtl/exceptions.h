#pragma once

// The framework's exception tree. Inside a module failures are thrown with file and line; every
// interface boundary turns the exception being handled into a result code.

#include <exception>
#include <ios>
#include <type_traits>
#include <utility>

#include "oxa/rtl/object.h"
#include "oxa/rtl/result.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/trace.h"

namespace oxa {

class Exception : public std::exception {
public:
    Exception(const char* file, int32_t line, uint32_t flags = 0, const u16string_t& message = u16string_t());
    Exception(const Exception& other);
    Exception& operator=(const Exception&) = delete;
    ~Exception() override;

    virtual u16string_t GetDescription() const;
    [[noreturn]] virtual void Rethrow() const = 0;
    virtual Exception* Clone() const = 0;

    // Takes ownership of `nested` (deleting any previous one).
    void SetNested(Exception* nested);
    const Exception* nested() const { return nested_; }

    // Message insertion (see the operator<< below).
    void AppendText(const char* text);
    void AppendText(const u16string_t& text);
    void AppendNumber(uint32_t value);
    void ApplyManipulator(std::ios_base& (*manipulator)(std::ios_base&));

    const char* file;
    int32_t line;
    uint32_t flags;
    u16string_t message;

private:
    Exception* nested_ = nullptr;
    // The insertions form one wide text stream: a base manipulator holds for later numbers.
    std::ios_base::fmtflags insertion_flags_ = std::ios_base::dec;
};

// Supplies Rethrow and Clone for Derived.
template <typename Derived, typename Base>
class ExceptionBase : public Base {
public:
    using Base::Base;

    [[noreturn]] void Rethrow() const override { throw static_cast<const Derived&>(*this); }
    Exception* Clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
};

class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
public:
    ResultCodeException(const char* file, int32_t line, result_t code, const u16string_t& message = u16string_t())
        : ExceptionBase(file, line, 0, message), code(code) {}
    const char* what() const noexcept override { return "ResultCodeException"; }
    u16string_t GetDescription() const override;

    result_t code;
};

class CheckResultFailedException : public ExceptionBase<CheckResultFailedException, ResultCodeException> {
public:
    CheckResultFailedException(const char* file, int32_t line, result_t code) : ExceptionBase(file, line, code) {}
    const char* what() const noexcept override { return "CheckResultFailedException"; }
};

class SystemException : public ExceptionBase<SystemException, ResultCodeException> {
public:
    SystemException(const char* file, int32_t line, result_t code, const u16string_t& message = u16string_t())
        : ExceptionBase(file, line, code, message) {}
    // A platform text in the locale's encoding; one that does not convert reads "Unknown description".
    SystemException(const char* file, int32_t line, result_t code, const char* message);
    const char* what() const noexcept override { return "SystemException"; }
};

namespace datetime {
// Rethrow and Clone stay SystemException's, so copies are SystemExceptions.
class TimeSystemError : public SystemException {
public:
    using SystemException::SystemException;
    const char* what() const noexcept override { return "TimeSystemError"; }
};
}  // namespace datetime

class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
public:
    GetInterfaceException(iid_t iid, const char* file, int32_t line, result_t code)
        : ExceptionBase(file, line, code), iid(iid) {}
    const char* what() const noexcept override { return "GetInterfaceException"; }
    u16string_t GetDescription() const override;

    iid_t iid;
};

class InvalidResultException : public ExceptionBase<InvalidResultException, ResultCodeException> {
public:
    InvalidResultException(const char* file, int32_t line, result_t code) : ExceptionBase(file, line, code) {}
    const char* what() const noexcept override { return "InvalidResultException"; }
};

class InvalidArgumentException : public ExceptionBase<InvalidArgumentException, ResultCodeException> {
public:
    InvalidArgumentException(const char* file, int32_t line, result_t code = result::InvalidArgument)
        : ExceptionBase(file, line, code) {}
    const char* what() const noexcept override { return "InvalidArgumentException"; }
};

class CheckFailedException : public ExceptionBase<CheckFailedException, Exception> {
public:
    CheckFailedException(const char* file, int32_t line, const u16string_t& message = u16string_t())
        : ExceptionBase(file, line, 0, message) {}
    const char* what() const noexcept override { return "CheckFailedException"; }
};

class BadQueryInterfaceException : public ExceptionBase<BadQueryInterfaceException, Exception> {
public:
    BadQueryInterfaceException(iid_t iid, const char* file, int32_t line) : ExceptionBase(file, line), iid(iid) {}
    const char* what() const noexcept override { return "BadQueryInterfaceException"; }
    u16string_t GetDescription() const override;

    iid_t iid;
};

class RuntimeError : public ExceptionBase<RuntimeError, Exception> {
public:
    RuntimeError(const char* file, int32_t line, const u16string_t& message = u16string_t())
        : ExceptionBase(file, line, 0, message) {}
    const char* what() const noexcept override { return "RuntimeError"; }
};

namespace contract {
class Exception : public ExceptionBase<contract::Exception, oxa::Exception> {
public:
    using ExceptionBase::ExceptionBase;
};
class RequireViolation : public ExceptionBase<RequireViolation, contract::Exception> {
public:
    using ExceptionBase::ExceptionBase;
};
class InvariantViolation : public ExceptionBase<InvariantViolation, contract::Exception> {
public:
    using ExceptionBase::ExceptionBase;
};
class EnsureViolation : public ExceptionBase<EnsureViolation, contract::Exception> {
public:
    using ExceptionBase::ExceptionBase;
};
}  // namespace contract

class LockError : public std::exception {
public:
    const char* what() const noexcept override { return "LockError"; }
};

// Message insertion keeps the exception's own type, so `throw E(...) << "text"` throws an E.
template <typename E>
    requires std::is_base_of_v<Exception, std::remove_cvref_t<E>>
E&& operator<<(E&& e, const char* text) {
    e.AppendText(text);
    return std::forward<E>(e);
}
template <typename E>
    requires std::is_base_of_v<Exception, std::remove_cvref_t<E>>
E&& operator<<(E&& e, const u16string_t& text) {
    e.AppendText(text);
    return std::forward<E>(e);
}
template <typename E>
    requires std::is_base_of_v<Exception, std::remove_cvref_t<E>>
E&& operator<<(E&& e, uint32_t value) {
    e.AppendNumber(value);
    return std::forward<E>(e);
}
template <typename E>
    requires std::is_base_of_v<Exception, std::remove_cvref_t<E>>
E&& operator<<(E&& e, std::ios_base& (*manipulator)(std::ios_base&)) {
    e.ApplyManipulator(manipulator);
    return std::forward<E>(e);
}

// what() and file through the locale, then " - ", the description, ". At ", file, "(line) ".
u16string_t FormatDescription(const Exception& e);

// The chain's full descriptions in the locale's encoding, joined by ";"; an exception whose text
// cannot be converted is written as "<Exception display text conversion error>".
TextFormatStream& WriteException(TextFormatStream& stream, const Exception& e);

// Inside a catch block: the code the exception being handled maps to. Never throws.
result_t ExceptionToResultCode() noexcept;
inline result_t CurrentExceptionToResultCode() noexcept { return ExceptionToResultCode(); }

// Inside a catch block: traces the exception being handled after `prefix` (null: none) at `level`
// and returns its code. Only framework and standard exceptions are traced. Never throws.
result_t TraceCurrentException(ITracer* tracer, int32_t level, const char* prefix = nullptr) noexcept;

// As TraceCurrentException at level 300, with the tracer the locator supplies (none: untraced).
result_t TraceCurrentExceptionVia(IServiceLocator* locator, const char* prefix = nullptr) noexcept;

// As TraceCurrentException at level 300 with the tracer of the object's service locator.
template <typename T>
result_t TraceCurrentExceptionOnObject(const T& object, const char* prefix = nullptr) noexcept {
    return TraceCurrentExceptionVia(object.GetServiceLocator(), prefix);
}

// The catch-block helper of the serializers: traces as an error and returns the code.
template <typename T>
result_t TraceExceptionAsError(const T& object, const char* prefix = nullptr) noexcept {
    return TraceCurrentExceptionOnObject(object, prefix);
}

// As TraceCurrentException at level 300 with the tracer the object keeps.
template <typename T>
result_t TraceErrorText(const T& object, const char* prefix = nullptr) noexcept {
    return TraceCurrentException(object.GetTracer(), trace_level::Error, prefix);
}

}  // namespace oxa
