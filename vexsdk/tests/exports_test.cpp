/*
 * Holds the C interface to one fixed list of names, checked from two sides: the functions found in
 * the public header's text and the symbols exported by the built library. Adding or removing a
 * function means changing the list and its expected count as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <set>
#include <string>

#include "testing/module.h"
#include "testing/temp_dir.h"

namespace {

// Every function of the C interface.
const std::set<std::string> kDeclared = {
    "VEX_CreateEngine", "VEX_DestroyEngine", "VEX_InitializeInprocMode", "VEX_GetDatabaseDate",
    "VEX_IsOptionEnabled", "VEX_EnableOption", "VEX_DisableOption", "VEX_SetTimeout",
    "VEX_SetMaxAsyncCheckThreads", "VEX_SetCloudCacheSize", "VEX_ConfigureReputationFiltering", "VEX_AddToList",
    "VEX_GetDatabasesBackupSettings", "VEX_SetDatabasesBackupSettings", "VEX_SetProxySettings", "VEX_Update",
    "VEX_AutoUpdate", "VEX_PrepareMessage", "VEX_PrepareFile", "VEX_DestroyMessage", "VEX_MessageAddRecipient",
    "VEX_MessageSetMailFrom", "VEX_MessageSetHeloName", "VEX_MessageSetClientName", "VEX_MessageSetIp4Address",
    "VEX_MessageSetIp6Address", "VEX_ScanMessage", "VEX_ScanMessageAsync", "VEX_CancelAllAsyncScans",
    "VEX_WaitAllAsyncScans", "VEX_CancelAsyncScan", "VEX_WaitAsyncScan", "VEX_CheckIpReputation",
    "VEX_GetResultMethod", "VEX_GetResultRating", "VEX_GetResultError", "VEX_GetResultServiceHeaders",
    "VEX_GetMessageUrls", "VEX_DestroyCheckResult", "VEX_SetEventCallback", "VEX_GetEventCode",
    "VEX_GetEventSeverity", "VEX_GetEventMessage"};

// A reference to the same set, so a new entry above is expected in the library too.
const std::set<std::string>& kDefined = kDeclared;

TEST(SdkExports, HeaderDeclaresTheInterface) {
    const std::string header = vextest::ReadFile(VEX_SDK_HEADER);
    // Every "VEX_<name>(" of the header.
    std::set<std::string> found;
    for (size_t at = header.find("VEX_"); at != std::string::npos; at = header.find("VEX_", at + 1)) {
        size_t end = at + 4;
        while (end < header.size() && std::isalnum(static_cast<unsigned char>(header[end]))) ++end;
        // Underscores end the scan, so a constant such as VEX_E_BAD_PARAMETER stops at VEX_E, is
        // not followed by a parenthesis and is left out.
        if (end < header.size() && header[end] == '(') found.insert(header.substr(at, end - at));
    }
    EXPECT_EQ(found, kDeclared);
    // A set drops duplicates silently; the count reveals a name entered twice in place of another.
    EXPECT_EQ(kDeclared.size(), 43u);
}

TEST(SdkExports, LibraryExportsOnlyTheDefinedFunctions) {
    const auto exported = vextest::ExportedSymbols(std::filesystem::path(VEX_DIST_DIR) / "libvexsdk.so");
    const std::set<std::string> names(exported.begin(), exported.end());
    // Set equality fails for a missing function as well as for an extra exported symbol.
    EXPECT_EQ(names, kDefined);
    for (const auto& name : kDefined) EXPECT_TRUE(kDeclared.count(name)) << name;
}

}  // namespace
