-- quarn.log, quarn.warn and quarn.error: any value, written as text under
-- the target "quarn.lua". They keep the table that is `quarn` right now.
local q = quarn

local function text(msg)
  if type(msg) == "string" then
    return msg
  end
  return tostring(msg)
end

function q.log(msg)
  q.__log_info(text(msg))
end

function q.warn(msg)
  q.__log_warn(text(msg))
end

function q.error(msg)
  q.__log_error(text(msg))
end
