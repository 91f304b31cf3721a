#include "oxa/serialization/metadata.h"

namespace oxa {
using namespace value_type;

// clang-format off
const uint8_t FieldTypeToValueType[66] = {
    // 0    1        2       3        4       5       6     7     8       9
    Empty, Empty,   UInt8,  UInt16,  UInt32, UInt64, Bool, Int8, UInt16, Empty,
    // 10   11       12      13       14      15      16    17     18     19
    Empty, UInt32,  Empty,  Int32,   UInt32, Int8,   Empty, Int16, Int32, Int64,
    // 20   21       22      23       24      25      26      27      28      29
    UInt32, UInt32, UInt32, UInt32,  UInt32, UInt32, UInt32, UInt32, UInt32, Empty,
    // 30   31       32      33       34      35      36     37     38    39
    UInt64, Empty,  Double, String,  Empty,  Empty,  Empty, Empty, Bool, DateTime,
    // 40   41       42 .. 49
    Empty, Bytes,   Empty, Empty, Empty, Empty, Empty, Empty, Empty, Empty,
    // 50   51       52      53       54      55 .. 59
    Empty, Empty,   Empty,  Int32,   Int32,  Empty, Empty, Empty, Empty, Empty,
    // 60   61       62      63       64       65
    Empty, UInt32,  UInt32, UInt32,  WString, String,
};
// clang-format on

}  // namespace oxa
