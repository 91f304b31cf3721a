#pragma once

// Engine error codes: what every engine library's C-style functions return (0 for success) and
// what VEXErrorException carries out of class-based engine code. A C-style boundary catches the
// exception by reference and returns its code; a catch-all beside it gives VEX_ERROR_INTERNAL.

enum VEXErrorCode : int {
    VEX_OK = 0,
    VEX_ERROR_INVALID_ARGUMENT = 1,
    VEX_ERROR_INVALID_DATA = 2,
    VEX_ERROR_NO_MEMORY = 3,  // every allocation failure
    VEX_ERROR_READ = 4,
    VEX_ERROR_WRITE = 5,
    VEX_ERROR_BASE_CREATE = 6,
    VEX_ERROR_BASE_READ = 7,
    VEX_ERROR_BASE_WRITE = 8,
    VEX_ERROR_BASE_SAVE = 9,
    VEX_ERROR_HOSTLOOKUP = 10,
    VEX_ERROR_CF = 12,
    VEX_ERROR_IVH = 13,
    VEX_ERROR_PDB_COMPILER = 14,
    VEX_ERROR_PDB_INTERPRETER = 15,
    VEX_ERROR_INTERNAL = 16,  // an unexpected failure: a lock not taken, an unknown exception
    VEX_ERROR_DB_COMPILER = 17,
    VEX_ERROR_LIB_ARCHIVE = 18,
    VEX_ERROR_IVH_INIT = 19,
    VEX_ERROR_PQM_INIT = 20,
    VEX_ERROR_CF_INIT = 21,
    VEX_ERROR_PQM = 22,
    VEX_ERROR_DNS_INIT = 23,
    VEX_ERROR_FILE_DELETE = 24,
    VEX_ERROR_SHARED_LOADER = 25,
    VEX_ERROR_PROFILES_INIT = 26,
    VEX_ERROR_MESSAGE_FORMAT = 27,
    VEX_ERROR_ENGINE_INIT = 28,
    VEX_ERROR_LUA = 29,
    VEX_ERROR_CLOUD = 30,
    VEX_ERROR_OPEN = 39,
    VEX_ERROR_UNSPECIFIED = 255,
};

// The code's name ("VEX_ERROR_NO_MEMORY"), or "VEX_ERROR_???" for a value without one.
const char* vex_error_name(int code);

// Thrown by value, caught by reference. Deliberately not a std::exception: its layout is the
// table pointer and the code, nothing else.
class VEXErrorException {
public:
    explicit VEXErrorException(int error_code) : code(error_code) {}
    virtual ~VEXErrorException() {}
    virtual const char* what() const;

    int code;
};
