#pragma once

// The SDK's reader of XML configuration files, and the value syntax of their texts: booleans,
// sizes, time-outs and trace-level words. Texts are matched whole, without trimming.

#include <cstdint>
#include <string>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/serialization/storage.h"

namespace qv_sdk {

// One node of a parsed configuration file: the document root after loading, or a section under
// it. Sections hold their own node reference and outlive the reader that produced them. Failures
// throw framework exceptions that name the file, or the node with its row and column.
class XmlConfig {
public:
    XmlConfig() = default;
    // Load, or the constructor throws.
    XmlConfig(oxa::IServiceLocator* locator, const std::string& path);

    // False when the file or its directory does not exist; throws on every other failure and
    // then keeps the previous root. The parser is the locator's oxa::IXmlStorageFactory.
    bool TryLoad(oxa::IServiceLocator* locator, const std::string& path);
    // A missing file throws oxa::ResultCodeException NotFound "File '<path>' not found".
    void Load(oxa::IServiceLocator* locator, const std::string& path);

    // False leaves `out` as it was.
    bool FindChild(const std::string& name, XmlConfig& out) const;
    // Absent throws oxa::CheckFailedException " '<name>' section is missing".
    XmlConfig GetSection(const std::string& name) const;
    uint32_t GetNodesCount() const;
    XmlConfig GetNode(uint32_t index) const;

    std::string GetNodeName() const;
    // "at node '<name>'", followed by ", row R, column C" where the node knows its position.
    std::string GetPositionText() const;
    // oxa::ResultCodeException "<expression> <position>: " with the code.
    [[noreturn]] void RaiseError(const char* expression, oxa::result_t code, const char* file, int line) const;

    oxa::u16string_t GetString() const;
    oxa::u16string_t GetChildString(const std::string& name) const;
    // Decimal or 0x-hexadecimal text; a node of another type throws std::bad_cast.
    uint32_t GetUInt32() const;

    // The node's text through `convert`. A framework exception on the way becomes
    // oxa::CheckFailedException with its message, a space and the position text; other
    // exceptions pass unchanged.
    template <typename T>
    T GetValue(T (*convert)(const std::string&)) const {
        try {
            return convert(GetUtf8String());
        } catch (const oxa::Exception& e) {
            RaiseWithPosition(e);
        }
    }

private:
    explicit XmlConfig(oxa::RefPtr<oxa::IStorage> node) : m_node(std::move(node)) {}
    std::string GetUtf8String() const;
    [[noreturn]] void RaiseWithPosition(const oxa::Exception& e) const;

    oxa::RefPtr<oxa::IStorage> m_node;
};

// 1, on, true, enable, enabled, yes / 0, off, false, disable, disabled, no, in any case; anything
// else throws oxa::CheckFailedException "Invalid boolean value: '<text>'".
bool ParseBool(const std::string& text);
// <digits>(B|KB|MB|GB) in any case, in bytes. A text of another form, or a number that does not
// fit 64 bits, throws std::runtime_error with the configuration-file text.
uint64_t ParseSize(const std::string& text);
// <digits>(ms|sec) in any case, in milliseconds; beyond 32 bits of milliseconds it throws as
// ParseSize does.
uint32_t ParseTimeout(const std::string& text);
// non 0, err 300, wrn 500, inf 700, dbg 800, any 1000, in any case; anything else throws
// oxa::CheckFailedException with the allowed words.
uint16_t ParseLogLevel(const std::string& text);
// The upper-case word of a level, or its decimal number.
std::string LogLevelName(uint16_t level);

}  // namespace qv_sdk
