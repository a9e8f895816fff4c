-- Prints one machine-readable line at the end of a wrk run; bench/run.sh parses it.
-- Latencies are in microseconds; errors counts failed requests and non-2xx/3xx replies.
function done(summary, latency, requests)
  local e = summary.errors
  local secs = summary.duration / 1e6
  io.write(string.format(
    "@@ requests=%d secs=%.3f rps=%.1f p50=%d p99=%d mean=%.1f bytes=%d errors=%d status_errors=%d\n",
    summary.requests, secs, summary.requests / secs,
    latency:percentile(50), latency:percentile(99), latency.mean, summary.bytes,
    e.connect + e.read + e.write + e.timeout + e.status, e.status))
end
