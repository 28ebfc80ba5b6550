-- quarn.debounce(delay_ms, fn): a function that calls fn once, delay_ms
-- after the last call of a burst, with that last call's arguments.
function quarn.debounce(delay_ms, fn)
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
