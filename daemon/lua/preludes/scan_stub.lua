-- The `quarn` of a declaration scan: only `module` is real; every other
-- member is a shared no-op table that can be called and whose fields are
-- functions doing nothing.
local noop_fn = function() end
local noop = setmetatable({}, {
  __call = noop_fn,
  __index = function()
    return noop_fn
  end,
})
setmetatable(quarn, {
  __index = function(t, k)
    if k == "module" then
      return rawget(t, "module")
    end
    return noop
  end,
})
