-- Rule functions the cloud client asks while it fills a request or a notification; a test sets
-- the limits it wants in `limits`; the others are the client's defaults.
function PreprocessDNS(ctx) end

limits = {}
defaults = {CloudRequestSizeLimit = 10000, CloudURLSizeLimit = 5000, CloudURLsNumberLimit = 30,
            CloudIVH12SizeLimit = 10000, CloudIVH13SizeLimit = 10000, CloudIVHsNumberLimit = 30,
            CloudFileNamesNumberLimit = 10, CloudPQM2RequestsNumberLimit = 8, CloudMD5TermsLimit = 10}
function ext_GetConfigParameter(name) return limits[name] or defaults[name] end

-- The whole URL is safe.
function ext_SafeUrl(url) return 0, -1 end

routes = {}
route_next = 0
function initPqmIpsIterator() route_next = 0 end
function getIpsForPqmCount() return #routes end
function nextReceivedIpForPqm()
  route_next = route_next + 1
  local ip = IpUtils.create_ip_v4()
  ip.p1, ip.p2, ip.p3, ip.p4 = table.unpack(routes[route_next])
  ip.mask = 32
  return ip
end
