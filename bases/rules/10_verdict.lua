-- The verdict of the default bases, decided top to bottom; the first condition that holds wins.
-- Register 16 carries the verdict, the rate the score, and "X-Quorix-Method" the method.

local VERDICT_WHITE, VERDICT_BLACK, VERDICT_SPAM, VERDICT_PROBABLE, VERDICT_CLEAN = 1, 2, 3, 4, 6

local function ClientAddress(envelope)
    local ip = envelope and envelope.client_address
    if not ip or (ip.p1 == 0 and ip.p2 == 0 and ip.p3 == 0 and ip.p4 == 0) then return nil end
    return string.format("%d.%d.%d.%d", ip.p1, ip.p2, ip.p3, ip.p4)
end

-- The sender address and its domain, lower-cased; the angle brackets of MAIL FROM go.
local function Sender(envelope)
    local from = envelope and envelope.mail_from
    if type(from) ~= "string" or from == "" then return nil, nil end
    from = string.lower((from:gsub("^%s*<", ""):gsub(">%s*$", "")))
    return from, from:match("@(.+)$")
end

-- In the bases' list of that colour (Database:CheckReputation) or the user's.
local function Listed(ctx, white, address, sender, domain)
    local colour = white and 0 or 1
    if Database then
        for _, text in ipairs({address, sender, domain}) do
            if text and Database:CheckReputation(text, colour) then return true end
        end
    end
    if address and (white and ctx:IPInUserWhiteIPList() or not white and ctx:IPInUserBlackIPList()) then
        return true
    end
    if sender then
        if white then return ctx:EmailInUserWhiteEmailList(sender) end
        return ctx:EmailInUserBlackEmailList(sender)
    end
    return false
end

local function DnsblHit(ctx)
    local index = DNSBL_LIST_INDEX[1]
    if index and index >= 0 and ctx:DNSChecker_DNSBLResult(index) > 0 then return true end
    return ctx:DNSChecker_UserDNSBLResult() > 0
end

-- The number of terms of the category the filtration found. Global: rule chunks after this one
-- count their categories with it too.
function TermCount(ctx, category)
    if not ctx:CheckTermsByCategory(category) then return 0 end
    local digests = ctx:GetMD5OfWorkedTermsByCategory(category)
    if not digests or digests == "" then return 1 end
    local n = 0
    for _ in digests:gmatch("%S+") do n = n + 1 end
    return n
end

-- Archive attachments: the filtration does not read them, so the rules look for the terms of the
-- term documents (ARCHIVE_TERMS, written from them by the bases build) in their text files. An
-- archive inside an archive is opened too, to ARCHIVE_DEPTH levels; the archive reader bounds
-- what a member may expand to, and members above ARCHIVE_TEXT_BYTES are not read as text.
local ARCHIVE_DEPTH = 4
local ARCHIVE_TEXT_BYTES = 1 << 20

local function IsArchiveName(name)
    name = string.lower(name or "")
    for _, suffix in ipairs({".zip", ".rar", ".tar", ".arj"}) do
        if name:sub(-#suffix) == suffix then return true end
    end
    return false
end

-- The terms of ARCHIVE_TERMS by their first word, made when a session reads its first archive.
-- A term is tried only where a word of the text is its first word, so a text costs about its
-- number of words whatever the number of terms; trying every term over the whole text cost their
-- product, seconds for one large text file on a base of tens of thousands of terms. A term counts
-- where it stands as whole words; one that starts with no word character is looked for anywhere.
local WORD = "[^%s%p]+"
local archive_index, archive_loose

local function ArchiveIndex()
    if archive_index then return archive_index, archive_loose end
    archive_index, archive_loose = {}, {}
    for category, terms in pairs(ARCHIVE_TERMS) do
        for _, term in ipairs(terms) do
            local entry = {category = category, term = term}
            local first = term:match("^" .. WORD)
            if first then
                local bucket = archive_index[first] or {}
                archive_index[first] = bucket
                bucket[#bucket + 1] = entry
            else
                archive_loose[#archive_loose + 1] = entry
            end
        end
    end
    return archive_index, archive_loose
end

-- Counts each term of a text once, for its category.
local function CountTextTerms(text, counts)
    local index, loose = ArchiveIndex()
    local found = {}
    local function Found(entry)
        if found[entry] then return end
        found[entry] = true
        counts[entry.category] = (counts[entry.category] or 0) + 1
    end
    for at, word in text:gmatch("()(" .. WORD .. ")") do
        local bucket = index[word]
        if bucket then
            for _, entry in ipairs(bucket) do
                local term = entry.term
                local after = at + #term
                if text:sub(at, after - 1) == term and not text:sub(after, after):match(WORD) then Found(entry) end
            end
        end
    end
    for _, entry in ipairs(loose) do
        if string.find(text, entry.term, 1, true) then Found(entry) end
    end
end

-- mime.files skips the members' bytes: the archive is read here with them. Its files go with it,
-- so an inner archive is done with before the outer one is deleted.
local function CountArchiveTerms(stream, depth, counts)
    local archive = mime.Archive:new(stream)
    while true do
        local file, path = archive:NextFile(false)
        if not file then break end
        if IsArchiveName(path) then
            if depth < ARCHIVE_DEPTH then CountArchiveTerms(file, depth + 1, counts) end
        elseif file:GetSize() <= ARCHIVE_TEXT_BYTES then
            CountTextTerms(string.lower(file:GetText() or ""), counts)
        end
    end
    archive:delete()
end

-- The terms of each category found in the message's archives.
local function ArchiveTermCounts(ctx)
    local counts = {}
    if not mime or not ARCHIVE_TERMS then return counts end
    for attachment in mime.attachments(ctx) do
        if IsArchiveName(attachment:GetName()) then CountArchiveTerms(attachment, 1, counts) end
    end
    return counts
end

-- The key records of the message's DKIM signatures, asked in one resolve; each signature is
-- verified in the handler of its key's answer. A key that gives no record counts as a lasting
-- DNS failure.
DKIM_WAITING = {}
function DkimKeyAnswer(answer)
    local record = nil
    if answer:GetRecordsCount() > 0 then record = answer:GetRecord(0):GetData() end
    for _, entry in ipairs(DKIM_WAITING[string.lower(answer:GetDomain())] or {}) do
        if record then entry.status = entry.signature:Verify(record) end
    end
    return DnsResolver.Continue
end

local function VerifyDkim(ctx)
    AUTH.dkim = {}
    DKIM_WAITING = {}
    if DkimParser == nil or Resolver == nil or ctx:GetAttribute("use_DNS") ~= "1" then return end
    local signatures = DkimParser:GetResults()
    local entries = {}
    local signature = signatures:GetNext()
    while signature do
        local entry = {signature = signature, domain = signature:GetDomain(),
                       status = signature:GetParseStatus()}
        if entry.status == Dkim.DKIM_SUCCESS then
            entry.status = Dkim.DKIM_SELECTOR_DNS_PERM_FAILURE
            local name = string.lower(signature:GetSelector() .. "._domainkey." .. entry.domain)
            if not DKIM_WAITING[name] then
                DKIM_WAITING[name] = {}
                Resolver:AddRequest(name, "TXT", "DkimKeyAnswer")
            end
            table.insert(DKIM_WAITING[name], entry)
        end
        entries[#entries + 1] = entry
        signature = signatures:GetNext()
    end
    if next(DKIM_WAITING) then
        -- A host that sets no DNS time limit (0) gets the default, not a resolve that ends at once.
        local timeout = tonumber(ctx:GetAttribute("DNS_timeout_in_ms")) or 0
        Resolver:Resolve(timeout > 0 and timeout or 5000)
    end
    for _, entry in ipairs(entries) do
        AUTH.dkim[#AUTH.dkim + 1] = {status = entry.status, domain = entry.domain}
    end
    DKIM_WAITING = {}
end

-- The hosts of the URLs the message's images carry as QR codes; a black-listed one makes it spam.
local function QrCodeBlackListed(ctx)
    if not Database or ctx:SetQRCodeEnabled(true) ~= 0 or ctx:CallIVH() ~= 0 then return false end
    for i = 0, ctx:GetQRCodeUrlsCount() - 1 do
        local url = ctx:GetQRCodeUrl(i, 0)  -- the length is an in/out argument
        local host = url and string.lower(url):match("^%a[%w+.-]*://([^/:?#@]+)")
        if host and Database:CheckReputation(host, 1) then return true end
    end
    return false
end

local function Authenticate(ctx)
    AUTH = {spf = 0, spf_domain = "", dmarc = 0, dmarc_policy = "", dmarc_text = "", dkim = {}}
    VerifyDkim(ctx)
    if OptionValue(1000) == 0 then return end
    local spf = ctx:DNSChecker_SPFResult()
    AUTH.spf = spf
    AUTH.dmarc = spf
    AUTH.dmarc_text = "spf"
end

local function Decide(ctx)
    local envelope = ctx:GetEnvelope()
    local address = ClientAddress(envelope)
    local sender, domain = Sender(envelope)
    if Listed(ctx, true, address, sender, domain) then return VERDICT_WHITE, "white list", 0 end
    if Listed(ctx, false, address, sender, domain) then return VERDICT_BLACK, "black list", 100 end
    if address and DnsblHit(ctx) then return VERDICT_SPAM, "dnsbl", 95 end
    if QrCodeBlackListed(ctx) then return VERDICT_SPAM, "qr code", 95 end
    ctx:CallFilter()
    local archived = ArchiveTermCounts(ctx)
    local phishing = TermCount(ctx, "Phishing") + (archived.Phishing or 0)
    local spam = TermCount(ctx, "Spam") + (archived.Spam or 0)
    if phishing >= SPAM_TERMS_THRESHOLD then
        ctx:SetAttribute("CATEGORY", "Phishing")
        return VERDICT_SPAM, "phishing", 95
    end
    if spam >= SPAM_TERMS_THRESHOLD then return VERDICT_SPAM, "terms", 95 end
    if math.max(spam, phishing) >= PROBABLE_TERMS_THRESHOLD then return VERDICT_PROBABLE, "terms", 70 end
    return VERDICT_CLEAN, "none", 0
end

function Interpret(ctx)
    Authenticate(ctx)
    local verdict, method, rate = Decide(ctx)
    ctx:SetRegister(16, verdict)
    ctx:SetRate(rate)
    ctx:GetHeaders(0):AddHeader("X-Quorix-Method", method)
    ctx:AddExecutedRule(method, verdict)
end
