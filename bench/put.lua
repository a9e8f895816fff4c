-- PUT of a small document for wrk, to either server. Each wrk thread cycles through its own
-- 32 names, so writes to one file rarely overlap. Settings come from the environment:
--   BENCH_PUT_STYLE  json: the files API body {"content": ...}; raw: the bytes themselves
--   BENCH_PUT_PREFIX the path before the name, e.g. /api/files/ or /data/
--   BENCH_PUT_IF_MATCH  an If-Match value to send with every PUT (none when unset)
--   BENCH_PUT_VARY   1: every body differs (a counter at its end), as while someone types
local style = os.getenv("BENCH_PUT_STYLE") or "json"
local prefix = os.getenv("BENCH_PUT_PREFIX") or "/api/files/"

local doc = "# Meeting notes\n\n- agenda: the quarterly plan\n- owner: the editor team\n\n" ..
            "Short paragraph of text that stands for a small document being saved from the " ..
            "editor while someone types.\n"

local body
if style == "json" then
  body = '{"content":"' .. doc:gsub("\n", "\\n") .. '"}'
else
  body = doc
end

local threadCount = 0
function setup(thread)
  thread:set("tid", threadCount)
  threadCount = threadCount + 1
end

local counter = 0
local headers = { ["Content-Type"] = "application/json" }
local ifMatch = os.getenv("BENCH_PUT_IF_MATCH")
if ifMatch and ifMatch ~= "" then headers["If-Match"] = ifMatch end
local vary = os.getenv("BENCH_PUT_VARY") == "1"

function request()
  counter = counter + 1
  local path = string.format("%sput-%d-%d.md", prefix, tid or 0, counter % 32)
  if vary then
    local text = doc .. counter .. "\n"
    local b = style == "json" and '{"content":"' .. text:gsub("\n", "\\n") .. '"}' or text
    return wrk.format("PUT", path, headers, b)
  end
  return wrk.format("PUT", path, headers, body)
end
