-- Rule functions the check context calls while the cloud client fills a request.
function PreprocessDNS(ctx) end

function ext_GetConfigParameter(name)
  if name == "CloudURLsNumberLimit" then return 7 end
  return -1
end

function ext_SafeUrl(url)
  if url == "bad" then return "x", 1 end
  return -5, 2147483647
end

route_count = 6
route_next = 0
function initPqmIpsIterator() route_next = 0 end
function getIpsForPqmCount() return route_count end
function nextReceivedIpForPqm()
  route_next = route_next + 1
  local ip = IpUtils.create_ip_v4()
  ip.p1 = 198; ip.p2 = 51; ip.p3 = 100; ip.p4 = route_next; ip.mask = 32
  return ip
end

MinLongShinglesCount = "12"
