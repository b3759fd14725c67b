-- One wrk script for every scenario, so that both servers get byte-identical requests.
-- BENCH_MODE (environment): "plain" (default), "pipeline" (BENCH_DEPTH requests per write,
-- 16 unless set) or "close" (Connection: close, a new connection per request).
-- done() prints one line "BENCHJSON {...}" that bench/run parses; wrk's own text is ignored.

local mode = os.getenv("BENCH_MODE") or "plain"
local depth = tonumber(os.getenv("BENCH_DEPTH") or "16")

if mode == "close" then
   wrk.headers["Connection"] = "close"
elseif mode == "pipeline" then
   -- wrk counts the requests inside one returned string and expects that many answers,
   -- so a batch of depth requests is written with one send and read as depth answers.
   local batch = nil
   request = function()
      if batch == nil then
         local one = wrk.format()
         local parts = {}
         for i = 1, depth do parts[i] = one end
         batch = table.concat(parts)
      end
      return batch
   end
end

done = function(summary, latency, requests)
   local e = summary.errors
   io.write(string.format(
      'BENCHJSON {"requests":%d,"bytes":%d,"duration_us":%d,' ..
      '"errors":{"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d},' ..
      '"latency_us":{"mean":%.1f,"p50":%d,"p90":%d,"p99":%d,"max":%d}}\n',
      summary.requests, summary.bytes, summary.duration,
      e.connect, e.read, e.write, e.status, e.timeout,
      latency.mean, latency:percentile(50), latency:percentile(90),
      latency:percentile(99), latency.max))
end
