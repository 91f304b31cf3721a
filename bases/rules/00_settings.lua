-- Settings of the default bases. The engine reads "OptionsDefault" and "RBLS" from this first
-- chunk only, so both stay here; everything else the engine and the check context call is
-- defined here or in the verdict chunk that follows.

-- Check options: id, key, default and range. The SDK passes 1000, 20, 16 to 19 and 29 with
-- every check; the rules read the values from the global "Options" the engine sets per check.
OptionsDefault = {
    {id = 1000, key = "dmarc", default = 1, min = 0, max = 1, default_str = ""},
    {id = 20, key = "obscene_filtration", default = 0, min = 0, max = 1, default_str = ""},
    {id = 16, key = "eastern_languages_chinese", default = 0, min = 0, max = 1, default_str = ""},
    {id = 17, key = "eastern_languages_japanese", default = 0, min = 0, max = 1, default_str = ""},
    {id = 18, key = "eastern_languages_korean", default = 0, min = 0, max = 1, default_str = ""},
    {id = 19, key = "eastern_languages_thai", default = 0, min = 0, max = 1, default_str = ""},
    {id = 29, key = "cyrillic_filtration", default = 1, min = 0, max = 1, default_str = ""},
}

-- DNS black lists under the reserved name .test: no check ever asks a public list. Operators add
-- real zones as user DNSBL lists.
RBLS = {
    {list_type = 1, {zone = "dnsbl.vex.test", weight = 95}},
    {list_type = 2, {zone = "surbl.vex.test", weight = 95}},
}

-- Real-time delivery: harmless timings and no servers, so nothing is polled.
LantrelConfig = {
    {id = 1, value = 300},   -- Compiler_CompileMinInterval, seconds
    {id = 12, value = 600},  -- Common_AliveUpdateInterval, seconds
    {id = 14, value = 3600}, -- HeartBeat_Timeout, seconds
    {id = 15, value = 30},   -- Transport_Timeout, seconds
}
LantrelConfig2 = {}

CFConfig = {break_words_on_hieroglyphs = true}

MinLongShinglesCount = 5

-- Terms found in one category that make a message spam, and probable spam.
SPAM_TERMS_THRESHOLD = 2
PROBABLE_TERMS_THRESHOLD = 1

-- The value of a check option for this check: "Options" first, then the default above.
function OptionValue(id)
    if type(Options) == "table" then
        for _, option in ipairs(Options) do
            if type(option) == "table" and option.opt_id == id then return option.opt_value end
        end
    end
    for _, option in ipairs(OptionsDefault) do
        if option.id == id then return option.default end
    end
    return 0
end

-- Limits the check context asks for; unknown names get 0.
CONFIG_PARAMETERS = {}
function ext_GetConfigParameter(name)
    return CONFIG_PARAMETERS[name] or 0
end

-- The whole URL is the part to check.
function ext_SafeUrl(url)
    return 0, #url
end

function IsIpAnalyzerEnabled()
    return false
end

-- The engine asks before each check, so the parser is there whether or not DNS is on; the
-- verdict chunk verifies only with DNS on.
function IsDkimEnabled()
    return true
end

-- Zones of "RBLS" go to the DNS checker; the index each list gets is kept for the verdict.
DNSBL_LIST_INDEX = {}
function PreprocessDNS(dns)
    dns:DNSChecker_AddIPFrom()
    dns:DNSChecker_AddHELO()
    dns:DNSChecker_AddMailFrom()
    dns:DNSChecker_AddSPF()
    for _, list in ipairs(RBLS) do
        for _, entry in ipairs(list) do
            dns:DNSChecker_AddRBL(entry.zone, entry.weight)
        end
        DNSBL_LIST_INDEX[list.list_type] = dns:DNSChecker_EndOfRBLs(list.list_type)
    end
end

-- The domains of the message for the cloud service: none in the default bases.
function GetDomainListForSGet()
    return {}
end

-- Authentication results as the last check left them (see the verdict chunk). With option 1000
-- off, nothing was checked: DMARC and SPF report 0 ("none").
AUTH = {spf = 0, spf_domain = "", dmarc = 0, dmarc_policy = "", dmarc_text = "", dkim = {}}

function GetDmarcAuthResult()
    return AUTH.dmarc, AUTH.dmarc_policy, AUTH.dmarc_text
end

function GetSpfAuthResult()
    return AUTH.spf, AUTH.spf_domain, ""
end

-- (status, d=) of each DKIM signature the last check verified; none with DNS off.
function GetDkimAuthResults()
    local position = 0
    return function()
        position = position + 1
        local result = (AUTH.dkim or {})[position]
        if result then return result.status, result.domain end
        return nil
    end
end

-- The sender addresses the checksum service may use: the client address only.
PQM_IPS = {}
PQM_POSITION = 0
function initPqmIpsIterator()
    PQM_POSITION = 0
end
function getIpsForPqmCount()
    return #PQM_IPS
end
function nextReceivedIpForPqm()
    PQM_POSITION = PQM_POSITION + 1
    return PQM_IPS[PQM_POSITION]
end
