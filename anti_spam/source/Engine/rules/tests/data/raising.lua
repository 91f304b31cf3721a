function PreprocessDNS(ctx)
  error("no zones today")
end
