-- The reference: the same 10,000 short scripts compiled and run, each as a
-- coroutine, in one plain interpreter process.
local start = os.clock()
for i = 1, 10000 do
  local f = assert(loadstring("return 1", "script"))
  local co = coroutine.create(f)
  assert(coroutine.resume(co))
end
local secs = os.clock() - start
local rss = -1
local status = io.open("/proc/self/status")
if status then
  for line in status:lines() do
    local v = line:match("^VmHWM:%s*(%d+)")
    if v then rss = tonumber(v) end
  end
  status:close()
end
io.write(string.format("short_jobs=10000 seconds=%.3f jobs_per_second=%.0f peak_rss_kib=%d\n", secs, 10000 / secs, rss))
