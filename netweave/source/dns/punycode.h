#pragma once

// Punycode (RFC 3492) with the interface, status values and checks of the RFC's reference coder,
// so callers written against that interface behave the same here.

#include <cstdint>

namespace netweave {

using punycode_uint = uint32_t;

enum punycode_status {
    punycode_success = 0,
    punycode_bad_input = 1,   // input that is not Punycode
    punycode_big_output = 2,  // the output does not fit
    punycode_overflow = 3,    // a value would exceed 32 bits
};

// `case_flags` may be null: basic code points are then copied unchanged and digits are lower case.
// *output_length is the capacity in characters on entry and the characters written on success.
punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                const unsigned char case_flags[], punycode_uint* output_length, char output[]);

// *output_length is the capacity in code points on entry and the code points written on success;
// `case_flags`, when given, receives one flag per code point written.
punycode_status punycode_decode(punycode_uint input_length, const char input[], punycode_uint* output_length,
                                punycode_uint output[], unsigned char case_flags[]);

}  // namespace netweave
