/*
 * Opens an XML configuration document, hands out readers for its nodes, and parses the words and
 * quantities written in such settings. TryLoad or Load gives a reader its root; FindChild,
 * GetSection and GetNode then yield readers for nodes below it, and the getters fetch a node's own
 * value. Held guards access to the node, so a reader without one throws instead of dereferencing
 * null. Storage failures in the child, count and value calls go through RaiseError, which adds the
 * node's name and position. The Parse functions need no document.
 */
#include "oem/helpers/qv_sdk/xml_config.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <limits>
#include <typeinfo>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "oem/helpers/qv_sdk/utils.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/serialization/value.h"
#include "oxa/serialization/xml_storage.h"
#include "oxa/system/file_io.h"

namespace qv_sdk {
namespace {

// Configuration text is UTF-8; bytes that are not are kept one character each.
void AppendConfigText(oxa::Exception& e, const std::string& text) {
    oxa::u16string_t wide;
    if (oxa::Succeeded(oxa::Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), wide))) {
        e.AppendText(wide);
        return;
    }
    // The unsigned type matters: byte 0xE9 becomes U+00E9, where a signed char would be extended
    // to U+FFE9.
    for (unsigned char c : text) wide.push_back(c);
    e.AppendText(wide);
}

// Folds byte by byte with the global C++ locale current at the call, so multibyte UTF-8 letters
// are not folded as characters.
std::string ToUpper(const std::string& text) {
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::string upper(text);
    for (char& c : upper) c = ctype.toupper(c);
    return upper;
}

// Whole-text comparison, case folded as ToUpper does.
bool SameWord(const std::string& upper, const char* word) { return upper == ToUpper(word); }

// Decimal digits as a 64-bit number; false when they do not fit.
bool ParseDigits(const std::string& digits, uint64_t& value) {
    // Expects characters 0 to 9 only, which the callers' patterns ensure; an empty string would
    // give 0 and true.
    value = 0;
    for (char c : digits) {
        // Both steps can overflow. For 18446744073709551616 the last multiplication still fits,
        // and adding the 6 is what fails.
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
            return false;
        }
    }
    return true;
}

// Also serves numbers that parse but grow too large once their unit is applied, so the message
// shows the full text beside the digits.
[[noreturn]] void InvalidInteger(const char* what, const std::string& text, const std::string& digits) {
    throw std::runtime_error(
        (boost::format("Configuration file error: Invalid %s value ('%s'): Invalid integer: '%s'") % what % text % digits)
            .str());
}

// The whole text against the syntax, or the runtime error that names the expected form.
boost::smatch MatchValue(const std::string& text, const boost::regex& syntax, const char* what, const char* expected) {
    // The match keeps iterators into text rather than copies, so the caller's string must outlive
    // the returned object.
    boost::smatch match;
    // regex_match demands the whole text, so "10kb " with a trailing blank is refused.
    if (!boost::regex_match(text, match, syntax)) {
        throw std::runtime_error(
            (boost::format("Configuration file error: Invalid %s value ('%s'): Expected %s") % what % text % expected)
                .str());
    }
    return match;
}

// A node reference, or the failure of using a reader that holds none.
oxa::IStorage* Held(const oxa::RefPtr<oxa::IStorage>& node) {
    // A default-constructed reader, or one whose load failed before it ever had a node, ends up
    // here.
    if (!node) throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::result::InvalidArgument);
    return node.get();
}

// The node's own text or number: the tag asked for is preset, and a value that comes back with
// another tag is of another type.
oxa::Value ReadOwnValue(const XmlConfig& config, oxa::IStorage* node, uint32_t tag) {
    oxa::Value value;
    if (tag == oxa::value_type::WString) {
        oxa::AssignWString(value, oxa::u16string_t());
    } else {
        oxa::AssignUInt32(value, 0);
    }
    const oxa::result_t rc = node->ReadValue("", &value, nullptr);
    if (oxa::Failed(rc)) config.RaiseError("Invalid node value", rc, __FILE__, __LINE__);
    // A type mismatch leaves as std::bad_cast without the node position that RaiseError would add.
    if (value.type != tag) throw std::bad_cast();
    return value;
}

}  // namespace

XmlConfig::XmlConfig(oxa::IServiceLocator* locator, const std::string& path) { Load(locator, path); }

// Returns false only when the file or its path does not exist; other failures throw. The file is
// opened before the parser is looked up, so a missing file gives false even with a null locator.
bool XmlConfig::TryLoad(oxa::IServiceLocator* locator, const std::string& path) {
    oxa::u16string_t wide;
    const oxa::result_t converted = oxa::Utf8ToUtf16Converter::AppendTo(path.data(), path.data() + path.size(), wide);
    if (oxa::Failed(converted)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, converted);

    const oxa::RefPtr<oxa::detail::FileIO> file = oxa::NewFileIO();
    const oxa::result_t opened =
        oxa::OpenFileByMode(file->descriptor(), wide, oxa::file_access::Read, oxa::file_mode::OpenExisting);
    if (opened == oxa::result::FileNotFound || opened == oxa::result::PathNotFound) return false;
    if (oxa::Failed(opened)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, opened)
            << "Error opening config file: '" << wide << "'";
    }

    oxa::RefPtr<oxa::IXmlStorageFactory> parser;
    const oxa::result_t found = locator ? oxa::GetService(locator, parser) : oxa::result::InvalidArgument;
    // A lookup that reports success but delivers no parser counts as a failure too, reported as
    // InterfaceNotSupported.
    if (oxa::Failed(found) || !parser) {
        throw oxa::GetInterfaceException(oxa::IXmlStorageFactory::iid, __FILE__, __LINE__,
                                         oxa::Failed(found) ? found : oxa::result::InterfaceNotSupported);
    }

    oxa::RefPtr<oxa::IStorage> root;
    oxa::XmlStorageErrorInfo error;
    const oxa::result_t parsed = parser->OpenDocumentWithErrorInfo(file.get(), true, root.Out(), &error);
    if (oxa::Failed(parsed)) {
        throw oxa::CheckResultFailedException(__FILE__, __LINE__, parsed)
            << "Error parsing config file '" << wide << "' at row " << static_cast<uint32_t>(error.line)
            << ", column " << static_cast<uint32_t>(error.column) << ": " << error.message;
    }
    // Replaced only after a successful parse, so a failed reload leaves the reader on its previous
    // document.
    m_node = std::move(root);
    return true;
}

// For callers that require the file: TryLoad's false becomes a NotFound exception carrying the
// path.
void XmlConfig::Load(oxa::IServiceLocator* locator, const std::string& path) {
    if (!TryLoad(locator, path)) {
        oxa::ResultCodeException e(__FILE__, __LINE__, oxa::result::NotFound);
        e << "File '";
        AppendConfigText(e, path);
        throw e << "' not found";
    }
}

// False means the child is absent, and out then keeps its former node. Any other failure throws
// with the position of this node, the parent.
bool XmlConfig::FindChild(const std::string& name, XmlConfig& out) const {
    oxa::RefPtr<oxa::IStorage> child;
    const oxa::result_t result = Held(m_node)->OpenNode(name.c_str(), child.Out());
    if (result == oxa::result::NotFound || result == oxa::result::PathNotFound) return false;
    if (oxa::Failed(result)) RaiseError("result", result, __FILE__, __LINE__);
    out.m_node = std::move(child);
    return true;
}

XmlConfig XmlConfig::GetSection(const std::string& name) const {
    XmlConfig section;
    if (!FindChild(name, section)) {
        oxa::CheckFailedException e(__FILE__, __LINE__);
        e << " '";
        AppendConfigText(e, name);
        throw e << "' section is missing";
    }
    return section;
}

uint32_t XmlConfig::GetNodesCount() const {
    uint32_t count = 0;
    const oxa::result_t rc = Held(m_node)->GetNodeCount(&count);
    if (oxa::Failed(rc)) RaiseError("m_node->GetNodesCount(count)", rc, __FILE__, __LINE__);
    return count;
}

XmlConfig XmlConfig::GetNode(uint32_t idx) const {
    oxa::RefPtr<oxa::IStorage> node;
    const oxa::result_t rc = Held(m_node)->OpenNodeByIndex(idx, node.Out());
    if (oxa::Failed(rc)) RaiseError("m_node->GetNode(idx, node.Ref())", rc, __FILE__, __LINE__);
    return XmlConfig(std::move(node));
}

// Asks twice: the call with a null buffer obtains the length, and the second fills a string of
// that size.
std::string XmlConfig::GetNodeName() const {
    oxa::IStorage* node = Held(m_node);
    uint32_t length = 0;
    oxa::result_t rc = node->GetName(nullptr, &length);
    // Thrown directly, because RaiseError builds its text through GetPositionText, which calls
    // this method again and would recurse.
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    std::string name(length, '\0');
    rc = node->GetName(name.data(), &length);
    if (oxa::Failed(rc)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, rc);
    // The second call may report a different length; the minimum trims the name but never extends
    // it past the buffer that was filled.
    name.resize(std::min<size_t>(length, name.size()));
    return name;
}

// Row and column are added only if the node offers IStoragePosition and that call succeeds. The
// result reads "at node 'a', row 3, column 5", or just the name part.
std::string XmlConfig::GetPositionText() const {
    std::string text = "at node '" + GetNodeName() + "'";
    oxa::RefPtr<oxa::IStoragePosition> position;
    uint32_t row = 0;
    uint32_t column = 0;
    if (oxa::Succeeded(oxa::Query(m_node.get(), position)) && position &&
        oxa::Succeeded(position->GetNodePosition(&row, &column))) {
        text += ", row " + std::to_string(row) + ", column " + std::to_string(column);
    }
    return text;
}

// Always throws. The caller passes its own file and line, so the exception points at the failed
// call and not at this helper.
void XmlConfig::RaiseError(const char* expression, oxa::result_t code, const char* file, int line) const {
    oxa::ResultCodeException e(file, line, code);
    e << expression << " ";
    AppendConfigText(e, GetPositionText());
    throw e << ": ";
}

oxa::u16string_t XmlConfig::GetString() const {
    oxa::Value value = ReadOwnValue(*this, Held(m_node), oxa::value_type::WString);
    return value.As<oxa::u16string_t>();
}

oxa::u16string_t XmlConfig::GetChildString(const std::string& name) const { return GetSection(name).GetString(); }

uint32_t XmlConfig::GetUInt32() const {
    return ReadOwnValue(*this, Held(m_node), oxa::value_type::UInt32).As<uint32_t>();
}

// Text with an unpaired surrogate throws in the conversion instead of yielding broken UTF-8.
std::string XmlConfig::GetUtf8String() const { return U16StringToStdString(GetString()); }

// Keeps the file, line and message of the caught exception and appends the node's position. The
// result is a CheckFailedException whatever type came in.
void XmlConfig::RaiseWithPosition(const oxa::Exception& e) const {
    oxa::CheckFailedException wrapped(e.file, e.line);
    wrapped << e.message << " ";
    AppendConfigText(wrapped, GetPositionText());
    throw wrapped;
}

// Both sides are folded, so "On" and "ON" match alike. Blanks are not trimmed, and an empty or
// unlisted word throws rather than counting as false.
bool ParseBool(const std::string& text) {
    const std::string upper = ToUpper(text);
    for (const char* word : {"1", "on", "true", "enable", "enabled", "yes"}) {
        if (SameWord(upper, word)) return true;
    }
    for (const char* word : {"0", "off", "false", "disable", "disabled", "no"}) {
        if (SameWord(upper, word)) return false;
    }
    oxa::CheckFailedException e(__FILE__, __LINE__);
    e << "Invalid boolean value: '";
    AppendConfigText(e, text);
    throw e << "'";
}

uint64_t ParseSize(const std::string& text) {
    // Group 1 holds the digits, group 2 the unit, and groups 3 to 6 tell b, kb, mb and gb apart;
    // the shift below depends on this order.
    static const boost::regex kSyntax("(\\d+)((b)|(kb)|(mb)|(gb))", boost::regex::perl | boost::regex::icase);
    const boost::smatch match = MatchValue(text, kSyntax, "size", "<number>(B|KB|MB|GB) format (like: '100KB' or '3MB')");
    uint64_t value = 0;
    if (!ParseDigits(match[1].str(), value)) InvalidInteger("size", text, match[1].str());
    // Units are powers of 1024: "100KB" is 100 << 10 = 102400, and "3MB" is 3 << 20 = 3145728.
    const int shift = match[3].matched ? 0 : match[4].matched ? 10 : match[5].matched ? 20 : 30;
    // Compared before shifting, as a shift drops high bits silently. For GB the largest accepted
    // number is 17179869183.
    if (value > (std::numeric_limits<uint64_t>::max() >> shift)) InvalidInteger("size", text, match[1].str());
    return value << shift;
}

uint32_t ParseTimeout(const std::string& text) {
    static const boost::regex kSyntax("(\\d+)((ms)|(sec))", boost::regex::perl | boost::regex::icase);
    const boost::smatch match = MatchValue(text, kSyntax, "timeout", "<number>(ms|sec) format (like: '300ms' or '10sec')");
    uint64_t value = 0;
    // Yields milliseconds: "300ms" stays 300 and "10sec" becomes 10000. The multiplication is
    // skipped when group 3, the ms unit, matched.
    const bool fits =
        ParseDigits(match[1].str(), value) && (match[3].matched || !__builtin_mul_overflow(value, 1000u, &value));
    // The result must fit 32 bits, so 4294967sec passes and 4294968sec is refused.
    if (!fits || value > std::numeric_limits<uint32_t>::max()) InvalidInteger("timeout", text, match[1].str());
    return static_cast<uint32_t>(value);
}

uint16_t ParseLogLevel(const std::string& text) {
    // The words must be upper case, since they are compared with the folded input. The level
    // numbers are repeated in LogLevelName and must stay in step.
    static constexpr std::pair<const char*, uint16_t> kLevels[] = {
        {"NON", 0}, {"ERR", 300}, {"WRN", 500}, {"INF", 700}, {"DBG", 800}, {"ANY", 1000},
    };
    const std::string upper = ToUpper(text);
    for (const auto& [word, level] : kLevels) {
        if (upper == word) return level;
    }
    oxa::CheckFailedException e(__FILE__, __LINE__);
    e << "Invalid log level value: '";
    AppendConfigText(e, text);
    throw e << "'. Allowed values: 'non', 'err', 'wrn', 'inf', 'dbg', 'any'";
}

std::string LogLevelName(uint16_t level) {
    switch (level) {
        case 0: return "NON";
        case 300: return "ERR";
        case 500: return "WRN";
        case 700: return "INF";
        case 800: return "DBG";
        case 1000: return "ANY";
        // A level without a name is returned as digits, such as "600", which ParseLogLevel does
        // not accept back.
        default: {
            std::ostringstream text;
            text << level;
            return text.str();
        }
    }
}

}  // namespace qv_sdk
