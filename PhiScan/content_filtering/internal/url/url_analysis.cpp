// The two analyses of one parsed link over the loaded base.
#include <algorithm>
#include <string>

#include "ap/settings.h"
#include "internal/url/url_chars.h"
#include "internal/url/url_db.h"

namespace ap::url {

namespace {

constexpr auto IsAlnum = IsAsciiAlnum;
constexpr auto IsDigit = IsAsciiDigit;

// N, the lower-cased and decoded link from its authority on, and T, its letters and digits with
// every other byte a ".", position for position.
struct Normalised {
    std::string n;
    std::string t;
    size_t hostStart = 0;
    size_t hostEnd = 0;
};

Normalised Normalise(const ParsedUrl& parsed) {
    Normalised r;
    const char* const end = parsed.rest.end;
    r.n.reserve(static_cast<size_t>(end - parsed.authority.begin) + 2);
    r.t.reserve(r.n.capacity());
    r.n.push_back('/');
    r.t.push_back('.');
    bool started = false;
    bool ended = false;
    const auto mark = [&](const char* p) {
        if (!started && p >= parsed.host.begin) {
            started = true;
            r.hostStart = r.n.size();
        }
        if (started && !ended && p >= parsed.host.end) {
            ended = true;
            // A trailing dot does not change the host; the host's own bytes are all that go.
            while (r.n.size() > r.hostStart && r.n.back() == '.') {
                r.n.pop_back();
                r.t.pop_back();
            }
            r.hostEnd = r.n.size();
        }
    };
    for (const char* p = parsed.authority.begin; p < end;) {
        mark(p);
        char c = *p;
        if (c == '%' && end - p >= 3 && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
            c = static_cast<char>(HexDigit(p[1]) * 16 + HexDigit(p[2]));
            p += 3;
        } else {
            ++p;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        r.n.push_back(c);
        r.t.push_back(IsAlnum(c) ? c : '.');
    }
    mark(end);
    r.n.push_back('/');
    r.t.push_back('.');
    return r;
}

float HostMix(const std::string& n, size_t start, size_t end) {
    if (start == end) return -1.0f;
    size_t i = start;
    int w = 3;
    while (w > 0 && i < end && n[i] == 'w') {
        ++i;
        --w;
    }
    if (w == 2 && i < end) i = start;
    if (i == end) return -1.0f;
    bool last_digit = IsDigit(n[i]);
    int count = 0;
    int dots = 0;
    for (++i; i < end; ++i) {
        const char c = n[i];
        if (c == '.') {
            ++dots;
        } else if (c != '-') {
            if (IsDigit(c) != last_digit) {
                ++count;
                last_digit = IsDigit(c);
            }
        }
    }
    return static_cast<float>(count + (dots > 3 ? dots - 3 : 0));
}

uint8_t ImageLink(const std::string& n, size_t host_end) {
    const size_t r = n.size() - host_end - 1;
    const std::string_view m(n.data(), n.size() - 1);
    for (const std::string_view ext : {".gif", ".png", ".svg", ".jpg", ".swf", ".jpeg"})
        if (ext.size() <= r && m.size() >= ext.size() && m.substr(m.size() - ext.size()) == ext) return 1;
    return 0;
}

}  // namespace

AnalyzeResult UrlDB::analyze(const ParsedUrl& parsed) const {
    if (!patternImage_) throw Exception("Database loaded in the mode that doesn't allow general analyze()!");
    const std::shared_ptr<const Settings> settings_record = GetSettings();
    const Settings& s = *settings_record;
    AnalyzeResult result;
    const Normalised norm = Normalise(parsed);
    const std::string& N = norm.n;
    const std::string& T = norm.t;
    const size_t hostStart = norm.hostStart;
    const size_t hostEnd = norm.hostEnd;
    const size_t last = T.size() - 1;
    const uint8_t* tld = tldImage_.data();

    struct Occurrence {
        uint32_t value;
        size_t p;
    };
    std::vector<Occurrence> occurrences;
    flat::Search(patternImage_->data(), reinterpret_cast<const uint8_t*>(T.data()), T.size(),
                 [&](int32_t value, size_t i) { occurrences.push_back({static_cast<uint32_t>(value), i}); });

    float rating = 0.0f;
    for (const Occurrence& o : occurrences) {
        const uint32_t value = o.value;
        const size_t p = o.p;
        if (value & kIgnored) continue;
        const uint32_t number = value & 0xFFFFFF;
        if (number == 0 || number > records_.size()) continue;
        const PatternRecord& rec = records_[number - 1];
        const size_t length = rec.poolEnd - rec.poolBegin;
        if (length == 0 || length > p + 1) continue;
        const size_t start = p - length + 1;

        const bool at_end = p == last;
        const bool sepAfter = at_end || T[p + 1] == '.';
        const bool dotAfter = at_end || N[p + 1] == '.';
        const bool dotOrSlashAfter = at_end || N[p + 1] == '.' || N[p + 1] == '/';
        const char before_n = start == 0 ? '/' : N[start - 1];
        const bool slashOrDotBefore = before_n == '/' || before_n == '.';
        const bool sepBefore = start == 0 || T[start - 1] == '.';
        const bool leftBound = slashOrDotBefore || before_n == '@';
        const bool looseLeftBound = leftBound || before_n == '-';

        bool exact = true;
        if (value & kNeedsExactText) exact = N.compare(start, length, pool_, rec.poolBegin, length) == 0;
        if ((value & kStrict) && !(looseLeftBound && exact && sepAfter)) continue;

        int32_t W = 0, Z = 0;
        size_t X = 0, Y = 0;
        if (T.size() - p > 3) {
            if (dotAfter) {
                uint32_t node = 0;
                for (size_t i = p + 2; i < N.size(); ++i) {
                    node = flat::Child(tld, node, static_cast<uint8_t>(N[i]));
                    if (node == flat::kNoChild) break;
                    const int32_t v = flat::Value(tld, node);
                    if (v != 0 && v != -1 && (i + 1 == N.size() || !IsAlnum(N[i + 1]))) {
                        W = v;
                        X = i;
                    }
                }
            }
            uint32_t node = 0;
            for (size_t i = sepAfter ? p + 2 : p + 1; i < T.size(); ++i) {
                node = flat::Child(tld, node, static_cast<uint8_t>(T[i]));
                if (node == flat::kNoChild) break;
                const int32_t v = flat::Value(tld, node);
                if (v != 0 && v != -1) {
                    Z = v;
                    Y = i;
                }
            }
        }
        if (value & kStrict ? Z == 0 : Z == 0 && !(value & kTolerant)) continue;

        const auto suffix = static_cast<uint32_t>(W != 0 ? W : Z);
        const size_t suffixEnd = W != 0 ? X : Y;
        const TldLink* link = nullptr;
        for (uint32_t i = rec.linksBegin; i < rec.linksEnd && i < links_.size(); ++i)
            if (links_[i].tldValue == suffix) {
                link = &links_[i];
                break;
            }
        const bool found = link != nullptr;

        bool openSuffix = false;
        if (suffix != 0) {
            openSuffix = suffixEnd != last && T[suffixEnd + 1] != '.';
            if ((value & kStrict) && openSuffix) continue;
            if ((suffix & kStrictTld) && !(value & kTolerant) && (openSuffix || !sepAfter)) continue;
        }

        if (W != 0 && hostStart != hostEnd && (slashOrDotBefore ? start >= hostStart : start == hostStart) &&
            X + 1 == hostEnd && exact && found) {
            if ((value & kWhiteAtHostStart) && start != hostStart) continue;
            rating = 1.0f;
            result.whiteId = static_cast<int32_t>(link->itemValue);
            break;
        }

        if (value & kNeverScored) continue;
        float score = 1.0f;
        if (static_cast<int64_t>(length) > s.url_base_match_length_factor_threshold)
            score = 1.0f + static_cast<float>(static_cast<int64_t>(length) - s.url_base_match_length_factor_threshold) *
                               s.url_match_length_factor_scale;
        if (found && sepAfter && suffix != 0)
            score += static_cast<float>(suffixEnd - p) * s.url_match_length_factor_scale;
        if (!exact) score -= s.url_no_exact_base_penalty;
        if (!dotAfter && (suffix != 0 || !dotOrSlashAfter))
            score -= sepAfter ? s.url_no_exact_right_bound_penalty : s.url_no_right_bound_penalty;
        if (!leftBound) {
            if (sepBefore) {
                score -= s.url_no_exact_left_bound_penalty;
            } else {
                score -= s.url_no_left_bound_penalty;
                if (!found && !(value & kTolerant)) score = static_cast<float>(static_cast<double>(score) - 0.1);
            }
        }
        if (openSuffix && !(value & kTolerant)) score -= s.url_no_suffix_right_bound_penalty;
        if (W == 0) score -= Z != 0 ? s.url_no_exact_suffix_penalty : s.url_no_suffix_penalty;
        result.scores.emplace_back(score, static_cast<int32_t>(found ? link->itemValue : rec.id));
        rating -= score;
        if (rating < s.url_stop_scanning_rating_threshold && p >= hostEnd) break;
    }
    result.rating = rating;
    result.hostMix = HostMix(N, hostStart, hostEnd);
    result.imageLink = ImageLink(N, hostEnd);
    return result;
}

AnalyzeResult UrlDB::analyzeWhite(const ParsedUrl& parsed) const {
    AnalyzeResult result;
    const Normalised norm = Normalise(parsed);
    const std::string_view host(norm.n.data() + norm.hostStart, norm.hostEnd - norm.hostStart);
    if ((parsed.flags & kIpv4Host) || host.empty()) return result;
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') {
            if (!IsAlnum(host[i]) && host[i] != '-') return result;
            continue;
        }
        if (i == label || !IsAlnum(host[label]) || !IsAlnum(host[i - 1])) return result;
        label = i + 1;
    }

    struct Candidate {
        size_t dot;
        uint32_t value;
    };
    std::vector<Candidate> candidates;
    const uint8_t* tld = tldImage_.data();
    uint32_t node = 0;
    for (size_t j = host.size(); j-- > 0;) {
        node = flat::Child(tld, node, static_cast<uint8_t>(host[j]));
        if (node == flat::kNoChild) break;
        const int32_t v = flat::Value(tld, node);
        if (v != 0 && v != -1 && j > 0 && host[j - 1] == '.') candidates.push_back({j - 1, static_cast<uint32_t>(v)});
    }
    const auto text_of = [this](const PatternRecord& r) {
        return std::string_view(pool_).substr(r.poolBegin, r.poolEnd - r.poolBegin);
    };
    for (const Candidate& c : candidates) {
        for (size_t cursor = c.dot;;) {
            const size_t previous = host.rfind('.', cursor - 1);
            const size_t start = previous == std::string_view::npos ? 0 : previous + 1;
            const std::string_view name = host.substr(start, c.dot - start);
            auto it = std::lower_bound(records_.begin(), records_.end(), name,
                                       [&](const PatternRecord& r, std::string_view key) { return text_of(r) < key; });
            for (; it != records_.end() && text_of(*it) == name; ++it)
                for (uint32_t i = it->linksBegin; i < it->linksEnd && i < links_.size(); ++i)
                    if (links_[i].tldValue == c.value) {
                        result.rating = 1.0f;
                        result.whiteId = static_cast<int32_t>(links_[i].itemValue);
                        return result;
                    }
            if (previous == std::string_view::npos) break;
            cursor = previous;
        }
    }
    return result;
}

}  // namespace ap::url
