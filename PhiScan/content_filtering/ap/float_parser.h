#pragma once

// Decimal numbers of the settings file, fed one character at a time. Up to 15 significant digits
// are kept in one integer and scaled once by an exact power of ten, so a number of at most 14
// significant digits within 14 decimal places of the point reads as the correctly rounded double.

#include <cstdint>
#include <string_view>

namespace ap {

class FloatParser {
public:
    // Throws ap::Error with the message of the first character that does not fit.
    void Feed(char c);
    // The value of what was fed so far; end of input is accepted in every state.
    double Compose() const;

    static double Parse(std::string_view text);
    // 10^0 .. 10^14, exactly; "FloatParser: order is too large" otherwise.
    static double PowerOfTen(int order);

private:
    enum class State { Start, Integer, Fraction, ExponentStart, Exponent };
    static constexpr int kRetained = 15;

    void Digit(int d);

    State state_ = State::Start;
    bool negative_ = false;
    bool significant_ = false;  // a non-zero digit was seen
    int positions_ = 0;         // digits since the first non-zero one, held zeros included
    int held_ = 0;              // zeros after the last retained digit, and dropped integer digits
    int scale_ = 0;             // one down for every fraction digit that counts
    uint64_t digits_ = 0;
    int integer_positions_ = 0;
    int fraction_zeros_ = 0;  // before the fraction's first non-zero digit
    bool fraction_nonzero_ = false;
    bool exponent_negative_ = false;
    uint16_t exponent_ = 0;     // wraps as 16-bit arithmetic does
};

}  // namespace ap
