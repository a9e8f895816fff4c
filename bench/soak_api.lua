-- Files-API traffic for bench/soak.sh: list, read, replace, create and delete documents.
-- Each wrk thread (one connection each, so its requests are answered in order) creates its
-- own tmp-<thread>-<n>.md documents and deletes them again, so the data directory stays
-- small however long the soak runs.

local common = dofile(debug.getinfo(1, "S").source:sub(2):match("^(.*/)") .. "soak_common.lua")

local lastId = 0

local function numberThread(thread)
  lastId = lastId + 1
  thread:set("id", lastId)
end

-- doc-0.md .. doc-19.md exist from the start and are only ever rewritten.
local docs = 20
-- Each thread keeps this many of its documents at a time.
local lag = 16
local body = '{"content":"' .. string.rep("a line of markdown text for the soak\\n", 40) .. '"}'
local step, created, deleted = 0, 0, 0

local function tmpName(n)
  return "tmp-" .. id .. "-" .. n .. ".md"
end

function request()
  step = step + 1
  local kind = step % 10
  if kind < 3 then
    return wrk.format("GET", "/api/files")
  elseif kind < 6 then
    return wrk.format("GET", "/api/files/doc-" .. (step % docs) .. ".md")
  elseif kind < 8 then
    return wrk.format("PUT", "/api/files/doc-" .. (step % docs) .. ".md", nil, body)
  elseif kind == 8 then
    created = created + 1
    local create = '{"name":"' .. tmpName(created) .. '",' .. body:sub(2)
    return wrk.format("POST", "/api/files", nil, create)
  elseif created - deleted > lag then
    deleted = deleted + 1
    return wrk.format("DELETE", "/api/files/" .. tmpName(deleted))
  end
  return wrk.format("GET", "/api/files")
end

local expected = {[200] = true, [201] = true}

common.install("api", expected, numberThread)
