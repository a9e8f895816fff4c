-- What both soak scripts share: counting replies by status, keeping the first few unexpected
-- ones, and the one result line that soak.sh reads. Loaded by dofile from beside the scripts.

local M = {}

-- Installs wrk's setup, response and done for a script whose replies with a status in
-- expected (a set) count as fine; label names the traffic in the result line. onSetup, when
-- given, also runs for each thread.
function M.install(label, expected, onSetup)
  local threads = {}
  statuses = {}
  -- The first few unexpected replies of each thread, to show what went wrong.
  samples = {}

  function setup(thread)
    if onSetup then onSetup(thread) end
    table.insert(threads, thread)
  end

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
        "soak-result %s requests=%d unexpected=%d connect=%d read=%d write=%d timeout=%d codes=%s\n",
        label, summary.requests, unexpected, e.connect, e.read, e.write, e.timeout,
        table.concat(codes, ",")))
  end
end

return M
