// The Lua module "iputils": the address records, the envelope and the IpUtils functions.

#include <cstring>

#include "DIdavo/ip_utils.h"
#include "VEXEnvelope.h"
#include "lua_bindings.h"
#include "lua_modules.h"

namespace {

using tolua::field;
using tolua::method;
using tolua::overload;

// The braces value-initialise the record, so a rule does not start from indeterminate bytes; it
// fills in p and mask through the fields bound below.
VEXIP6Address CreateIPv6() {
    return VEXIP6Address{};
}

// Lua helpers added to IpUtils. Byte indexes start at 1, so the last IPv6 byte is p[16]. With p1
// to p4 equal to 192, 0, 2, 1 the IPv4 form gives "1.2.0.192.in-addr.arpa". The IPv6 form walks
// the bytes backwards and writes the low half of each first: 184 (0xb8) becomes "8.b.". Every
// digit brings its own trailing dot, so "ip6.arpa" is appended without one.
const char kEmbedded[] =
    "function IpUtils.get_ipv6_byte(ip, i)\n"
    "  return ip.p[i]\n"
    "end\n"
    "function IpUtils.format_reverse_ipv4(ip)\n"
    "  return string.format(\"%d.%d.%d.%d.in-addr.arpa\", ip.p4, ip.p3, ip.p2, ip.p1)\n"
    "end\n"
    "function IpUtils.format_reverse_ipv6(ip)\n"
    "  local parts = {}\n"
    "  for i = VEX_IP_V6_LEN, 1, -1 do\n"
    "    local byte = ip.p[i]\n"
    "    parts[#parts + 1] = string.format(\"%.1x.%.1x.\", byte % 16, math.floor(byte / 16))\n"
    "  end\n"
    "  return table.concat(parts) .. \"ip6.arpa\"\n"
    "end\n";

}  // namespace

int tolua_iputils_register(lua_State* L) {
    tolua::open(L);
    // These names are the same strings that lua_bindings.h ties to the C++ types; a mismatch would
    // separate the bound fields from their class.
    tolua::usertype(L, "VEXEnvelope");
    tolua::usertype(L, "VEXIPAddress");
    tolua::usertype(L, "VEXIP6Address");
    tolua::module(L, nullptr, false);
    tolua::beginmodule(L, nullptr);

    tolua::cclass(L, "VEXIPAddress", "VEXIPAddress", "", tolua::collect_copy<VEXIPAddress>);
    tolua::beginmodule(L, "VEXIPAddress");
    field<&VEXIPAddress::p1, "p1">::add(L);
    field<&VEXIPAddress::p2, "p2">::add(L);
    field<&VEXIPAddress::p3, "p3">::add(L);
    field<&VEXIPAddress::p4, "p4">::add(L);
    field<&VEXIPAddress::mask, "mask">::add(L);
    tolua::endmodule(L);
    // Registered between the classes at the outer level, so it is a global; format_reverse_ipv6
    // reads it by its bare name.
    tolua::constant(L, "VEX_IP_V6_LEN", 16);
    tolua::constant(L, "VEX_IP_V4_LEN", 4);
    tolua::cclass(L, "VEXIP6Address", "VEXIP6Address", "", tolua::collect_copy<VEXIP6Address>);
    tolua::beginmodule(L, "VEXIP6Address");
    tolua::array_field<&VEXIP6Address::p, "p">::add(L);
    field<&VEXIP6Address::mask, "mask">::add(L);
    tolua::endmodule(L);
    // No collector is given, unlike for the two address types: Lua does not free an envelope,
    // which stays owned outside it.
    tolua::cclass(L, "VEXEnvelope", "VEXEnvelope", "", nullptr);
    tolua::beginmodule(L, "VEXEnvelope");
    field<&VEXEnvelope::client_address, "client_address">::add(L);
    field<&VEXEnvelope::smtp_result_buffer, "smtp_result_buffer">::add(L);
    field<&VEXEnvelope::smtp_result_size, "smtp_result_size">::add(L);
    field<&VEXEnvelope::client_name, "client_name">::add(L);
    field<&VEXEnvelope::helo_name, "helo_name">::add(L);
    field<&VEXEnvelope::mail_from, "mail_from">::add(L);
    field<&VEXEnvelope::recipients, "recipients">::add(L);
    field<&VEXEnvelope::recipients_count, "recipients_count">::add(L);
    field<&VEXEnvelope::smtp_result_serialization_key, "smtp_result_serialization_key">::add(L);
    field<&VEXEnvelope::client_address_v6, "client_address_v6">::add(L);
    tolua::endmodule(L);

    tolua::module(L, "IpUtils", false);
    tolua::beginmodule(L, "IpUtils");
    // These three land in the IpUtils table, so rules must write IpUtils. before them, unlike the
    // two length constants above.
    tolua::constant(L, "FULLMATCH_IPV4_MASK_SIZE", 0);
    tolua::constant(L, "CLASS_A_IP_V4_MASK_SIZE", 10);
    tolua::constant(L, "CLASS_X_IP_V4_MASK_SIZE", 8);
    // One Lua name serves both address families. The last form is tried first, so the IPv6
    // function gets the call if the arguments fit it, and otherwise the IPv4 one does.
    tolua::function(L, "is_equal",
                    overload<method<&vex_ip_is_equal, "is_equal">, method<&vex_ip6_is_equal, "is_equal">>::fn);
    tolua::function(
        L, "is_in_range",
        overload<method<&vex_ip_is_in_range, "is_in_range">, method<&vex_ip6_is_in_range, "is_in_range">>::fn);
    tolua::function(L, "extract_ip_address",
                    overload<method<&vex_ip_extract_address, "extract_ip_address">,
                             method<&vex_ip6_extract_address, "extract_ip_address">>::fn);
    tolua::function(L, "determine_mask_size", method<&vex_ip_determine_mask_size, "determine_mask_size">::fn);
    tolua::function(L, "create_ip_v4", method<&vex_ip_create_v4, "create_ip_v4">::fn);
    tolua::function(L, "create_ip_v6", method<&CreateIPv6, "create_ip_v6">::fn);
    tolua::endmodule(L);

    // Has to follow the IpUtils block, because the chunk stores its functions in that table as it
    // runs.
    tolua::run_embedded(L, kEmbedded, sizeof kEmbedded - 1);
    tolua::endmodule(L);
    return 0;
}

int tolua_iputils_open(lua_State* L) {
    // The caller gets the status of OpenLuaModule; the 0 returned by the registration function is
    // only its count of Lua results.
    return OpenLuaModule(L, tolua_iputils_register, "iputils");
}
