-- The default rules in a plain Lua 5.3 state against a small fake of the rule-interface methods
-- they call: each row of the verdict table, top to bottom, and the functions the engine calls.
-- Usage: lua5.3 verdicts_test.lua RULES_FOLDER

local folder = assert(arg[1], "usage: verdicts_test.lua RULES_FOLDER")
dofile(folder .. "/00_settings.lua")
dofile(folder .. "/10_verdict.lua")

local failures = 0
local function check(condition, text)
    if not condition then
        failures = failures + 1
        io.stderr:write("FAIL: " .. text .. "\n")
    end
end

-- The bases' reputation lists.
local base_lists = {[0] = {}, [1] = {}}
Database = {}
function Database:CheckReputation(text, colour) return base_lists[colour][text] == true end

-- A check context with the given message facts; it records what the rules leave in it.
local function FakeContext(facts)
    local ctx = {registers = {}, attributes = {}, headers = {}, rate = nil, filtered = false}
    local ip = facts.ip or {0, 0, 0, 0}
    local envelope = {client_address = {p1 = ip[1], p2 = ip[2], p3 = ip[3], p4 = ip[4], mask = 0},
                      mail_from = facts.from or ""}
    function ctx:GetEnvelope() return envelope end
    function ctx:IPInUserWhiteIPList() return facts.user_white_ip == true end
    function ctx:IPInUserBlackIPList() return facts.user_black_ip == true end
    function ctx:EmailInUserWhiteEmailList(email) return facts.user_white_email == email end
    function ctx:EmailInUserBlackEmailList(email) return facts.user_black_email == email end
    function ctx:DNSChecker_DNSBLResult(index) return index == DNSBL_LIST_INDEX[1] and (facts.dnsbl or 0) or 0 end
    function ctx:DNSChecker_UserDNSBLResult() return facts.user_dnsbl or 0 end
    function ctx:DNSChecker_SPFResult() return facts.spf or 0 end
    function ctx:CallFilter() self.filtered = true return 0, false end
    function ctx:SetQRCodeEnabled(enabled) self.qr = enabled return 0 end
    function ctx:CallIVH() return facts.ivh_error or 0 end
    function ctx:GetQRCodeUrlsCount()
        assert(self.qr, "QR codes asked for before QR reading was on")
        return #(facts.qr_urls or {})
    end
    function ctx:GetQRCodeUrl(i, length) assert(length == 0) return (facts.qr_urls or {})[i + 1] end
    function ctx:CheckTermsByCategory(category)
        assert(self.filtered, "terms asked for before the filtration ran")
        return (facts.terms or {})[category] ~= nil, false
    end
    function ctx:GetMD5OfWorkedTermsByCategory(category)
        local n = (facts.terms or {})[category] or 0
        return string.rep("d41d8cd98f00b204e9800998ecf8427e", n, " ")
    end
    function ctx:SetRegister(index, value) self.registers[index] = value return true end
    function ctx:SetRate(rate) self.rate = rate return true end
    function ctx:SetAttribute(name, value) self.attributes[name] = value return true end
    function ctx:GetAttribute(name) return (facts.settings or {})[name] or self.attributes[name] end
    function ctx:AddExecutedRule() return 0 end
    ctx.archives = facts.archives or {}
    local top = {}
    function top:AddHeader(name, value) ctx.headers[#ctx.headers + 1] = {name, value} return true end
    function ctx:GetHeaders(which) assert(which == 0) return top end
    return ctx
end

-- The mime module over fake attachments and archive members, and the table the bases build writes.
local Stream = {}
Stream.__index = Stream
function Stream:GetName() return self.path end
function Stream:GetText() return self.text end
function Stream:GetSize() return #self.text end
local function Member(path, text_or_files)
    local files = type(text_or_files) == "table" and text_or_files or nil
    return setmetatable({path = path, text = files and "PK" or text_or_files, files = files or {}}, Stream)
end
mime = {}
function mime.attachments(ctx)
    local i = 0
    return function() i = i + 1 return ctx.archives[i] end
end
local open_archives = 0
mime.Archive = {}
mime.Archive.__index = mime.Archive
function mime.Archive:new(stream)
    open_archives = open_archives + 1
    return setmetatable({stream = stream, i = 0}, mime.Archive)
end
function mime.Archive:NextFile(skip)
    assert(skip == false, "the members' bytes are read")
    self.i = self.i + 1
    local file = self.stream.files[self.i]
    if file then return file, file.path end
end
function mime.Archive:delete() open_archives = open_archives - 1 end
ARCHIVE_TERMS = {Spam = {"casino", "casino bonus", "free money", "%100% free"}, Phishing = {"verify your account"}}
local function Nested(levels, inner)
    for i = levels, 1, -1 do inner = Member("level" .. i .. ".zip", {inner}) end
    return inner
end
local offer = Member("offer.txt", "Casino BONUS and free money inside")

-- As the engine does once per session: the DNS pre-processing run.
local zones = {}
local dns = {}
function dns:DNSChecker_AddIPFrom() end
function dns:DNSChecker_AddHELO() end
function dns:DNSChecker_AddMailFrom() end
function dns:DNSChecker_AddSPF() end
function dns:DNSChecker_AddRBL(zone, weight) zones[#zones + 1] = zone return 0 end
local next_index = 0
function dns:DNSChecker_EndOfRBLs(kind) next_index = next_index + 1 return next_index end
PreprocessDNS(dns)
check(zones[1] == "dnsbl.vex.test" and zones[2] == "surbl.vex.test", "PreprocessDNS hands over both zones")

base_lists[0]["192.0.2.10"] = true
base_lists[0]["friend@example.com"] = true
base_lists[1]["203.0.113.66"] = true
base_lists[1]["spam.example.net"] = true

local rows = {
    {"base white address", {ip = {192, 0, 2, 10}, dnsbl = 95}, 1, "white list", 0},
    {"base white sender", {ip = {198, 51, 100, 7}, from = "<Friend@Example.com>", terms = {Spam = 5}}, 1, "white list", 0},
    {"user white address", {ip = {198, 51, 100, 7}, user_white_ip = true, terms = {Spam = 5}}, 1, "white list", 0},
    {"white before black", {ip = {192, 0, 2, 10}, from = "x@spam.example.net"}, 1, "white list", 0},
    {"base black address", {ip = {203, 0, 113, 66}}, 2, "black list", 100},
    {"base black domain", {ip = {198, 51, 100, 7}, from = "a@spam.example.net"}, 2, "black list", 100},
    {"user black sender", {ip = {198, 51, 100, 7}, from = "bad@example.org", user_black_email = "bad@example.org"},
     2, "black list", 100},
    {"dnsbl", {ip = {198, 51, 100, 7}, dnsbl = 95, terms = {Spam = 1}}, 3, "dnsbl", 95},
    {"user dnsbl", {ip = {198, 51, 100, 7}, user_dnsbl = 50}, 3, "dnsbl", 95},
    {"qr code of a black-listed host", {qr_urls = {"https://example.org/", "HTTP://Spam.Example.NET:8080/offer"}},
     3, "qr code", 95},
    {"qr code after the dnsbl", {ip = {198, 51, 100, 7}, dnsbl = 95, qr_urls = {"http://spam.example.net/"}},
     3, "dnsbl", 95},
    {"qr code of another host", {qr_urls = {"http://example.org/spam.example.net"}, terms = {Spam = 1}}, 4, "terms", 70},
    {"qr codes unread", {qr_urls = {"http://spam.example.net/"}, ivh_error = 13}, 6, "none", 0},
    {"spam terms", {ip = {198, 51, 100, 7}, terms = {Spam = 2}}, 3, "terms", 95},
    {"phishing terms", {ip = {198, 51, 100, 7}, terms = {Phishing = 3, Spam = 2}}, 3, "phishing", 95},
    {"probable spam", {ip = {198, 51, 100, 7}, terms = {Spam = 1}}, 4, "terms", 70},
    {"probable phishing", {terms = {Phishing = 1}}, 4, "terms", 70},
    {"spam terms in a zip", {archives = {Member("a.zip", {offer})}}, 3, "terms", 95},
    {"one term in a zip, one in the text", {terms = {Spam = 1}, archives = {Member("a.ZIP", {Member("x.txt", "free money")})}},
     3, "terms", 95},
    {"zips nested to the depth", {archives = {Nested(4, offer)}}, 3, "terms", 95},
    {"zips nested beyond the depth", {archives = {Nested(5, offer)}}, 6, "none", 0},
    {"terms in an attachment that is no archive", {archives = {Member("a.txt", {offer})}}, 6, "none", 0},
    -- Whole words only, each term once however often it stands; ARCHIVE_TERMS holds "100% free",
    -- which starts with no word character, and "casino bonus" beside "casino".
    {"terms inside longer words", {archives = {Member("a.zip", {Member("x.txt", "CASINOS, carefree money")})}},
     6, "none", 0},
    {"one term many times", {archives = {Member("a.zip", {Member("x.txt", "free money, free money")})}},
     4, "terms", 70},
    {"terms across lines and punctuation", {archives = {Member("a.zip", {Member("x.txt", "(Casino bonus)\n%100% free")})}},
     3, "terms", 95},
    {"none", {ip = {198, 51, 100, 7}, from = "someone@example.org"}, 6, "none", 0},
    {"no address, dnsbl ignored", {dnsbl = 95}, 6, "none", 0},
}
for _, row in ipairs(rows) do
    local name, facts, register, method, rate = row[1], row[2], row[3], row[4], row[5]
    local ctx = FakeContext(facts)
    Interpret(ctx)
    check(ctx.registers[16] == register, name .. ": register 16 is " .. tostring(ctx.registers[16]))
    check(ctx.rate == rate, name .. ": rate is " .. tostring(ctx.rate))
    check(#ctx.headers == 1 and ctx.headers[1][1] == "X-Quorix-Method" and ctx.headers[1][2] == method,
          name .. ": method is " .. tostring(ctx.headers[1] and ctx.headers[1][2]))
    check((ctx.attributes.CATEGORY == "Phishing") == (method == "phishing"), name .. ": CATEGORY")
    check(open_archives == 0, name .. ": every archive deleted")
end

-- Option 1000 decides whether the authentication results are reported.
Options = {{opt_id = 1000.0, opt_value = 0}}
Interpret(FakeContext({spf = 1}))
check(GetSpfAuthResult() == 0 and GetDmarcAuthResult() == 0, "DMARC off reports nothing")
Options = {{opt_id = 1000.0, opt_value = 1}}
Interpret(FakeContext({spf = 1}))
check(GetSpfAuthResult() == 1 and GetDmarcAuthResult() == 1, "DMARC on reports the SPF result")
Options = nil

-- Everything the engine and the check context call is there and answers in its shape.
for _, name in ipairs({"Interpret", "PreprocessDNS", "IsIpAnalyzerEnabled", "IsDkimEnabled", "GetDmarcAuthResult",
                       "GetSpfAuthResult", "GetDkimAuthResults", "GetDomainListForSGet", "ext_GetConfigParameter",
                       "ext_SafeUrl", "initPqmIpsIterator", "getIpsForPqmCount", "nextReceivedIpForPqm"}) do
    check(type(_G[name]) == "function", name .. " is a function")
end
for _, name in ipairs({"OptionsDefault", "RBLS", "CFConfig", "LantrelConfig", "LantrelConfig2"}) do
    check(type(_G[name]) == "table", name .. " is a table")
end
check(type(MinLongShinglesCount) == "number", "MinLongShinglesCount is a number")
local ids = {}
for _, option in ipairs(OptionsDefault) do ids[option.id] = true end
for _, id in ipairs({1000, 20, 16, 17, 18, 19, 29}) do check(ids[id], "option " .. id .. " is listed") end
check(IsDkimEnabled() == true, "DKIM signatures are always parsed")
check(type(GetDkimAuthResults()) == "function" and GetDkimAuthResults()() == nil, "DKIM iterator ends at once")
-- DKIM: with DNS on, every usable signature's key is asked once in one resolve and verified in
-- the answer's handler; with DNS off nothing is asked.
local function FakeSignature(selector, domain, parse_status, verdict)
    local signature = {}
    function signature:GetSelector() return selector end
    function signature:GetDomain() return domain end
    function signature:GetParseStatus() return parse_status end
    function signature:Verify(record) assert(record == "v=DKIM1; p=KEY") return verdict end
    return signature
end
local function FakeDkim(signatures)
    local parser = {}
    function parser:GetResults()
        local i = 0
        return {GetNext = function() i = i + 1 return signatures[i] end}
    end
    return parser
end
local asked = {}
local resolves = 0
Resolver = {}
function Resolver:AddRequest(name, kind, handler) asked[#asked + 1] = name .. " " .. kind .. " " .. handler return 0 end
function Resolver:Resolve()
    resolves = resolves + 1
    for _, line in ipairs(asked) do
        local name = line:match("^(%S+)")
        if name ~= "gone._domainkey.example.net" then
            _G[line:match("(%S+)$")]({GetRecordsCount = function() return 1 end, GetDomain = function() return name end,
                                      GetRecord = function() return {GetData = function() return "v=DKIM1; p=KEY" end} end})
        end
    end
    return 0
end
Dkim = {DKIM_SUCCESS = 0, DKIM_SELECTOR_DNS_PERM_FAILURE = -10}
DnsResolver = {Continue = 0}
DkimParser = FakeDkim({FakeSignature("s1", "example.org", 0, 0), FakeSignature("s1", "EXAMPLE.org", 0, -2),
                       FakeSignature("s2", "example.org", -15, 0), FakeSignature("gone", "example.net", 0, 0)})
Interpret(FakeContext({settings = {use_DNS = "1"}}))
local results = {}
for status, domain in GetDkimAuthResults() do results[#results + 1] = status .. "/" .. domain end
check(table.concat(results, ",") == "0/example.org,-2/EXAMPLE.org,-15/example.org,-10/example.net",
      "DKIM results per signature: " .. table.concat(results, ","))
check(#asked == 2 and resolves == 1, "each key asked once, in one resolve")
asked, resolves = {}, 0
Interpret(FakeContext({settings = {use_DNS = "0"}}))
check(GetDkimAuthResults()() == nil and #asked == 0 and resolves == 0, "DNS off: no DKIM results, nothing asked")
DkimParser, Resolver, Dkim, DnsResolver = nil, nil, nil, nil

check(next(GetDomainListForSGet()) == nil, "no domains")
local first, last = ext_SafeUrl("http://a.test/")
check(first == 0 and last == 14, "the whole URL is safe to check")
check(ext_GetConfigParameter("anything") == 0, "unknown parameters are 0")
initPqmIpsIterator()
check(getIpsForPqmCount() == 0, "no sender addresses for the checksum service")

if failures > 0 then
    io.stderr:write(failures .. " failure(s)\n")
    os.exit(1)
end
print("verdict table: " .. #rows .. " rows pass")
