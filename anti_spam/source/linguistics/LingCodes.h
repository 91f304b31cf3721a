#pragma once

// Codes of the linguistic code: 0 or negative.
enum : int {
    LP_OK = 0,
    LP_NO_OPERATION = -1,  // a module lacks the operation
    LP_NO_MEMORY = -12,
    LP_INCONSISTENT = -14,
    LP_BAD_ARGUMENT = -22,
    LP_ABSENT = -34,
    LP_WRONG_STATE = -100,
    LP_BAD_FORMAT = -101,
    LP_NO_SECTION = -104,
};
