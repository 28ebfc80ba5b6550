-- quarn.log, quarn.warn and quarn.error: any value, written as text under
-- the target "quarn.lua". They keep the table that is `quarn` right now.
local q = quarn
local pcall, tostring, type = pcall, tostring, type

-- The text of msg. Logging never raises: a value whose __tostring raises (or
-- gives no string) is logged as a placeholder that names the failure.
local function text(msg)
  if type(msg) == "string" then
    return msg
  end
  local ok, result = pcall(tostring, msg)
  if ok then
    return result
  end
  if type(result) ~= "string" then
    result = "an error object of type " .. type(result)
  end
  return "(" .. type(msg) .. " value: __tostring failed: " .. result .. ")"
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
