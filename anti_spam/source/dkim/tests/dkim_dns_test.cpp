/*
 * Runs a DKIM check end to end from Lua: a script asks the resolver for the signature's key
 * record, and its answer handler passes the joined text to the signature. An external signer
 * command first writes a message and its key record to disk; the record becomes the zone of a
 * local DNS server and the message goes to the parser. Resolver, bridge, parser and Lua state are
 * built anew for each pass, while the one server spans both, so its query count covers the two
 * runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Dkim.h"
#include "ResolverToLua.h"
#include "resolver_impl.h"
#include "testing/dns/dns_server.h"
#include "tolua/tolua.h"

#include <lua.hpp>

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kSigned = std::string(VEX_TEST_BINARY_DIR) + "/signed";

// The key looked up as the rules look it up: the signature's "<s>._domainkey.<d>" TXT through
// "Resolver", verified in the answer's handler.
const char kRules[] = R"(
statuses = {}
function KeyAnswer(answer)
  local record = ""
  for i = 0, answer:GetRecordsCount() - 1 do record = record .. answer:GetRecord(i):GetData() end
  statuses[#statuses + 1] = pending:Verify(record)
  return DnsResolver.Continue
end
local signature = DkimParser:GetResults():GetNext()
pending = signature
Resolver:AddRequest(signature:GetSelector() .. "._domainkey." .. signature:GetDomain(), "TXT", "KeyAnswer")
Resolver:Resolve(3000)
return table.concat(statuses, ",")
)";

vextest::DnsZoneData KeyZone() {
    if (std::system((std::string(VEX_SYSTEM_PYTHON) + " " + VEX_DKIM_SIGNER + " " + kSigned).c_str()) != 0) {
        ADD_FAILURE() << "signer failed";
    }
    const std::string record = Read(kSigned + "/relaxed_relaxed_2048.txt");
    vextest::DnsZoneData zone;
    zone.zones = {"example.org"};
    vextest::DnsZoneData::Txt txt{"sel._domainkey.example.org", {}};
    // A TXT string holds at most 255 bytes, so a longer record is split: 600 bytes become 255, 255
    // and 90. The Lua handler joins the pieces with no separator.
    for (size_t at = 0; at < record.size(); at += 255) {
        txt.strings.push_back(record.substr(at, 255));
    }
    zone.txts.push_back(txt);
    return zone;
}

TEST(DkimDns, KeyFromTheServerVerifiesTheSignature) {
    vextest::DnsServer server(KeyZone());
    DnsResolver::SetTestServers(server.ServerCsv().c_str());
    for (const bool changed : {false, true}) {
        std::string message = Read(kSigned + "/relaxed_relaxed_2048.eml");
        if (changed) {
            message[message.rfind("test")] = 'b';
        }
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        DnsResolver::DNSResolver resolver;
        ResolverToLuaDetails::DnsResolverLua* bridge = nullptr;
        ASSERT_EQ(CreateDNSResolverLua(&bridge, &resolver, L, "Resolver"), 0);
        // Must be defined before the parser is created; without it the parser starts disabled and
        // there is no signature to walk.
        ASSERT_EQ(luaL_dostring(L, "function IsDkimEnabled() return true end"), LUA_OK);
        Dkim::ISignaturesParser* parser = nullptr;
        ASSERT_EQ(Dkim::CreateSignaturesParser(&parser, L, "DkimParser"), 0);
        parser->Process(message.data(), static_cast<int>(message.size()), true);
        ASSERT_EQ(tolua::begin_scope_protected(L), LUA_OK);
        ASSERT_EQ(luaL_dostring(L, kRules), LUA_OK) << lua_tostring(L, -1);
        EXPECT_STREQ(lua_tostring(L, -1), changed ? "-12.0" : "0.0");
        lua_pop(L, 1);
        ASSERT_EQ(tolua::end_scope_protected(L), LUA_OK);
        // Destroying the parser takes the Lua state, so it has to come before lua_close.
        Dkim::DestroySignaturesParser(parser, L);
        lua_close(L);
        DestroyDNSResolverLua(bridge);
    }
    DnsResolver::SetTestServers(nullptr);
    // One lookup for each pass: the second was not answered from a result kept from the first.
    EXPECT_EQ(server.QueryCount("sel._domainkey.example.org"), 2u);
}

}  // namespace
