/*
 * Turns key and value text into either a checked PqmConfig or a plain list of pairs. Bytes come
 * from memory or a FILE through two readers with the same Get and Peek; PhysicalLines cuts them
 * into bounded lines, ReadLogical joins continuations and SplitPair cuts the result in place.
 * PqmConfig hands each pair to Take and runs Validate at the end, and a message left in its error
 * field makes the parse fail. Pqm2Config copies pairs into allocated memory, and its text form
 * scans the buffer by rules of its own.
 */
#include "pqm/pqm_config.h"

#include <errno.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pqm/pqm_vocabulary.h"

namespace {

// FileBytes hands back the result of getc unchanged, so this has to equal EOF for both byte
// sources to end the same way.
constexpr int kEnd = -1;

bool Blank(int c) { return c == ' ' || c == '\t'; }
bool LineEnd(int c) { return c == '\r' || c == '\n'; }

// Bytes of a configuration text; a NUL ends it as the end of the text would.
class TextBytes {
public:
    TextBytes(const char* text, size_t length) : at_(text), end_(text + length) {}
    int Get() {
        if (at_ == end_ || *at_ == '\0') return kEnd;
        return static_cast<unsigned char>(*at_++);
    }
    int Peek() const { return at_ == end_ || *at_ == '\0' ? kEnd : static_cast<unsigned char>(*at_); }

private:
    const char* at_;
    const char* end_;
};

class FileBytes {
public:
    explicit FileBytes(FILE* file) : file_(file) {}
    int Get() { return std::getc(file_); }
    int Peek() {
        const int c = std::getc(file_);
        if (c != EOF) std::ungetc(c, file_);
        return c;
    }

private:
    FILE* file_;
};

// Physical lines of at most kPqmLineRoom characters, with one line read ahead.
template <class Bytes>
class PhysicalLines {
public:
    explicit PhysicalLines(Bytes& bytes) : bytes_(bytes) {}

    // False at the end of the input.
    bool Next(const char** line, size_t* length) {
        if (held_) {
            held_ = false;
        } else if (!Read()) {
            return false;
        }
        *line = buffer_;
        *length = length_;
        return true;
    }
    // Makes Next hand out the same line again, which works because the buffer is not refilled
    // until the next Read.
    void Unread() { held_ = true; }

private:
    bool Read() {
        length_ = 0;
        int c = bytes_.Get();
        if (c == kEnd) return false;
        while (c != kEnd && !LineEnd(c)) {
            buffer_[length_++] = static_cast<char>(c);
            if (length_ == kPqmLineRoom) break;  // the rest is the next physical line
            c = bytes_.Get();
        }
        // CR LF counts as one line end. Without the peek the LF would come back as an empty line,
        // which ends a continued line in ReadLogical.
        if (c == '\r' && bytes_.Peek() == '\n') bytes_.Get();
        buffer_[length_] = '\0';
        return true;
    }

    Bytes& bytes_;
    char buffer_[kPqmLineRoom + 1];
    size_t length_ = 0;
    bool held_ = false;
};

// One logical line into out (kPqmLineRoom + 1 bytes): comments and empty lines skipped,
// backslash continuations joined. False at the end of the input with nothing read.
template <class Bytes>
bool ReadLogical(PhysicalLines<Bytes>& lines, char* out) {
    size_t used = 0;
    bool pending = false;
    const char* line;
    size_t length;
    while (lines.Next(&line, &length)) {
        // A continuation has to start with a blank. A line with text in its first column belongs
        // to the next pair, so it is put back for the next call.
        if (pending && (length == 0 || !Blank(line[0]))) {
            if (length == 0) break;  // an empty line ends it and is used up
            lines.Unread();
            break;
        }
        size_t skip = 0;
        while (skip < length && Blank(line[skip])) ++skip;
        line += skip;
        length -= skip;
        if (length == 0 || line[0] == '#') {
            if (pending) break;
            continue;
        }
        // Only a later piece can fail this test, since one physical line never exceeds
        // kPqmLineRoom; the text joined so far is still returned.
        if (used + length > kPqmLineRoom) break;  // the piece is dropped and ends the line
        std::memcpy(out + used, line, length);
        used += length;
        out[used] = '\0';
        // The piece is not empty here, so used is at least 1. "PqmServers a:1,\" followed by "
        // b:2" becomes "PqmServers a:1,b:2".
        if (out[used - 1] != '\\') {
            out[used] = '\0';
            return true;
        }
        out[--used] = '\0';
        pending = true;
    }
    out[used] = '\0';
    // A lone backslash gives an empty line but still returns true, so callers go on reading
    // instead of taking it for the end of the input.
    return used > 0 || pending;
}

// Splits a logical line into its key and value; false for a line without a value.
bool SplitPair(char* line, char** key, char** value) {
    // Writes terminators into the line, so key and value point into the caller's buffer and last
    // only until it is refilled. "PqmSenderID  12 " gives "PqmSenderID" and "12".
    char* p = line;
    while (*p != '\0' && !Blank(*p)) ++p;
    if (*p == '\0') return false;
    *p++ = '\0';
    while (Blank(*p)) ++p;
    char* end = p + std::strlen(p);
    while (end > p && Blank(end[-1])) --end;
    if (end == p) return false;
    *end = '\0';
    *key = line;
    *value = p;
    return true;
}

// Reads leading digits and stops at the first other character; no digit gives 0. Holding the value
// at limit after each digit keeps the 64-bit sum from overflowing however long the number is.
uint32_t Decimal(const char* text, uint64_t limit) {
    uint64_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*text))) {
        value = value * 10 + static_cast<uint64_t>(*text++ - '0');
        if (value > limit) value = limit;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

PqmConfig::PqmConfig(const VEXAllocator* allocator) : allocator(allocator) {}

// Stores one pair; false stops the parse. A field counts as set once it differs from its unset
// value, so a second PqmSenderID after a 0 is accepted. A number that does not start with a digit
// is ignored without an error, and so is an unknown key. A further PqmServers line adds to the
// list.
bool PqmConfig::Take(const char* key, const char* value) {
    const bool digit = std::isdigit(static_cast<unsigned char>(value[0])) != 0;
    bool duplicate = false;
    if (std::strcmp(key, "PqmSenderID") == 0) {
        duplicate = sender_id != 0;
        if (!duplicate && digit) sender_id = Decimal(value, UINT32_MAX);
    } else if (std::strcmp(key, "PqmSenderPsw") == 0) {
        duplicate = password[0] != '\0';
        if (!duplicate) std::snprintf(password, sizeof password, "%s", value);
    } else if (std::strcmp(key, "PqmRttUpdate") == 0) {
        duplicate = rtt_update > 0;
        if (!duplicate && digit) rtt_update = static_cast<int32_t>(Decimal(value, INT32_MAX));
    } else if (std::strcmp(key, "PqmServers") == 0) {
        return ParseServers(value);
    } else if (std::strcmp(key, "PqmThoroughness") == 0) {
        duplicate = thoroughness != PQM_LOW;
        if (!duplicate) thoroughness = static_cast<uint8_t>(PqmThoroughnessParse(value));
    } else {
        return true;
    }
    if (duplicate) std::snprintf(error, sizeof error, "duplicate %s parameter found", key);
    return !duplicate;
}

// Splits the list at commas, spaces and line ends. A malformed entry sets the error but the scan
// goes on, so the message left gives the position of the last bad one, counted from 0 over good
// and bad entries alike.
bool PqmConfig::ParseServers(const char* value) {
    if (!std::isalnum(static_cast<unsigned char>(value[0]))) {
        std::snprintf(error, sizeof error, "invalid server string format");
        return false;
    }
    bool ok = true;
    int index = 0;
    for (const char* p = value; *p != '\0';) {
        const size_t token_length = std::strcspn(p, ", \r\n");
        if (token_length == 0) {
            ++p;
            continue;
        }
        // name:port[:version]
        const char* parts[3] = {p, nullptr, nullptr};
        size_t lengths[3] = {0, 0, 0};
        int count = 1;
        for (size_t i = 0; i < token_length; ++i) {
            if (p[i] != ':') continue;
            // A third colon makes count 4, which marks the entry as malformed. "host:80:2" ends
            // with count 3 and lengths 4, 2 and 1.
            if (count == 3) {
                count = 4;
                break;
            }
            lengths[count - 1] = static_cast<size_t>(p + i - parts[count - 1]);
            parts[count++] = p + i + 1;
        }
        if (count <= 3) lengths[count - 1] = static_cast<size_t>(p + token_length - parts[count - 1]);
        if (count != 2 && count != 3) {
            std::snprintf(error, sizeof error, "invalid server string format, %d", index);
            ok = false;
        } else if (server_count < kPqmMaxStoredServers) {
            PqmServerConfig& server = servers[server_count++];
            const size_t name_length = lengths[0] < sizeof server.name - 1 ? lengths[0] : sizeof server.name - 1;
            std::memcpy(server.name, parts[0], name_length);
            server.name[name_length] = '\0';
            // The limit is one above the largest port so that excess turns into 0 in the cast:
            // 70000 is held at 65536, becomes 0, and Validate rejects it. A version above 255
            // becomes 0 the same way, and Validate turns that into 1.
            server.port = static_cast<uint16_t>(Decimal(parts[1], UINT16_MAX + 1u));
            server.version = count == 3 ? static_cast<uint8_t>(Decimal(parts[2], 256)) : 0;
        }
        ++index;
        p += token_length;
    }
    if (index == 0) {
        std::snprintf(error, sizeof error, "servers not found");
        return false;
    }
    return ok;
}

// Runs once all pairs are in. An rtt_update of 0 becomes 600 and one of 10 becomes 30. An empty
// name can come from a later entry such as ":80", because ParseServers tests only the first
// character of the whole list.
bool PqmConfig::Validate() {
    if (error[0] != '\0') return false;
    if (rtt_update == 0) {
        rtt_update = 600;
    } else if (rtt_update < 30) {
        rtt_update = 30;
    }
    for (int i = 0; i < server_count; ++i) {
        PqmServerConfig& server = servers[i];
        if (server.name[0] == '\0') {
            std::snprintf(error, sizeof error, "server's name not set");
            return false;
        }
        if (server.port == 0) {
            std::snprintf(error, sizeof error, "server's port not set, %s", server.name);
            return false;
        }
        if (server.version == 0) server.version = 1;
    }
    return true;
}

template <class Source>
bool PqmConfig::ReadAll(Source& source) {
    PhysicalLines<Source> lines(source);
    char line[kPqmLineRoom + 1];
    while (ReadLogical(lines, line)) {
        char* key;
        char* value;
        if (!SplitPair(line, &key, &value)) continue;
        if (!Take(key, value)) break;
    }
    if (error[0] != '\0') return false;
    return Validate();
}

bool PqmConfig::Parse(const char* text, size_t length) {
    if (text == nullptr) length = 0;
    TextBytes bytes(text, length);
    return ReadAll(bytes);
}

bool PqmConfig::ParseFile(const char* path) {
    FILE* file = path != nullptr && std::strlen(path) < kPqmPathRoom ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        std::snprintf(error, sizeof error, "failed to open file: %s, err=%d", path != nullptr ? path : "", errno);
        return false;
    }
    FileBytes bytes(file);
    const bool ok = ReadAll(bytes);
    std::fclose(file);
    return ok;
}

namespace {

// Appends one pair, copying both texts; false when memory runs out.
bool AddPair(const VEXAllocator* allocator, Pqm2Pair* pairs, int* count, const char* key, size_t key_length,
             const char* value, size_t value_length) {
    // Both copies are made before the array changes, so a failure leaves count and the earlier
    // pairs intact for Finish to free. A null value stays null in the pair.
    char* k = static_cast<char*>(VEXMalloc(allocator, key_length + 1));
    char* v = value != nullptr ? static_cast<char*>(VEXMalloc(allocator, value_length + 1)) : nullptr;
    if (k == nullptr || (value != nullptr && v == nullptr)) {
        VEXFree(allocator, k);
        VEXFree(allocator, v);
        return false;
    }
    std::memcpy(k, key, key_length);
    k[key_length] = '\0';
    if (v != nullptr) {
        std::memcpy(v, value, value_length);
        v[value_length] = '\0';
    }
    pairs[(*count)++] = Pqm2Pair{k, v};
    return true;
}

// Settles ownership. On success the caller gets the array and must release it with FreePairs;
// otherwise everything is freed here, with -1 for lack of memory and -2 for no pairs.
int Finish(const VEXAllocator* allocator, Pqm2Pair* pairs, int count, bool ok, Pqm2Pair** out, int* out_count) {
    if (!ok || count == 0) {
        Pqm2Config::FreePairs(allocator, pairs, count);
        return ok ? -2 : -1;
    }
    *out = pairs;
    *out_count = count;
    return 0;
}

}  // namespace

// Follows the same line rules as PqmConfig, so a key without a value is dropped. Reading stops
// without an error at kPqm2MaxPairs.
int Pqm2Config::ReadPairs(const VEXAllocator* allocator, const char* path, Pqm2Pair** out, int* out_count) {
    *out = nullptr;
    *out_count = 0;
    FILE* file = path != nullptr && std::strlen(path) < kPqmPathRoom ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) return -2;
    auto* pairs = static_cast<Pqm2Pair*>(VEXCalloc(allocator, kPqm2MaxPairs * sizeof(Pqm2Pair)));
    if (pairs == nullptr) {
        std::fclose(file);
        return -1;
    }
    FileBytes bytes(file);
    PhysicalLines<FileBytes> lines(bytes);
    char line[kPqmLineRoom + 1];
    int count = 0;
    bool ok = true;
    while (ok && count < kPqm2MaxPairs && ReadLogical(lines, line)) {
        char* key;
        char* value;
        if (SplitPair(line, &key, &value)) {
            ok = AddPair(allocator, pairs, &count, key, std::strlen(key), value, std::strlen(value));
        }
    }
    std::fclose(file);
    return Finish(allocator, pairs, count, ok, out, out_count);
}

// Works on the raw text: there are no continuations, a NUL does not end it, and a key without a
// value is kept with a null value.
int Pqm2Config::ReadPairs(const VEXAllocator* allocator, const char* text, size_t length, Pqm2Pair** out,
                          int* out_count) {
    *out = nullptr;
    *out_count = 0;
    if (text == nullptr) return -2;
    auto* pairs = static_cast<Pqm2Pair*>(VEXCalloc(allocator, kPqm2MaxPairs * sizeof(Pqm2Pair)));
    if (pairs == nullptr) return -1;
    const char* p = text;
    const char* end = text + length;
    int count = 0;
    bool ok = true;
    while (ok && count < kPqm2MaxPairs && p < end) {
        // A number sign is a comment only at the very start or right after a line feed.
        const bool line_start = p == text || p[-1] == '\n';
        const char* start = p;
        while (p < end && (Blank(*p) || *p == '\r')) ++p;
        if (p == end) break;
        if (*p == '\n') {
            ++p;
            continue;
        }
        const char* line_end = p;
        while (line_end < end && !LineEnd(*line_end)) ++line_end;
        // p equals start only if no blank was skipped, so " # x" is not a comment but the pair "#"
        // and "x".
        if (!(line_start && p == start && *p == '#')) {
            const char* key_end = p;
            while (key_end < line_end && !Blank(*key_end)) ++key_end;
            char value[kPqmValueRoom + 1];
            size_t value_length = 0;
            // Blanks are removed everywhere in the value, not just at its ends: "a b" is stored as
            // "ab". Text beyond kPqmValueRoom is cut off.
            for (const char* v = key_end; v < line_end && value_length < kPqmValueRoom; ++v) {
                if (!Blank(*v)) value[value_length++] = *v;
            }
            ok = AddPair(allocator, pairs, &count, p, static_cast<size_t>(key_end - p), value_length > 0 ? value : nullptr,
                         value_length);
        }
        // At CR LF this steps past the CR only; the next round takes the LF as an empty line,
        // which makes line_start true for the line after.
        p = line_end < end ? line_end + 1 : end;
    }
    return Finish(allocator, pairs, count, ok, out, out_count);
}

void Pqm2Config::FreePairs(const VEXAllocator* allocator, Pqm2Pair* pairs, int count) {
    if (pairs == nullptr) return;
    for (int i = 0; i < count; ++i) {
        VEXFree(allocator, pairs[i].key);
        VEXFree(allocator, pairs[i].value);
    }
    VEXFree(allocator, pairs);
}
