-- quarn.debounce(delay_ms, fn): a function that calls fn once, delay_ms
-- after the last call of a burst, with that last call's arguments.
-- The arguments are checked here, where the mistake is, not at the first
-- call of the debounced function.
function quarn.debounce(delay_ms, fn)
  local ms = tonumber(delay_ms)
  if ms == nil or ms ~= ms or ms < 0 or ms >= 2 ^ 64 then
    error("quarn.debounce requires a non-negative delay in milliseconds", 2)
  end
  if type(fn) ~= "function" then
    error("quarn.debounce requires a function", 2)
  end
  local timer
  return function(...)
    local args = table.pack(...)
    if timer then
      quarn.cancel(timer)
    end
    timer = quarn.after(delay_ms, function()
      timer = nil
      fn(table.unpack(args, 1, args.n))
    end)
  end
end
