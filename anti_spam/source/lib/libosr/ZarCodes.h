#pragma once

// The recogniser's result codes; zar_error_name gives their texts.

namespace ZAR {

enum ZarCode : int {
    kZarOk = 0,
    kZarInvalidArgument = 1,
    kZarInvalidData = 2,
    kZarInternal = 3,
    kZarNoMemory = 4,
    kZarRejection = 5,
    kZarTooSmall = 6,
    kZarTooLarge = 7,
    kZarFileError = 8,
    kZarFileTooLarge = 9,
    kZarFormatError = 10,
    kZarWrongFrame = 11,
    kZarError = 255,
};

}  // namespace ZAR
