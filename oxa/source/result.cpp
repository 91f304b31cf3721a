#include "oxa/rtl/result.h"

namespace oxa {

const char16_t* GetResultText(result_t code) {
    using namespace result;
    switch (code) {
        case NoError: return u"No error";
        case False: return u"False";
        case InterfaceNotSupported: return u"Interface not supported";
        case Unexpected: return u"Unexpected";
        case OutOfMemory: return u"Out of memory";
        case NotSupported: return u"Not supported";
        case NotImplemented: return u"Not implemented";
        case BufferTooSmall: return u"Buffer too small";
        case AccessDenied: return u"Access denied";
        case InvalidArgument: return u"Invalid argument";
        case NotMatched: return u"Not matched";
        case UnspecifiedError: return u"Unspecified error";
        case NotFound: return u"Not found";
        case Found: return u"Found";
        case Locked: return u"Locked";
        case NotLocked: return u"Not locked";
        case OperationCancelled: return u"Operation cancelled";
        case MethodNotFound: return u"Method not found";
        case StackIsEmpty: return u"Stack is empty";
        case MediaError: return u"Media error";
        case InvalidSignature: return u"Invalid signature";
        case InvalidVersion: return u"Invalid version";
        case InvalidSize: return u"Invalid size";
        case InvalidType: return u"Invalid type";
        case InvalidIndex: return u"Invalid index";
        case OutOfSpace: return u"Out of space";
        case NotReady: return u"Not ready";
        case LessThan: return u"Less than";
        case MoreThan: return u"More than";
        case Prohibited: return u"Prohibited";
        case AlreadyDone: return u"Already done";
        case NeedReboot: return u"Need reboot";
        case BasesCorrupted: return u"Bases corrupted";
        case InvalidState: return u"Invalid state";
        case NotInitialized: return u"Not initialized";
        case InsufficientResources: return u"Insufficient resources";
        case InvalidResult: return u"Invalid result";
        case UnknownException: return u"Unknown exception";
        case MetaInformationNotFound: return u"Meta information not found";
        case PropertyNotFound: return u"Property not found";
        case OperationTimeout: return u"Operation timeout";
        default: return u"Unknown result code";
    }
}

const char16_t* GetPlatformResultText(result_t code) {
    using namespace result;
    switch (code) {
        case UnspecifiedPlatformError: return u"Unspecified platform error";
        case InvalidHandle: return u"Invalid handle";
        case FileNotFound: return u"File not found";
        case PathNotFound: return u"Path not found";
        case SharingViolation: return u"Sharing violation";
        case AlreadyExists: return u"Already exists";
        case WaitAbandoned: return u"Wait abandoned";
        case SymbolNotFound: return u"Symbol not found";
        case SxsIsIncorrect: return u"Sxs is incorrect";
        case InvalidPathName: return u"Invalid path name";
        case CannotOpenAnonymousToken: return u"Cannot open an anonymous level security token";
        case PasswordIsInvalid: return u"Password is invalid";
        case ModuleNotFound: return u"Module not found";
        default: return u"Unknown platform result code";
    }
}

const char16_t* GetResultCodeText(result_t code) {
    return IsPlatformResult(code) ? GetPlatformResultText(code) : GetResultText(code);
}

result_t ErrnoToPlatformResult(int error) {
    using namespace result;
    switch (error) {
        case 0: return NoError;
        case 1:
        case 13: return AccessDenied;
        case 2: return FileNotFound;
        case 5: return MediaError;
        case 9: return InvalidHandle;
        case 11: return InsufficientResources;
        case 12: return OutOfMemory;
        case 17: return AlreadyExists;
        case 20: return PathNotFound;
        case 22: return InvalidArgument;
        case 28: return OutOfSpace;
        case 36: return InvalidSize;
        case 40: return InvalidState;
        case 75: return BufferTooSmall;
        default: return UnspecifiedPlatformError;
    }
}

}  // namespace oxa

#include "oxa/rtl/result_description.h"

namespace oxa {

u16string_t GetResultCodeDescription(result_t code) { return u16string_t(GetResultCodeText(code)); }

}  // namespace oxa
