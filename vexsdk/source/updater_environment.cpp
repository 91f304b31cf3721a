/*
 * Turns a text holding a "%Name%" variable into its value for the updater modules, through a
 * reference-counted object obtained by interface query. Expand narrows the UTF-16 text to UTF-8,
 * matches it, asks GetValue for the name and widens the assembled text again. The conversion
 * helpers throw on failure, while Expand answers with result codes and so catches everything at
 * its edge. The remaining functions copy, assign and resize the sets of named values.
 */
#include "updater_environment.h"

#include <boost/regex.hpp>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace vexsdk {
namespace {

constexpr int kMajor = 6, kMinor = 0, kBuild = 0, kRevision = 313;

oxa::u16string_t ToUtf16(const std::string& text) {
    oxa::u16string_t out;
    const oxa::result_t rc = oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

std::string ToUtf8(const char16_t* first, const char16_t* last) {
    std::string out;
    const oxa::result_t rc = oxa::Utf16ToUtf8Converter::Convert(first, last, out);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

// The pattern must match the whole text, so it admits exactly one variable: "%Data%/x" splits into
// "", "Data" and "/x", while "%A%%B%", "a%b" and plain text do not match. As a function-local
// static it is compiled once, on first use.
const boost::regex& VariablePattern() {
    static const boost::regex pattern("([^%]*)%([^%]+)%([^%]*)", boost::regex::perl);
    return pattern;
}

}  // namespace

// Text that does not convert makes this throw instead of giving a damaged path. "/opt/u" and
// "data" give "/opt/u/data", "/opt/u/" gives the same, and an empty directory adds no slash, so
// the name stays relative.
std::string JoinUpdaterPath(const std::string& directory, const std::string& name) {
    const oxa::u16string_t wide_dir = ToUtf16(directory);
    const oxa::u16string_t wide_name = ToUtf16(name);
    if (wide_name.empty()) return ToUtf8(wide_dir.begin(), wide_dir.end());
    oxa::u16string_t joined = wide_dir;
    if (!joined.empty() && joined[joined.size() - 1] != u'/') joined.push_back(u'/');
    joined.append(wide_name);
    return ToUtf8(joined.begin(), joined.end());
}

// Id 0 is answered like the interface's own id; for any other id *out is left untouched. The
// AddRef gives the caller a reference it must later Release.
oxa::result_t UpdaterEnvironmentBase::InternalQueryInterface(oxa::iid_t id, void** out) {
    if (id != 0 && id != IUpdaterEnvironment::iid) return oxa::result::InterfaceNotSupported;
    *out = static_cast<IUpdaterEnvironment*>(this);
    AddRef();
    return oxa::result::NoError;
}

// The text must end in a zero character, since its length is found by scanning for one.
oxa::result_t UpdaterEnvironmentBase::Expand(const char16_t* text, oxa::u16string_t* out) {
    try {
        const char16_t* end = text;
        while (*end) ++end;
        const std::string narrow = ToUtf8(text, end);
        boost::smatch match;
        // A text of the wrong shape gives NotImplemented, which a caller can tell from the
        // NotFound of an unknown name. Neither case writes *out.
        if (!boost::regex_match(narrow, match, VariablePattern())) return oxa::result::NotImplemented;
        const std::string name = match[2].str();
        const std::string value = GetValue(name);
        if (value.empty()) {
            const auto tracer = oxa::GetTracer(locator_.get());
            oxa::TraceRecord record(tracer.get(), oxa::trace_level::Warning);
            if (record.active()) {
                oxa::TextFormatStream(record) << "environment: can not expand string '" << narrow.c_str()
                                              << "', variable " << name.c_str() << " is unknown";
            }
            return oxa::result::NotFound;
        }
        const std::string expanded = match[1].str() + value + match[3].str();
        // Converted into a local before *out is assigned, so a conversion that throws leaves the
        // caller's string alone.
        oxa::u16string_t result = ToUtf16(expanded);
        {
            const auto tracer = oxa::GetTracer(locator_.get());
            oxa::TraceRecord record(tracer.get(), oxa::trace_level::Debug);
            if (record.active()) {
                oxa::TextFormatStream(record) << "environment: '" << narrow.c_str() << "' is expanded to '"
                                              << expanded.c_str() << "'";
            }
        }
        *out = result;
        return oxa::result::NoError;
    } catch (...) {
        return oxa::TraceCurrentExceptionVia(locator_.get(), "environment: failed to expand variable");
    }
}

UpdaterEnvironment::UpdaterEnvironment(oxa::IServiceLocator* locator, std::string update_dir)
    : UpdaterEnvironmentBase(locator), update_dir_(std::move(update_dir)) {}

// The count starts at 0, so the first AddRef makes it 1 and the matching Release deletes the
// object. The result comes from a local because no member may be read after the delete.
uint32_t UpdaterEnvironment::Release() {
    const uint32_t left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
}

std::string UpdaterEnvironment::GetValue(const std::string& name) const {
    if (name == "ProductType") return "vexsdkl3";
    if (name == "ProductVersion") {
        return std::to_string(kMajor) + "." + std::to_string(kMinor) + "." + std::to_string(kBuild) + "." +
               std::to_string(kRevision);
    }
    if (name == "Data") return JoinUpdaterPath(update_dir_, "data");
    if (name == "DwcClntPackedConfigName") return "dc_vexsdk6.xms";
    if (name == "DwcHlpPackedFileName") return "dh_vexsdk6.xms";
    if (name == "SelfUpdateFolder") return JoinUpdaterPath(update_dir_, "updater");
    // Expand takes the empty string as an unknown name and returns NotFound.
    return {};
}

UpdaterVariableSet::UpdaterVariableSet(const UpdaterVariableSet* source) {
    if (!source) return;
    list = source->list;
    text = source->text;
    value = source->value;
}

UpdaterVariableSet& UpdaterVariableSet::operator=(const UpdaterVariableSet& other) {
    // The list is copied before anything changes, so a failed copy leaves this set as it was, and
    // assigning a set to itself works.
    UpdaterVariableList copy(other.list);
    list.swap(copy);
    text = other.text;
    value = other.value;
    return *this;
}

oxa::result_t ResizeUpdaterVariableList(void*, UpdaterVariableList* list, size_t n) noexcept {
    if (!list) return oxa::result::InvalidArgument;
    // The function is noexcept, so an exception leaving it would end the process; it has to become
    // a code here.
    try {
        list->resize(n);
        return oxa::result::NoError;
    } catch (...) {
        return oxa::ExceptionToResultCode();
    }
}

}  // namespace vexsdk
