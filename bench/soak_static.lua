-- Static traffic for bench/soak.sh: a small file, single and multiple byte ranges, a directory
-- listing, the index page, and a directory redirect.

local common = dofile(debug.getinfo(1, "S").source:sub(2):match("^(.*/)") .. "soak_common.lua")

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

function request()
  step = step + 1
  return requests[step % #requests + 1]
end

-- 200 files and listings, 206 ranges, 301 the directory without its trailing "/".
local expected = {[200] = true, [206] = true, [301] = true}

common.install("static", expected)
