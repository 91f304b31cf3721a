-- The rule chunk of the test bases: it runs once as the last update chunk and once as the rules.
rule_runs = (rule_runs or 0) + 1

function PreprocessDNS(ctx)
  ctx:DNSChecker_AddIPFrom()
  for i = 1, 11 do
    ctx:DNSChecker_AddRBL("zone" .. i .. ".example", i)
  end
  ctx:DNSChecker_EndOfRBLs(ctx.DNSCHECKER_RBL_TYPE_RBL)
end

function GetDomainListForSGet()
  return domain_answer
end
