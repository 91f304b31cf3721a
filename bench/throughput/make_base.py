#!/usr/bin/env python3
"""Writes a base of production size: term documents of many categories with their sample texts,
hundreds of rules of every kind the default rules use, large white and black lists, and the
settings of the default bases with three DNS zones. The sources go to OUTPUT/sources, the update
folder to OUTPUT/update, the compiled base to OUTPUT/bench.base, and what the message writer
needs to know of the base (terms, listed names, zones) to OUTPUT/base.json. One seed, one update
folder."""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
from xml.sax.saxutils import quoteattr, escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bases"))
import make_update  # noqa: E402

DEFAULT_RULES = os.path.join(HERE, "..", "..", "bases", "rules")
# A release time of our own, so the update folder depends on the seed alone.
RELEASED = 1767225600

DNSBL_ZONES = [("dnsbl.vex.test", 95), ("dnsbl2.vex.test", 60)]
SURBL_ZONE = ("surbl.vex.test", 95)

TOPICS = ["Casino", "Pharmacy", "Loans", "Dating", "Crypto", "Lottery", "Replica", "Diet", "Seo",
          "Stocks", "Jobs", "Travel", "Software", "Insurance", "Mortgage", "Education", "Adult",
          "Gifts", "Inheritance", "Charity", "Hosting", "Leads", "Tickets", "Realty", "Auto",
          "Fashion", "Health", "Betting", "Forex"]
CATEGORIES = ["Spam", "Phishing"] + ["%s%s" % (t, lang) for t in TOPICS for lang in ("En", "Ru")]

LATIN_ONSETS = ["b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
                "z", "br", "cl", "cr", "dr", "fl", "gr", "pl", "pr", "st", "str", "th", "tr", "sh", "ch"]
LATIN_VOWELS = ["a", "e", "i", "o", "u", "ea", "ou", "ai", "io", "y"]
LATIN_CODAS = ["", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck", "ng", "x"]
CYRILLIC_ONSETS = ["б", "в", "г", "д", "ж", "з", "к", "л", "м", "н", "п", "р", "с", "т", "ф", "х",
                   "ц", "ч", "ш", "бр", "гр", "др", "кр", "пр", "ст", "тр", "сл", "зв"]
CYRILLIC_VOWELS = ["а", "е", "и", "о", "у", "ы", "я", "ю", "ё"]
CYRILLIC_CODAS = ["", "", "н", "р", "с", "т", "л", "м", "й", "к", "ст", "нь"]


class Words:
    """Seeded plausible words of both alphabets."""

    def __init__(self, rng, count):
        self.en = self._make(rng, count, LATIN_ONSETS, LATIN_VOWELS, LATIN_CODAS)
        self.ru = self._make(rng, count, CYRILLIC_ONSETS, CYRILLIC_VOWELS, CYRILLIC_CODAS)

    @staticmethod
    def _make(rng, count, onsets, vowels, codas):
        words = set()
        while len(words) < count:
            syllables = rng.choice((1, 2, 2, 3, 3, 4))
            word = "".join(rng.choice(onsets) + rng.choice(vowels) for _ in range(syllables))
            words.add(word + rng.choice(codas))
        return sorted(words)

    def text(self, rng, lang, n):
        words = self.en if lang == "en" else self.ru
        return " ".join(rng.choice(words) for _ in range(n))


def spread(rng, total, parts):
    """`total` split over `parts` on a long-tailed spread, each part at least one."""
    shares = [rng.paretovariate(1.2) for _ in range(parts)]
    scale = (total - parts) / sum(shares)
    counts = [1 + int(s * scale) for s in shares]
    counts[0] += total - sum(counts)
    return counts


def term_weight(rng):
    # Most terms count a little; a few decide alone.
    return rng.choices((5, 10, 20, 30, 50, 80, 100), weights=(20, 30, 20, 12, 10, 5, 3))[0]


def pick_terms(rng, words, total, terms, seen):
    """Adds `total` new terms to `terms` (category, then language, then text and weight)."""
    for name, count in zip(CATEGORIES, spread(rng, total, len(CATEGORIES))):
        lang_of = "ru" if name.endswith("Ru") else "en"
        added = 0
        while added < count:
            lang = lang_of if name.endswith(("En", "Ru")) else rng.choice(("en", "ru"))
            text = words.text(rng, lang, rng.choices((1, 2, 3, 4), weights=(25, 40, 25, 10))[0])
            # The filtration reads ё as е: two terms that differ only there are one.
            key = text.replace("ё", "е")
            if key in seen:
                continue
            seen.add(key)
            terms[name][lang].append((text, term_weight(rng)))
            added += 1


def write_terms(folder, seed, words, term_count, more_terms, sample_count):
    """One document per category; returns the terms of each category. The terms of a base with
    more terms are those of the smaller one and more, so its checks find the same terms."""
    os.makedirs(folder)
    terms = {name: {"en": [], "ru": []} for name in CATEGORIES}
    seen = set()
    pick_terms(random.Random("%d-terms" % seed), words, term_count, terms, seen)
    if more_terms:
        pick_terms(random.Random("%d-more-terms" % seed), words, more_terms, terms, seen)
    rng = random.Random("%d-samples" % seed)
    by_category = {}
    for index, (name, sample_total) in enumerate(zip(CATEGORIES, spread(rng, sample_count, len(CATEGORIES)))):
        lang_of = "ru" if name.endswith("Ru") else "en"
        by_category[name] = [t for lang in ("en", "ru") for t, _ in terms[name][lang]]
        lines = ['<?xml version="1.0" encoding="utf-8"?>',
                 '<CFDoc xmlns="urn:vex:cfdoc:1.0" version="1.0" title=%s>' % quoteattr(name + " terms"),
                 '  <Category ID=%s title=%s rellimit="%d">' % (quoteattr(name), quoteattr(name),
                                                                 rng.choice((1, 1, 2, 40)))]
        # One term list a category; a term of the other language says so.
        lines.append('    <Terms lang="%s" morph="none" where="all" weight="50">' % lang_of)
        for lang in ("en", "ru"):
            other = "" if lang == lang_of else ' lang="%s"' % lang
            lines.extend('      <Term text=%s weight="%d"%s/>' % (quoteattr(t), w, other) for t, w in terms[name][lang])
        lines.append("    </Terms>")
        lines.append('    <Samples type="text/xml" lang="%s">' % lang_of)
        for _ in range(sample_total):
            lines.append("      <Sample><Subject>%s</Subject><Body>%s</Body></Sample>" % (
                escape(words.text(rng, lang_of, rng.randint(3, 8))),
                escape(words.text(rng, lang_of, rng.randint(40, 160)))))
        lines.append("    </Samples>")
        lines += ["  </Category>", "</CFDoc>", ""]
        with open(os.path.join(folder, "%02d_%s.xml" % (index, name.lower())), "w", encoding="utf-8",
                  newline="\n") as out:
            out.write("\n".join(lines))
    return by_category


def domain(rng, words):
    return "%s-%s.%s" % (rng.choice(words.en), rng.choice(words.en), rng.choice(("test", "example", "invalid")))


def write_lists(folder, rng, words, names, ranges):
    """White and black lists: `names` addresses and domains, `ranges` address ranges."""
    os.makedirs(folder)
    lists = {}
    # Names of one colour, half addresses and half domains; ranges in the benchmarking block
    # 198.18.0.0/15 (white) and 10.0.0.0/8 (black).
    for colour in ("white", "black"):
        entries = set()
        while len(entries) < names // 2:
            d = domain(rng, words)
            entries.add(d if rng.random() < 0.5 else "%s@%s" % (rng.choice(words.en), d))
        lists[colour + ".dn"] = sorted(entries)
    for name, first in (("white.ip", (198, 18, 19)), ("black.ip", (10, 0, 255))):
        entries = set()
        while len(entries) < ranges // 2:
            entries.add("%d.%d.%d.%d/%d" % (first[0], rng.randint(first[1], first[2]), rng.randint(0, 255),
                                            rng.randint(0, 255), rng.choice((24, 28, 32))))
        lists[name] = sorted(entries)
    for name, entries in lists.items():
        with open(os.path.join(folder, name), "w", newline="\n") as out:
            out.write("\n".join(entries) + "\n")
    return lists


def settings_chunk():
    """The default settings with three zones: two address lists and one of URL domains."""
    with open(os.path.join(DEFAULT_RULES, "00_settings.lua"), encoding="utf-8") as f:
        text = f.read()
    zones = "RBLS = {\n    {list_type = 1, %s},\n    {list_type = 2, {zone = \"%s\", weight = %d}},\n}\n" % (
        ", ".join('{zone = "%s", weight = %d}' % z for z in DNSBL_ZONES), SURBL_ZONE[0], SURBL_ZONE[1])
    replaced, n = re.subn(r"^RBLS = \{\n.*?^\}\n", zones, text, flags=re.M | re.S)
    if n != 1:
        raise SystemExit("make_base: no RBLS table in 00_settings.lua")
    return replaced


def lua(text):
    return make_update.lua_string(text)


def lua_set(items):
    return "{" + ", ".join("[%s] = true" % lua(i) for i in items) + "}"


def rules_chunk(rng, words, count, lists, hosts):
    """`count` rules of the shapes the default rules use, each scoring the message."""
    header_names = ["X-Mailer", "Reply-To", "List-Unsubscribe", "X-Priority", "Message-ID", "From",
                    "Content-Type", "Organization"]
    black_names = lists["black.dn"]
    rules = []
    kinds = ["header", "subject", "category", "url", "sender", "dnsbl", "surbl", "reputation", "size"]
    for n in range(count):
        kind = kinds[n % len(kinds)]
        score = rng.choice((5, 10, 15, 25, 40))
        wanted = None
        if kind == "header":
            body = ("local h = ctx:GetHeaders(0)\n        h:SetIteratorStart()\n"
                    "        local v = h:GetHeaderValue(%s)\n"
                    "        return v and string.find(string.lower(v), %s, 1, true) ~= nil") % (
                lua(rng.choice(header_names)), lua(rng.choice(words.en)))
        elif kind == "subject":
            body = ("local s = ctx:GetSubjectUTF8(0)\n"
                    "        return s and string.find(string.lower(s), %s, 1, true) ~= nil") % (
                lua(rng.choice((words.en, words.ru))[rng.randrange(2000)]))
        elif kind == "category":
            body = "return TermCount(ctx, %s) >= %d" % (lua(rng.choice(CATEGORIES)), rng.choice((1, 2, 3)))
        elif kind == "url":
            wanted = lua_set(rng.sample(hosts, 20))
            body = ("ctx:MsgUrlsIteratorStart(true)\n"
                    "        local url = ctx:GetMsgUrl(0)\n        while url do\n"
                    "            local host = string.match(string.lower(url), \"^%%a+://([^/:?#]+)\")\n"
                    "            if host and wanted[host] then return true end\n"
                    "            url = ctx:GetMsgUrl(0)\n        end\n        return false")
        elif kind == "sender":
            body = ("local envelope = ctx:GetEnvelope()\n"
                    "        local from = envelope and envelope.mail_from\n"
                    "        local d = type(from) == \"string\" and string.match(string.lower(from), \"@([^>]+)\")\n"
                    "        return d ~= nil and wanted[d] == true")
            wanted = lua_set(d.split("@")[-1] for d in rng.sample(black_names, 30))
        elif kind == "dnsbl":
            body = "return ListHit(ctx, 1)"
        elif kind == "surbl":
            body = "return ListHit(ctx, 2)"
        elif kind == "reputation":
            body = ("local h = ctx:GetHeaders(0)\n        h:SetIteratorStart()\n"
                    "        local v = h:GetHeaderValue(\"Reply-To\")\n"
                    "        local d = v and string.match(string.lower(v), \"@([%%w%%.%%-]+)\")\n"
                    "        return d ~= nil and Database ~= nil and Database:CheckReputation(d, 1)")
        else:
            # Size alone says little: these only tip a message that others already scored.
            score = 1
            body = "return ctx:GetMsgSize() > %d" % rng.choice((50000, 200000, 1000000))
        rule = "Rule(%s, %d, function(ctx)\n        %s\n    end)" % (lua("R%04d_%s" % (n, kind)), score, body)
        # A rule's own table is made once, when the chunk runs, not in every check.
        rules.append("do\n    local wanted = %s\n    %s\nend" % (wanted, rule) if wanted else rule)
    head = """-- Written by make_base.py: the rules of the benchmark base. Each scores the message; a
-- clean verdict of the default rules turns into probable spam past RULES_THRESHOLD.
RULES = {}
RULES_THRESHOLD = 60

function Rule(name, score, test)
    RULES[#RULES + 1] = {name = name, score = score, test = test}
end

function ListHit(ctx, list_type)
    local index = DNSBL_LIST_INDEX[list_type]
    if not index or index < 0 then return false end
    if list_type == 1 then return ctx:DNSChecker_DNSBLResult(index) > 0 end
    return ctx:DNSChecker_SURBLResult(index) > 0
end

"""
    tail = """

local DefaultInterpret = Interpret
function Interpret(ctx)
    DefaultInterpret(ctx)
    local score = 0
    for _, rule in ipairs(RULES) do
        if rule.test(ctx) then
            score = score + rule.score
            ctx:AddExecutedRule(rule.name, rule.score)
        end
    end
    if ctx:GetRegister(16) == 6 and score >= RULES_THRESHOLD then
        ctx:SetRegister(16, 4)
        ctx:SetRate(70)
    end
end
"""
    return head + "\n".join(rules) + tail


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--squeeze", required=True)
    parser.add_argument("--compile", required=True, help="vex-compile")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--terms", type=int, default=50000)
    parser.add_argument("--more-terms", type=int, default=0, help="terms on top of those of --terms")
    parser.add_argument("--samples", type=int, default=5000)
    parser.add_argument("--rules", type=int, default=600)
    parser.add_argument("--names", type=int, default=100000, help="white and black addresses and domains")
    parser.add_argument("--ranges", type=int, default=10000, help="white and black address ranges")
    args = parser.parse_args()

    # Each part draws from a generator of its own, so a base with more terms or rules keeps the
    # lists, hosts and first rules of the smaller one.
    words = Words(random.Random("%d-words" % args.seed), 20000)
    sources = os.path.join(args.output, "sources")
    shutil.rmtree(sources, ignore_errors=True)
    os.makedirs(os.path.join(sources, "rules"))
    by_category = write_terms(os.path.join(sources, "terms"), args.seed, words, args.terms, args.more_terms,
                              args.samples)
    rng = random.Random("%d-lists" % args.seed)
    lists = write_lists(os.path.join(sources, "lists"), rng, words, args.names, args.ranges)
    hosts = sorted({domain(rng, words) for _ in range(2000)})
    chunks = {"00_settings.lua": settings_chunk(),
              "10_verdict.lua": open(os.path.join(DEFAULT_RULES, "10_verdict.lua"), encoding="utf-8").read(),
              "20_rules.lua": rules_chunk(random.Random("%d-rules" % args.seed), words, args.rules, lists, hosts)}
    for name, text in chunks.items():
        with open(os.path.join(sources, "rules", name), "w", encoding="utf-8", newline="\n") as out:
            out.write(text)

    update = os.path.join(args.output, "update")
    make_update.write_update(sources, update, args.squeeze, RELEASED, True)
    base = os.path.join(args.output, "bench.base")
    started = time.monotonic()
    subprocess.run([args.compile, update, args.output, base, "--flags", "1", "0"], check=True,
                   stdout=subprocess.DEVNULL)
    compile_seconds = time.monotonic() - started

    rng = random.Random("%d-picks" % args.seed)
    listed_ips = ["%s.%d" % (r.split("/")[0].rsplit(".", 1)[0], rng.randint(1, 254))
                  for r in rng.sample(lists["black.ip"], 50)]
    dnsbl_ips = ["203.0.113.%d" % i for i in range(1, 100)]
    with open(os.path.join(args.output, "base.json"), "w", encoding="utf-8") as out:
        json.dump({"seed": args.seed, "terms": by_category, "hosts": hosts,
                   "surbl_hosts": hosts[:100], "dnsbl_ips": dnsbl_ips,
                   "dnsbl_zones": [z for z, _ in DNSBL_ZONES], "surbl_zone": SURBL_ZONE[0],
                   "white_names": rng.sample(lists["white.dn"], 200), "black_names": rng.sample(lists["black.dn"], 200),
                   "white_ips": [r.split("/")[0] for r in rng.sample(lists["white.ip"], 50)],
                   "black_ips": listed_ips, "compile_seconds": compile_seconds,
                   "base_bytes": os.path.getsize(base)}, out, ensure_ascii=False)
    print("base: %d terms in %d categories, %d samples, %d rules, %d list names, %d ranges" % (
        sum(len(t) for t in by_category.values()), len(by_category), args.samples, args.rules,
        sum(len(lists[k]) for k in ("white.dn", "black.dn")), sum(len(lists[k]) for k in ("white.ip", "black.ip"))))
    print("base compile time: %.1f s" % compile_seconds)
    print("base size: %.1f MB" % (os.path.getsize(base) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
