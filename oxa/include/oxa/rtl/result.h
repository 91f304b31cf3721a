/*
 * Packs success or failure, a facility and a number into one 32-bit integer, so a result can cross
 * module borders as a plain value. Code() builds the constants, Failed() and Succeeded() look only
 * at the sign, and IsPlatformResult() looks only at the facility bits, so the two questions are
 * independent. The constants and these checks keep no state and work in constant expressions.
 */
#pragma once

#include <cstdint>

namespace oxa {

// Bit 31 set means failure; bits 16..30 are the facility (1: platform codes).
using result_t = int32_t;

namespace result {

// Lets codes be written as unsigned hex although result_t is signed. From 0x80000000 up the cast
// wraps to a negative number: 0x80000043 becomes -2147483581.
constexpr result_t Code(uint32_t value) { return static_cast<result_t>(value); }

constexpr result_t NoError = Code(0x00000000);
// A success code that isn't zero: Succeeded(False) is true, yet a comparison with NoError fails.
constexpr result_t False = Code(0x00000001);
constexpr result_t InterfaceNotSupported = Code(0x80000001);
constexpr result_t Unexpected = Code(0x80000040);
constexpr result_t OutOfMemory = Code(0x80000041);
constexpr result_t NotSupported = Code(0x80000042);
constexpr result_t NotImplemented = Code(0x80000043);
constexpr result_t BufferTooSmall = Code(0x80000044);
constexpr result_t AccessDenied = Code(0x80000045);
constexpr result_t InvalidArgument = Code(0x80000046);
constexpr result_t NotMatched = Code(0x8000004A);
constexpr result_t UnspecifiedError = Code(0x8000004B);
constexpr result_t NotFound = Code(0x8000004C);
// Bit 31 is set here, as in LessThan, MoreThan and AlreadyDone below, so Failed() is true for them
// even though the names don't sound like errors.
constexpr result_t Found = Code(0x8000004D);
constexpr result_t Locked = Code(0x8000004F);
constexpr result_t NotLocked = Code(0x80000050);
constexpr result_t OperationCancelled = Code(0x80000051);
constexpr result_t MethodNotFound = Code(0x80000057);
constexpr result_t StackIsEmpty = Code(0x80000058);
constexpr result_t MediaError = Code(0x80000059);
constexpr result_t InvalidSignature = Code(0x8000005A);
constexpr result_t InvalidVersion = Code(0x8000005B);
constexpr result_t InvalidSize = Code(0x8000005C);
constexpr result_t InvalidType = Code(0x8000005D);
constexpr result_t InvalidIndex = Code(0x8000005E);
constexpr result_t OutOfSpace = Code(0x80000062);
constexpr result_t NotReady = Code(0x80000063);
constexpr result_t LessThan = Code(0x80000064);
constexpr result_t MoreThan = Code(0x80000065);
constexpr result_t Prohibited = Code(0x80000066);
constexpr result_t AlreadyDone = Code(0x80000067);
constexpr result_t NeedReboot = Code(0x80000068);
constexpr result_t BasesCorrupted = Code(0x80000069);
constexpr result_t InvalidState = Code(0x8000006A);
constexpr result_t NotInitialized = Code(0x8000006B);
constexpr result_t InsufficientResources = Code(0x8000006C);
constexpr result_t InvalidResult = Code(0x80000071);
constexpr result_t UnknownException = Code(0x80000072);
constexpr result_t RequireViolated = Code(0x80000073);
constexpr result_t InvariantViolated = Code(0x80000074);
constexpr result_t EnsureViolated = Code(0x80000075);
constexpr result_t MetaInformationNotFound = Code(0x80000076);
constexpr result_t PropertyNotFound = Code(0x80000180);
constexpr result_t OperationTimeout = Code(0x80000221);

// Platform codes (facility 1).
constexpr result_t UnspecifiedPlatformError = Code(0x80010100);
constexpr result_t InvalidHandle = Code(0x80010101);
constexpr result_t FileNotFound = Code(0x80010102);
constexpr result_t PathNotFound = Code(0x80010103);
constexpr result_t SharingViolation = Code(0x80010104);
constexpr result_t AlreadyExists = Code(0x80010105);
constexpr result_t WaitAbandoned = Code(0x80010106);
constexpr result_t SymbolNotFound = Code(0x80010107);
constexpr result_t SxsIsIncorrect = Code(0x80010108);
constexpr result_t InvalidPathName = Code(0x80010109);
constexpr result_t CannotOpenAnonymousToken = Code(0x80010110);
constexpr result_t PasswordIsInvalid = Code(0x80010111);
constexpr result_t ModuleNotFound = Code(0x80010112);

}  // namespace result

// Bit 31 is the sign bit of result_t, so testing the sign tests the failure bit.
constexpr bool Failed(result_t code) { return code < 0; }
constexpr bool Succeeded(result_t code) { return code >= 0; }
// The mask leaves out bit 31, so the answer doesn't depend on success or failure. 0x80010102 masks
// to 0x00010000 and matches; 0x80000180 masks to 0 and doesn't.
constexpr bool IsPlatformResult(result_t code) { return (static_cast<uint32_t>(code) & 0x7FFF0000u) == 0x00010000u; }

// Zero-terminated UTF-16 texts that live as long as the process.
const char16_t* GetResultText(result_t code);
const char16_t* GetPlatformResultText(result_t code);

// The facility-aware choice between the two tables above.
const char16_t* GetResultCodeText(result_t code);

// Takes the error as an argument; read errno right after the failing call, since later library
// calls may overwrite it.
result_t ErrnoToPlatformResult(int error);

}  // namespace oxa
