/*
 * Reads a decimal number through a small state machine: Feed checks each character against the
 * current state and passes digits to Digit, which keeps the significant digits apart from their
 * power of ten, and Compose joins the two. An object holds one number and has no reset, so Parse
 * makes a new one for each text.
 */
#include "float_parser.h"

#include <cmath>

#include "error.h"

namespace ap {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

double FloatParser::PowerOfTen(int order) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};
    if (order < 0 || order > 14) ThrowError("FloatParser: order is too large");
    return kPowers[order];
}

// For "1.50" the 1 gives digits_ 1, the 5 makes it 15 with scale_ -1, and the 0 is only held, with
// held_ 1 and scale_ -2. Compose then sees order -1 and returns 1.5.
void FloatParser::Digit(int d) {
    const bool fraction = state_ == State::Fraction;
    if (fraction) {
        if (d == 0 && !fraction_nonzero_) ++fraction_zeros_;
        else fraction_nonzero_ = true;
        // So many integer digits and leading fraction zeros leave the fraction nothing to add.
        if (integer_positions_ + fraction_zeros_ >= kRetained) return;
    }
    if (!significant_ && d == 0) {
        if (fraction) --scale_;  // leading zeros of the fraction only scale it
        return;
    }
    significant_ = true;
    if (++positions_ > kRetained) {
        if (!fraction) ++held_;  // a dropped integer digit still counts as a power of ten
        return;
    }
    if (fraction) --scale_;
    if (d == 0) {
        ++held_;
        return;
    }
    // One factor of ten for the new digit and one for each zero held before it: in "105" the 1 is
    // multiplied twice and 5 is added. Holding zeros back keeps trailing ones out of digits_.
    for (int i = 0; i <= held_; ++i) digits_ *= 10;
    digits_ += static_cast<uint64_t>(d);
    held_ = 0;
}

void FloatParser::Feed(char c) {
    switch (state_) {
        case State::Start:
            if (c == '+') {
                state_ = State::Integer;
            } else if (c == '-') {
                negative_ = true;
                state_ = State::Integer;
            } else if (IsDigit(c)) {
                state_ = State::Integer;
                Digit(c - '0');
            } else if (c == '.') {
                state_ = State::Fraction;
            } else {
                ThrowError("FloatParser: wrong first symbol");
            }
            return;
        case State::Integer:
            if (IsDigit(c)) {
                Digit(c - '0');
            } else if (c == '.') {
                state_ = State::Fraction;
                integer_positions_ = positions_;
            } else if (c == 'E' || c == 'e') {
                state_ = State::ExponentStart;
            } else {
                ThrowError("FloatParser: wrong fraction symbol");
            }
            return;
        case State::Fraction:
            if (IsDigit(c)) {
                Digit(c - '0');
            } else if (c == 'E' || c == 'e') {
                state_ = State::ExponentStart;
            } else {
                ThrowError("FloatParser: wrong fraction symbol");
            }
            return;
        case State::ExponentStart:
            if (IsDigit(c)) {
                exponent_ = static_cast<uint16_t>(c - '0');
            } else if (c == '-') {
                exponent_negative_ = true;
            } else if (c != '+') {
                ThrowError("FloatParser: wrong first exponenta symbol");
            }
            // Both a sign and a digit lead on to Exponent, so a second sign is rejected there.
            state_ = State::Exponent;
            return;
        case State::Exponent:
            if (!IsDigit(c)) ThrowError("FloatParser: wrong exponenta symbol");
            exponent_ = static_cast<uint16_t>(exponent_ * 10u + static_cast<unsigned>(c - '0'));
            return;
    }
}

double FloatParser::Compose() const {
    double value = static_cast<double>(digits_);  // below 10^15, so exact
    if (digits_ != 0) {
        // For "1.5e3" digits_ is 15, scale_ is -1 and the exponent 3, so order is 2 and the result
        // 1500.
        int order = held_ + scale_ + (exponent_negative_ ? -int{exponent_} : int{exponent_});
        // Within 14 places this is one correctly rounded operation; beyond, steps of 10^14 stop
        // as soon as the value is out of range.
        while (order > 0 && std::isfinite(value)) {
            const int step = order > 14 ? 14 : order;
            value *= PowerOfTen(step);
            order -= step;
        }
        while (order < 0 && value != 0) {
            const int step = order < -14 ? 14 : -order;
            // Divides by an exact power instead of multiplying by a negative one, which a double
            // cannot hold exactly. An order of -20 takes two steps, 14 and then 6.
            value /= PowerOfTen(step);
            order += step;
        }
    }
    return negative_ ? -value : value;
}

double FloatParser::Parse(std::string_view text) {
    FloatParser parser;
    for (char c : text) parser.Feed(c);
    return parser.Compose();
}

}  // namespace ap
