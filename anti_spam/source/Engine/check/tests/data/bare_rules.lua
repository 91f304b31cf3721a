-- Rules that define none of the functions the check context calls.
function PreprocessDNS(ctx) end
