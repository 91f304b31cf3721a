/*
 * Loads "cfg.txt" from the wrapped container into a map of numbers and strings, then makes from it
 * the one settings record that the whole process reads. The constructor runs the chain once:
 * ReadEntryText fetches the text, Parse cuts it into entries, ParseEntry types and stores them,
 * ApplyKnownKeys lays the known ones over the defaults and PublishSettings swaps the record in. An
 * error at any step leaves the constructor before the swap, so the settings published earlier stay
 * in force. GetDouble and GetString later answer from the map, which also keeps keys that have no
 * field in the record.
 */
#include "cfg_file_system.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "error.h"
#include "float_parser.h"
#include "shared_slot.h"
#include "trace.h"

namespace ap {

namespace {

using Field = std::variant<int32_t Settings::*, float Settings::*, double Settings::*, uint64_t Settings::*>;

// Ties a key of the text to the field it fills. The type of the member pointer also selects the
// conversion, so changing a field's type in Settings needs no change here as long as Field lists
// that type.
struct KnownKey {
    const char* key;
    Field field;
};

// Keys are compared byte for byte with those in the text, so a corrected spelling here would
// silently leave the field at its default. A key missing from this table can still be queried by
// name.
const KnownKey kKnownKeys[] = {
    {"2.2.URLSettings::DBLoader::ForceExactMatchingThreshold", &Settings::url_force_exact_matching_threshold},
    {"2.2.URLSettings::Detector::StopScanningRatingThreshold", &Settings::url_stop_scanning_rating_threshold},
    {"2.2.URLSettings::Detector::MatchLengthFactorScale", &Settings::url_match_length_factor_scale},
    {"2.2.URLSettings::Detector::BaseMatchLengthFactorThreshold", &Settings::url_base_match_length_factor_threshold},
    {"2.2.URLSettings::Detector::NoExactBasePenalty", &Settings::url_no_exact_base_penalty},
    {"2.2.URLSettings::Detector::NoExactRightBoundPenalty", &Settings::url_no_exact_right_bound_penalty},
    {"2.2.URLSettings::Detector::NoRightBoundPenalty", &Settings::url_no_right_bound_penalty},
    {"2.2.URLSettings::Detector::NoExactLeftBoundPenalty", &Settings::url_no_exact_left_bound_penalty},
    {"2.2.URLSettings::Detector::NoLeftBoundPenalty", &Settings::url_no_left_bound_penalty},
    {"2.2.URLSettings::Detector::NoSuffixRightBoundPenalty", &Settings::url_no_suffix_right_bound_penalty},
    {"2.2.URLSettings::Detector::NoExactSuffixPenalty", &Settings::url_no_exact_suffix_penalty},
    {"2.2.URLSettings::Detector::NoSuffixPenalty", &Settings::url_no_suffix_penalty},
    {"2.2.Settings::Test::f", &Settings::test_f},
    {"2.2.Settings::Test::d", &Settings::test_d},
    {"2.2.Settings::Test::i", &Settings::test_i},
    {"2.2.Settings::Relaible::HiWordsCount", &Settings::relaible_hi_words_count},
    {"2.2.Settings::Relaible::HiWordsThreshold", &Settings::relaible_hi_words_threshold},
    {"2.2.Settings::Relaible::TotalToLexDiv", &Settings::relaible_total_to_lex_div},
    {"2.2.Settings::Relaible::FinalWeightDiv", &Settings::relaible_final_weight_div},
    {"2.2.Settings::Relaible::FinalThreshold", &Settings::relaible_final_threshold},
    {"2.2.Settings::Relaible::SilentThreshold", &Settings::relaible_silent_threshold},
    {"2.2.Settings::db_stamp", &Settings::db_stamp},
    {"2.2.Settings::E2::Web::Relaible::phish_thresh", &Settings::web_relaible_phish_thresh},
    {"2.2.Settings::E2::Web::Relaible::silent_thresh", &Settings::web_relaible_silent_thresh},
    {"2.2.Settings::E2::Web::Relaible::has_extended_classifier", &Settings::web_relaible_has_extended_classifier},
    {"2.2.Settings::E2::Web::Relaible::collect_extended_stats", &Settings::web_relaible_collect_extended_stats},
    {"2.2.Settings::E2::Web::Middle::phish_thresh", &Settings::web_middle_phish_thresh},
    {"2.2.Settings::E2::Web::Middle::silent_thresh", &Settings::web_middle_silent_thresh},
    {"2.2.Settings::E2::Web::Middle::has_extended_classifier", &Settings::web_middle_has_extended_classifier},
    {"2.2.Settings::E2::Web::Simple::phish_thresh", &Settings::web_simple_phish_thresh},
    {"2.2.Settings::E2::Web::Simple::silent_thresh", &Settings::web_simple_silent_thresh},
    {"2.2.Settings::E2::Web::Simple::has_extended_classifier", &Settings::web_simple_has_extended_classifier},
    {"2.2.Settings::E2::Mail::Relaible::phish_thresh", &Settings::mail_relaible_phish_thresh},
    {"2.2.Settings::E2::Mail::Relaible::silent_thresh", &Settings::mail_relaible_silent_thresh},
    {"2.2.Settings::Dbg::slowdown", &Settings::dbg_slowdown},
    {"2.2.Settings::E2::Web::silent_if_no_orgs", &Settings::web_silent_if_no_orgs},
};

constexpr char kBlanks[] = " \t\n\v\f\r";
constexpr size_t kReadChunk = 10000;

// Cuts blanks from both ends and keeps inner ones: for " a b " first is 1 and the last non-blank
// is 3, so three characters from 1 give "a b". Blank-only text has to return early, since npos is
// no valid start for substr.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Out-of-range values are the file's fault; clamping keeps the conversion defined.
template <typename T>
T Convert(double v) {
    if constexpr (std::is_same_v<T, double>) {
        return v;
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(v);
    } else {
        // NaN fails both comparisons below and would reach the cast, where its conversion to an
        // integer is undefined.
        if (std::isnan(v)) return 0;
        const double low = static_cast<double>(std::numeric_limits<T>::min());
        // The largest uint64_t has no exact double and rounds up to 2^64. The test below must
        // therefore be >=, because 2^64 itself passes a plain > and does not fit the type.
        const double high = static_cast<double>(std::numeric_limits<T>::max());
        if (v <= low) return std::numeric_limits<T>::min();
        if (v >= high) return std::numeric_limits<T>::max();
        return static_cast<T>(v);  // truncation toward zero
    }
}

SharedSlot<const Settings>& Published() {
    // Built on the first call, so it is ready whichever caller comes first. It starts with a
    // default record, which readers get until a store has been constructed.
    static SharedSlot<const Settings> published{std::make_shared<const Settings>()};
    return published;
}

}  // namespace

// The caller shares ownership of the record it gets, so a later publish does not change or free
// settings already in use.
std::shared_ptr<const Settings> GetSettings() { return Published().load(); }

void PublishSettings(std::shared_ptr<const Settings> settings) { Published().store(std::move(settings)); }

CfgFileSystemImpl::CfgFileSystemImpl(std::shared_ptr<FileSystemI> wrapped) : wrapped_(std::move(wrapped)) {
    Parse(ReadEntryText(*wrapped_, "cfg.txt"));
    // Replaces the settings of the whole process, not just of this object: when several stores are
    // built, the last one to finish wins.
    PublishSettings(std::make_shared<const Settings>(ApplyKnownKeys(values_)));
}

// A missing entry gives empty text, which parses to no entries and so leaves the defaults. A read
// result of zero or less ends the loop, and the text collected before it is kept.
std::string CfgFileSystemImpl::ReadEntryText(FileSystemI& files, const std::string& name) {
    std::string text;
    const std::shared_ptr<ReadableFileI> entry = files.OpenEntry(name);
    if (!entry) return text;
    char chunk[kReadChunk];
    for (int64_t r; (r = entry->file_read(chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(r));
    return text;
}

// Splits the text at semicolons outside quotes. For `a=1;b="x;y";` the first cut is at 3, start
// moves to 4, and the semicolon between x and y is passed over because quoted is set. An entry
// needs its closing semicolon: text after the last one is not handed on.
void CfgFileSystemImpl::Parse(const std::string& text) {
    bool quoted = false;
    bool escaped = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ';' && !quoted) {
            ParseEntry(text.substr(start, i - start), text);
            start = i + 1;
        } else if (c == ';') {
            escaped = false;
        } else if (c == '\\') {
            // A backslash matters only inside quotes, where it protects the quote right after it.
            // Two in a row do not cancel out: the second sets the flag again, which agrees with
            // SetStringValue, where only a backslash before a quote is special.
            escaped = quoted;
        } else if (c == '"') {
            if (!escaped) quoted = !quoted;
            escaped = false;
        } else {
            escaped = false;
        }
    }
}

void CfgFileSystemImpl::ParseEntry(const std::string& entry, const std::string& text) {
    // The first equals sign splits the entry, so the value may hold more of them: `k="a=b"` gives
    // the key k and the value "a=b" with its quotes.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
        // Entries without an equals sign or without a value are only logged, and parsing goes on;
        // a malformed number, by contrast, ends the whole load.
        AP_TRACE(Warning) << "Invalid string in cfg " << entry;
        return;
    }
    const std::string key = Trim(entry.substr(0, equals));
    const std::string value = Trim(entry.substr(equals + 1));
    if (value.empty()) {
        AP_TRACE(Warning) << "Invalid value in cfg " << entry;
        return;
    }
    if (value[0] == '"') {
        // Assignment lets a later duplicate replace an earlier one, even when the types differ.
        values_[key] = SetStringValue(value);
    } else {
        double number;
        try {
            number = FloatParser::Parse(value);
        } catch (const Error& e) {
            // The parser's message says what is wrong but not where, so the whole text is added to
            // it.
            ThrowError(std::string(e.what()) + ", full cfg: '" + text + "'");
        }
        values_[key] = number;
    }
}

std::string CfgFileSystemImpl::SetStringValue(const std::string& value) {
    // The last character stands for the closing quote and is dropped unseen.
    if (value.size() < 2) ThrowError("Invalid quoted value in cfg: " + value);
    std::string out;
    const std::string inner = value.substr(1, value.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
        // Skips only the backslash; the quote after it is copied by the next round. Any other
        // backslash stays, so `"a\"b\n"` becomes `a"b\n` with its last backslash intact.
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') continue;
        out.push_back(inner[i]);
    }
    return out;
}

// A known key that is absent keeps its default, while one that holds a quoted string is an error.
// Keys outside the table are ignored here.
Settings CfgFileSystemImpl::ApplyKnownKeys(const std::map<std::string, Value>& values) {
    Settings settings;
    for (const KnownKey& known : kKnownKeys) {
        const auto found = values.find(known.key);
        if (found == values.end()) continue;
        const double* number = std::get_if<double>(&found->second);
        if (!number) {
            ThrowError(std::string("Can't get double configuration value for ") + known.key +
                       ": trying to get wrong type");
        }
        // The lambda is compiled once for each pointer type in Field, and the type of the member
        // it points at picks the matching Convert.
        std::visit([&](auto member) { settings.*member = Convert<std::remove_reference_t<decltype(settings.*member)>>(*number); },
                   known.field);
    }
    return settings;
}

// No conversion between types takes place: a quoted "5" is a string and raises an error here.
// ThrowError does not return, so the iterator is valid past the check.
double CfgFileSystemImpl::GetDouble(const std::string& key) {
    const auto found = values_.find(key);
    if (found == values_.end()) ThrowError("Can't find configuration value for " + key);
    const double* number = std::get_if<double>(&found->second);
    if (!number) ThrowError("Can't get double configuration value for " + key + ": trying to get wrong type");
    return *number;
}

std::string CfgFileSystemImpl::GetString(const std::string& key) {
    const auto found = values_.find(key);
    if (found == values_.end()) ThrowError("Can't find configuration value for " + key);
    const std::string* text = std::get_if<std::string>(&found->second);
    if (!text) ThrowError("Can't get string configuration value for " + key + ": trying to get wrong type");
    return *text;
}

std::shared_ptr<CfgFileSystemImpl> CreateCfgFileSystem(std::shared_ptr<FileSystemI> files) {
    return std::make_shared<CfgFileSystemImpl>(std::move(files));
}

}  // namespace ap
