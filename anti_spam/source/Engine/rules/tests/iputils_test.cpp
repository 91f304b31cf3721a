/*
 * Tests the IpUtils functions and the VEXEnvelope fields as scripts see them. Addresses are parsed
 * from text into objects the script creates first, then compared, formatted or read byte by byte.
 * Expected values come from a data file, from fixed tables and from inet_pton. The envelope test
 * works on a native struct inside a tolua scope and checks that writes from Lua reach it and that
 * access ends with the scope.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "LuaSession.h"
#include "VEXEnvelope.h"
#include "lua_bindings.h"
#include "test_bases.h"
#include "testing/engine/counting_allocator.h"
#include "tolua/tolua.h"

using namespace enginetest;

namespace {

class IputilsTest : public LuaSessionTest {};

TEST_F(IputilsTest, ReverseNamesMatchPython) {
    std::ifstream in(std::string(VEX_TEST_DATA_DIR) + "/reverse_pointers.txt");
    std::string address;
    std::string expected;
    int rows = 0;
    // Each row holds an address and its reverse name, separated by whitespace. A file that cannot
    // be opened gives no rows, and only the row count after the loop notices that.
    while (in >> address >> expected) {
        const bool v6 = address.find(':') != std::string::npos;
        // A colon marks IPv6 and decides which object is created and which formatter is called.
        // The Lua assert makes an address that fails to parse show up as an error text instead of
        // a name.
        const std::string code = v6 ? "local ip = IpUtils.create_ip_v6() assert(IpUtils.extract_ip_address('" + address +
                                          "', ip)) return IpUtils.format_reverse_ipv6(ip)"
                                    : "local ip = IpUtils.create_ip_v4() assert(IpUtils.extract_ip_address('" + address +
                                          "', ip)) return IpUtils.format_reverse_ipv4(ip)";
        // EvalLua takes an expression, so the statements are wrapped in a function that is called
        // on the spot.
        EXPECT_EQ(EvalLua(L, "(function() " + code + " end)()"), expected) << address;
        ++rows;
    }
    EXPECT_EQ(rows, 20);
}

TEST_F(IputilsTest, AddressFunctions) {
    // These helpers stay global for both tables below. The mask is set after the text has been
    // extracted, so the number passed in is the one that stands.
    ASSERT_EQ(RunLua(L,
                  "function v4(text, mask) local ip = IpUtils.create_ip_v4() IpUtils.extract_ip_address(text, ip) "
                  "ip.mask = mask or 0 return ip end "
                  "function v6(text) local ip = IpUtils.create_ip_v6() IpUtils.extract_ip_address(text, ip) return ip end"),
              "");
    struct Case {
        const char* expression;
        const char* value;
    } cases[] = {
        {"IpUtils.is_equal(v4('10.1.2.3', 8), v4('10.1.2.200', 0))", "true"},
        {"IpUtils.is_equal(v4('10.1.2.3'), v4('10.1.2.200'))", "false"},
        {"IpUtils.is_equal(v4('10.1.2.3'), nil)", "false"},
        {"IpUtils.is_equal(v6('2001:db8::1'), v6('2001:db8:0::1'))", "true"},
        {"IpUtils.is_in_range(v4('10.0.0.0'), v4('10.255.255.255'), v4('10.1.2.3'))", "true"},
        {"IpUtils.is_in_range(v4('10.255.255.255'), v4('10.0.0.0'), v4('10.1.2.3'))", "false"},
        {"IpUtils.is_in_range(v6('2001:db8::'), v6('2001:db8::ff'), v6('2001:db8::7'))", "true"},
        {"IpUtils.is_in_range(v6('2001:db8::ff'), v6('2001:db8::'), v6('2001:db8::7'))", "false"},
        {"IpUtils.determine_mask_size(v4('128.0.0.1'))", "8.0"},
        {"IpUtils.determine_mask_size(v4('127.0.0.1'))", "10.0"},
        {"IpUtils.extract_ip_address('not an address', v4('192.0.2.1'))", "false"},
        {"(function() local ip = v4('192.0.2.1') IpUtils.extract_ip_address('x', ip) "
         "return ip.p1 + ip.p2 + ip.p3 + ip.p4 + ip.mask end)()",
         "0.0"},
        {"(function() local ip = v4('192.0.2.1') return ip.p1 .. '/' .. ip.p4 .. '/' .. ip.mask end)()",
         "192.0/1.0/0.0"},
        {"IpUtils.extract_ip_address(nil, v4('192.0.2.1'))", "false"},
        {"IpUtils.get_ipv6_byte(v6('::1'), 16)", "1.0"},
        {"IpUtils.CLASS_A_IP_V4_MASK_SIZE + IpUtils.CLASS_X_IP_V4_MASK_SIZE + IpUtils.FULLMATCH_IPV4_MASK_SIZE",
         "18.0"},
        {"VEX_IP_V4_LEN + VEX_IP_V6_LEN", "20.0"},
        {"(function() local ip = v4('1.2.3.4') ip.p1 = 300.7 return ip.p1 end)()", "44.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EvalLua(L, c.expression), c.value) << c.expression;
    }
    // The array p takes indexes 1 to 16, so 0 and 17 are both refused. The fake table borrows the
    // metatable of p but holds an IPv4 address in '.self', and is refused because the type found
    // there is checked. create_ip_v4(1) shows that surplus arguments are errors too.
    struct ErrorCase {
        const char* code;
        const char* error;
    } errors[] = {
        {"local ip = v6('::1') ip.p[17] = 1", "array indexing out of range."},
        {"local ip = v6('::1') return ip.p[0]", "array indexing out of range."},
        {"local fake = setmetatable({['.self'] = v4('1.2.3.4')}, getmetatable(v6('::1').p)) return fake[16]",
         "invalid 'self' in accessing array 'p'"},
        {"local ip = v6('::1') return ip.p.x",
         "invalid type in array indexing.\n     value is 'string'; 'number' expected.\n"},
        {"local ip = v4('1.2.3.4') ip.p1 = 'x'",
         "invalid type in variable assignment.\n     value is 'string'; 'number' expected.\n"},
        {"IpUtils.is_equal(1, 2)",
         "error in function 'is_equal'.\n     argument #1 is 'number'; 'const VEXIPAddress' expected.\n"},
        {"IpUtils.create_ip_v4(1)",
         "error in function 'create_ip_v4'.\n     argument #1 is 'number'; '[no object]' expected.\n"},
        {"IpUtils.determine_mask_size(v6('::1'))",
         "error in function 'determine_mask_size'.\n     argument #1 is 'VEXIP6Address'; 'const VEXIPAddress' "
         "expected.\n"},
    };
    for (const ErrorCase& c : errors) {
        // The whole message is compared, including its line breaks and indentation, so any change
        // of wording in the binding shows up here.
        EXPECT_EQ(RunLua(L, c.code), c.error) << c.code;
    }
}

// The system's own parser is the reference. The inputs cover a shortened address, one with an
// embedded IPv4 part, one with a gap in the middle, and the one that is nothing but a gap.
TEST_F(IputilsTest, ExtractedBytesEqualInetPton) {
    for (const char* text : {"2001:db8::1", "::ffff:192.0.2.1", "fe80::1:2:3", "::"}) {
        unsigned char expected[16];
        ASSERT_EQ(inet_pton(AF_INET6, text, expected), 1);
        const std::string code = std::string("(function() local ip = IpUtils.create_ip_v6() IpUtils.extract_ip_address('") +
                                 text + "', ip) local t = {} for i = 1, 16 do t[i] = string.char(ip.p[i]) end " +
                                 "return table.concat(t) end)()";
        lua_settop(L, 0);
        ASSERT_EQ(RunLua(L, "bytes = " + code), "");
        lua_getglobal(L, "bytes");
        size_t length = 0;
        // Most of these addresses contain zero bytes, so the length is taken from Lua and the
        // content compared with memcmp; C string functions would stop at the first zero.
        const char* bytes = lua_tolstring(L, -1, &length);
        ASSERT_EQ(length, 16u);
        EXPECT_EQ(std::memcmp(bytes, expected, 16), 0) << text;
        lua_pop(L, 1);
    }
}

TEST_F(IputilsTest, EnvelopeFields) {
    // The braces zero every field, so a text pointer that is not set below stays null and reads as
    // nil in Lua.
    VEXEnvelope envelope{};
    // The four address bytes come first, then the mask.
    envelope.client_address = VEXIPAddress{192, 0, 2, 1, 0};
    envelope.client_name = "client.example";
    envelope.helo_name = "helo.example";
    envelope.mail_from = "a@example.org";
    envelope.recipients = "b@example.org";
    envelope.recipients_count = 1;
    // Index 15 here is index 16 in Lua, as the check near the end of the test shows.
    envelope.client_address_v6.p[15] = 1;
    // Opened before the object is handed over, so that the object belongs to this scope and loses
    // its validity when the scope ends.
    tolua::begin_scope(L);
    ASSERT_EQ(SetGlobalObject(L, "env", &envelope, "VEXEnvelope"), LUA_OK);
    EXPECT_EQ(EvalLua(L, "IpUtils.format_reverse_ipv4(env.client_address)"), "1.2.0.192.in-addr.arpa");
    EXPECT_EQ(EvalLua(L, "env.client_name .. ' ' .. env.helo_name .. ' ' .. env.mail_from .. ' ' .. env.recipients"),
              "client.example helo.example a@example.org b@example.org");
    EXPECT_EQ(EvalLua(L, "env.smtp_result_serialization_key"), "nil");
    // The numbers probe the conversion from double. 4294967298.9 loses its fraction and is 2^32 +
    // 2, which leaves 2 in 32 bits. 2^63 + 2^11 is the next double after 2^63 and lies above the
    // signed 64-bit range, so it has to arrive unchanged in an unsigned field.
    EXPECT_EQ(RunLua(L, "env.recipients_count = 4294967298.9 env.smtp_result_size = 2^63 + 2^11 "
                     "local ip = IpUtils.create_ip_v4() IpUtils.extract_ip_address('203.0.113.5', ip) "
                     "env.client_address = ip"),
              "");
    EXPECT_EQ(envelope.recipients_count, 2u);
    EXPECT_EQ(envelope.smtp_result_size, (uint64_t{1} << 63) + 2048);
    // Assigning the address changed the native struct itself: 203 and 5 are the outer bytes of
    // 203.0.113.5.
    EXPECT_EQ(envelope.client_address.p1, 203);
    EXPECT_EQ(envelope.client_address.p4, 5);
    // Scripts can read this text field but not assign it, even with a value of the right type.
    EXPECT_EQ(RunLua(L, "env.client_name = 'x'"), "invalid assignment to field 'client_name' of 'VEXEnvelope'");
    // An address field cannot be cleared with nil; it accepts only an address object.
    EXPECT_EQ(RunLua(L, "env.client_address = nil"),
              "invalid type in variable assignment.\n     value is 'nil'; 'const VEXIPAddress' expected.\n");
    EXPECT_EQ(EvalLua(L, "env.client_address_v6.p[16]"), "1.0");
    tolua::end_scope(L);
    // The global env still exists after the scope, and so does the struct, but the handle no
    // longer leads to it.
    EXPECT_EQ(RunLua(L, "return env.client_name"), "invalid 'self' in accessing variable 'client_name'");
}

}  // namespace
