-- Coroutine helpers: quarn.spawn runs a function as a coroutine, quarn.wait
-- suspends it until the next event of a pattern (or a time-out).

function quarn.spawn(fn)
  local co = coroutine.create(fn)
  local ok, err = coroutine.resume(co)
  if not ok then
    error(err, 0)
  end
end

function quarn.wait(pattern, opts)
  if type(pattern) ~= "string" then
    error("quarn.wait requires a pattern string", 2)
  end
  opts = opts or {}
  local co, main = coroutine.running()
  if main then
    error("quarn.wait must be called inside a coroutine", 2)
  end
  local timer
  local sub = quarn.once(pattern, function(event)
    if timer then
      quarn.cancel(timer)
    end
    coroutine.resume(co, event)
  end)
  if opts.timeout then
    timer = quarn.after(opts.timeout, function()
      quarn.off(sub)
      coroutine.resume(co, nil)
    end)
  end
  return coroutine.yield()
end
