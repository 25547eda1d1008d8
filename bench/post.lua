-- wrk script of the HTTP cases: every request is the same JSON POST, and the
-- run ends with one machine-readable line for bench/run.sh.
--   QV_BENCH_BODY   the request body (default: a basic quote of 00700)

wrk.method = "POST"
wrk.body = os.getenv("QV_BENCH_BODY")
  or '{"timeout_sec":5,"params":{"security":[{"dataType":1,"code":"00700"}]}}'
wrk.headers["Content-Type"] = "application/json"

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "qvbench rps=%.1f p50_us=%d p99_us=%d requests=%d bytes=%d errors=%d non2xx=%d timeouts=%d seconds=%.3f\n",
    summary.requests / seconds, latency:percentile(50), latency:percentile(99),
    summary.requests, summary.bytes, e.connect + e.read + e.write + e.timeout, e.status, e.timeout,
    seconds))
end
