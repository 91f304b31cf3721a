/*
 * Turns the name of a character reference, given without its '&' and ';', into a code point. Names
 * starting with '#' are computed from their digits, the others are found by binary search in a
 * fixed table. The result 0 means that there is no such reference, so callers cannot tell "#0"
 * from an unknown name.
 */
#include "html_entities.h"

#include <algorithm>

namespace ap {

// Must stay sorted by character code, capitals before small letters, since the lookup halves the
// range: AElig stands before Aacute because 'E' is below 'a'. The size is part of the type; one
// larger than the list would pad the end with empty entries and break the order. The entry nbsp
// gives the plain space, 32, not 160.
const std::array<HtmlEntity, 124> HtmlEntityMap = {{
    {L"AElig", 198},
    {L"Aacute", 193},
    {L"Acirc", 194},
    {L"Agrave", 192},
    {L"Alpha", 913},
    {L"Aring", 197},
    {L"Atilde", 195},
    {L"Auml", 196},
    {L"Beta", 914},
    {L"Ccedil", 199},
    {L"Chi", 935},
    {L"Delta", 916},
    {L"ETH", 208},
    {L"Eacute", 201},
    {L"Ecirc", 202},
    {L"Egrave", 200},
    {L"Epsilon", 917},
    {L"Eta", 919},
    {L"Euml", 203},
    {L"Gamma", 915},
    {L"Iacute", 205},
    {L"Icirc", 206},
    {L"Igrave", 204},
    {L"Iota", 921},
    {L"Iuml", 207},
    {L"Kappa", 922},
    {L"Lambda", 923},
    {L"Mu", 924},
    {L"Ntilde", 209},
    {L"Nu", 925},
    {L"OElig", 338},
    {L"Oacute", 211},
    {L"Ocirc", 212},
    {L"Ograve", 210},
    {L"Omega", 937},
    {L"Omicron", 927},
    {L"Oslash", 216},
    {L"Otilde", 213},
    {L"Ouml", 214},
    {L"Phi", 934},
    {L"Pi", 928},
    {L"Psi", 936},
    {L"Rho", 929},
    {L"Scaron", 352},
    {L"Sigma", 931},
    {L"THORN", 222},
    {L"Tau", 932},
    {L"Theta", 920},
    {L"Uacute", 218},
    {L"Ucirc", 219},
    {L"Ugrave", 217},
    {L"Upsilon", 933},
    {L"Uuml", 220},
    {L"Xi", 926},
    {L"Yacute", 221},
    {L"Yuml", 376},
    {L"Zeta", 918},
    {L"aacute", 225},
    {L"acirc", 226},
    {L"aelig", 230},
    {L"agrave", 224},
    {L"alpha", 945},
    {L"amp", 38},
    {L"aring", 229},
    {L"atilde", 227},
    {L"auml", 228},
    {L"beta", 946},
    {L"ccedil", 231},
    {L"chi", 967},
    {L"delta", 948},
    {L"eacute", 233},
    {L"ecirc", 234},
    {L"egrave", 232},
    {L"epsilon", 949},
    {L"eta", 951},
    {L"eth", 240},
    {L"euml", 235},
    {L"fnof", 402},
    {L"gamma", 947},
    {L"gt", 62},
    {L"iacute", 237},
    {L"icirc", 238},
    {L"igrave", 236},
    {L"iota", 953},
    {L"iuml", 239},
    {L"kappa", 954},
    {L"lambda", 955},
    {L"lt", 60},
    {L"mu", 956},
    {L"nbsp", 32},
    {L"ntilde", 241},
    {L"nu", 957},
    {L"oacute", 243},
    {L"ocirc", 244},
    {L"oelig", 339},
    {L"ograve", 242},
    {L"omega", 969},
    {L"omicron", 959},
    {L"oslash", 248},
    {L"otilde", 245},
    {L"ouml", 246},
    {L"phi", 966},
    {L"pi", 960},
    {L"piv", 982},
    {L"psi", 968},
    {L"rho", 961},
    {L"scaron", 353},
    {L"sigma", 963},
    {L"sigmaf", 962},
    {L"szlig", 223},
    {L"tau", 964},
    {L"theta", 952},
    {L"thetasym", 977},
    {L"thorn", 254},
    {L"uacute", 250},
    {L"ucirc", 251},
    {L"ugrave", 249},
    {L"upsih", 978},
    {L"upsilon", 965},
    {L"uuml", 252},
    {L"xi", 958},
    {L"yacute", 253},
    {L"yuml", 255},
    {L"zeta", 950},
}};
namespace {

constexpr size_t kMaxNumericName = 5;  // "#" and four digits: larger references are refused

// Returns -1 for a character that is no hex digit, as 0 is a valid digit.
int HexValue(wchar_t c) {
    if (IsAsciiDigit(c)) return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

uint32_t NumericReference(std::wstring_view name) {
    // Refusing a lone "#" here makes the read of name[1] valid. The length limit also keeps the
    // sum far from overflow: at most 9999 in decimal and 0xFFF in hex.
    if (name.size() > kMaxNumericName || name.size() == 1) return 0;
    uint32_t value = 0;
    if (name[1] == L'x') {
        if (name.size() == 2) return 0;
        for (const wchar_t c : name.substr(2)) {
            const int digit = HexValue(c);
            if (digit < 0) return 0;
            // For "#x41" the value goes from 4 to 4 * 16 + 1 = 65.
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        return value;
    }
    for (const wchar_t c : name.substr(1)) {
        if (!IsAsciiDigit(c)) return 0;
        // For "#8217" the value goes 8, 82, 821, 8217; with five characters it is just within the
        // limit.
        value = value * 10 + static_cast<uint32_t>(c - L'0');
    }
    return value;
}

}  // namespace

uint32_t LookupHtmlEntity(std::wstring_view name) {
    if (name.empty()) return 0;
    if (name[0] == L'#') return NumericReference(name);
    const auto it = std::lower_bound(HtmlEntityMap.begin(), HtmlEntityMap.end(), name,
                                     [](const HtmlEntity& e, std::wstring_view n) { return e.name < n; });
    // The search gives the first name not below the one asked for, which may be another: "amq"
    // lands on "aring". Only an exact match counts, and case matters, so "Alpha" and "alpha"
    // differ.
    return it != HtmlEntityMap.end() && it->name == name ? it->code_point : 0;
}

}  // namespace ap
