/*
 * Builds mail header lines and base64 text and reads the key and text pairs of a locale file.
 * FormatHeaderLine first replaces control characters, then sends address lists to AddressLine;
 * other values go through EncodedWords when NeedsEncoding asks for it, and end in Fold.
 * EncodedWords calls Base64Encode with a line length of 0, so no line feed lands inside a word.
 */
#include "ReportMail.h"

#include <fstream>
#include <vector>

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text, std::string_view spaces) {
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

// Splits only at commas outside double quotes, so "Doe, J" stays in one item, and a backslash
// inside quotes hides the character after it.
std::string AddressLine(std::string_view name, std::string_view value) {
    std::vector<std::string_view> items;
    bool quoted = false;
    std::size_t begin = 0;
    for (std::size_t at = 0; at < value.size(); ++at) {
        if (quoted && value[at] == '\\') {
            ++at;
        } else if (value[at] == '"') {
            quoted = !quoted;
        } else if (!quoted && value[at] == ',') {
            items.push_back(value.substr(begin, at - begin));
            begin = at + 1;
        }
    }
    items.push_back(value.substr(std::min(begin, value.size())));

    std::string line = std::string(name) + ":";
    std::size_t column = line.size();
    for (std::size_t index = 0; index < items.size(); ++index) {
        std::string item(Trim(items[index], " \t"));
        if (index + 1 < items.size()) {
            item += ',';
        }
        // The 1 is the blank before the item. After "To:" column is 3, so an item of 74 characters
        // still fits (3 + 1 + 74 = 78) and one of 75 starts a continuation line.
        if (column + 1 + item.size() > 78) {
            line += "\n ";
            column = 1;
        } else {
            line += ' ';
            ++column;
        }
        line += item;
        column += item.size();
    }
    return line + "\n";
}

// A continuation line is a blank plus text, so 77 is the longest unbroken run that fits in 78
// columns. A value with "=?" is encoded because a reader could take it for an encoded word.
bool NeedsEncoding(std::string_view value) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char c : value) {
        if (static_cast<unsigned char>(c) >= 128) {
            return true;
        }
        run = IsBlank(c) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest > 77 || value.find("=?") != std::string_view::npos;
}

std::string EncodedWords(std::string_view value) {
    std::string words;
    std::size_t at = 0;
    // 39 bytes become 52 base64 characters, 64 with the wrapper, which leaves room for the header
    // name; later words take 45 bytes and reach 60 + 12 = 72. Both are multiples of 3, so full
    // words need no padding.
    std::size_t limit = 39;
    while (at < value.size()) {
        std::size_t size = std::min(limit, value.size() - at);
        if (at + size < value.size()) {
            std::size_t cut = at + size;
            // Steps back while the next word would begin with a UTF-8 continuation byte, so no
            // character is split between words. If that leads all the way back to at, a fixed size
            // is taken instead, which keeps the loop moving.
            while (cut > at && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            size = cut > at ? cut - at : std::min<std::size_t>(45, value.size() - at);
        }
        if (!words.empty()) {
            words += ' ';
        }
        words += "=?UTF-8?B?" + Base64Encode(value.substr(at, size), 0) + "?=";
        at += size;
        limit = 45;
    }
    return words;
}

std::string Fold(std::string line, std::size_t limit) {
    std::size_t start = 0;
    while (line.size() - start > limit) {
        std::size_t cut = std::string::npos;
        for (std::size_t at = start + 1; at <= start + limit && at < line.size(); ++at) {
            if (IsBlank(line[at])) {
                cut = at;
            }
        }
        if (cut == std::string::npos) {
            for (std::size_t at = start + 1; at < line.size(); ++at) {
                if (IsBlank(line[at])) {
                    cut = at;
                    break;
                }
            }
        }
        if (cut == std::string::npos) {
            break;
        }
        // The line feed goes in front of the blank, which then begins the continuation line. The
        // next search starts after that blank, so the same place is not cut twice.
        line.insert(cut, 1, '\n');
        start = cut + 1;
    }
    return line;
}

}  // namespace

std::string FormatHeaderLine(std::string_view name, std::string_view value) {
    std::string clean(value);
    for (char& c : clean) {
        const auto code = static_cast<unsigned char>(c);
        if ((code < 32 && c != '\t') || code == 127) {
            c = ' ';
        }
    }
    if (name == "From" || name == "To") {
        return AddressLine(name, clean);
    }
    if (NeedsEncoding(clean)) {
        clean = EncodedWords(clean);
    }
    const std::size_t limit = clean.find("=?") != std::string::npos ? 76 : 78;
    return Fold(std::string(name) + ": " + clean, limit) + "\n";
}

std::string Base64Encode(std::string_view bytes, std::size_t lineLength) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4 + (lineLength ? bytes.size() / lineLength + 2 : 0));
    std::size_t column = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - at);
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
        if (left > 1) {
            group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        }
        if (left > 2) {
            group |= static_cast<unsigned char>(bytes[at + 2]);
        }
        // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5 and 46, or "TWFu". With fewer bytes left, '=' fills the unused places.
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[group & 63] : '=';
        column += 4;
        if (lineLength != 0 && column >= lineLength) {
            out += '\n';
            column = 0;
        }
    }
    if (lineLength != 0 && column != 0) {
        out += '\n';
    }
    return out;
}

std::map<std::string, std::string> ReadLocaleTexts(const std::filesystem::path& path) {
    std::map<std::string, std::string> texts;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.empty() || line[0] != '#') {
            continue;
        }
        // The line begins with '#', so equals is at least 1 and equals - 1 cannot wrap. Only the
        // first '=' splits; the text may hold more.
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string_view view(line);
        texts[std::string(Trim(view.substr(1, equals - 1), " \t\r\n\v\f"))] =
            std::string(Trim(view.substr(equals + 1), " \t\r\n\v\f"));
    }
    return texts;
}
