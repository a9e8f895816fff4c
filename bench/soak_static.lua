-- Static traffic for bench/soak.sh: a small file, single and multiple byte ranges, a directory
-- listing, the index page, and a directory redirect.

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local requests = {
  wrk.format("GET", "/static/small.txt"),
  wrk.format("GET", "/static/big.bin", {Range = "bytes=0-1023"}),
  wrk.format("GET", "/static/big.bin", {Range = "bytes=100-199,5000-5999"}),
  wrk.format("GET", "/static/docs/"),
  wrk.format("GET", "/"),
  wrk.format("GET", "/static/small.txt", {Range = "bytes=-10"}),
  wrk.format("GET", "/static/docs"),
}
local step = 0
statuses = {}

function request()
  step = step + 1
  return requests[step % #requests + 1]
end

-- 200 files and listings, 206 ranges, 301 the directory without its trailing "/".
local expected = {[200] = true, [206] = true, [301] = true}

-- The first few unexpected replies of each thread, to show what went wrong.
samples = {}

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  if not expected[status] and #samples < 3 then
    table.insert(samples, status .. " " .. string.sub(body or "", 1, 200))
  end
end

function done(summary)
  local counts, codes, unexpected = {}, {}, 0
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("statuses")) do
      counts[status] = (counts[status] or 0) + n
    end
    for _, sample in ipairs(thread:get("samples")) do
      io.write("soak-unexpected ", sample, "\n")
    end
  end
  for status, n in pairs(counts) do
    table.insert(codes, status .. ":" .. n)
    if not expected[status] then unexpected = unexpected + n end
  end
  table.sort(codes)
  local e = summary.errors
  io.write(string.format(
      "soak-result static requests=%d unexpected=%d connect=%d read=%d write=%d timeout=%d codes=%s\n",
      summary.requests, unexpected, e.connect, e.read, e.write, e.timeout, table.concat(codes, ",")))
end
