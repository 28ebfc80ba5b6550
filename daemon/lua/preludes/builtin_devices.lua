-- quarn.devices: run something when a device matching a rule is connected or
-- disconnected.
local M = quarn.module({ name = "quarn.devices", version = "1.0.0" })

local rules = {}

-- A function gets the event; a string is a shell command; anything else does nothing.
local function perform(run, event)
  if type(run) == "function" then
    run(event)
  elseif type(run) == "string" then
    quarn.exec(run)
  end
end

local function ends_with(text, suffix)
  return text:sub(-#suffix) == suffix
end

local function rule_matches(rule, name, data)
  local device = data.device
  if name == "quarn.device.changed" and data.previous_device ~= nil and rule.when ~= nil then
    -- A change that gave the device another label (what it says changed it):
    -- it leaves its old label and joins its new one, as the labelled events
    -- tell, so the rules of those labels run; a rule on no label already ran
    -- at its connection.
    if rule.device == nil then return false end
    if rule.when == "disconnected" then device = data.previous_device end
  else
    if rule.when == "connected" and not ends_with(name, ".connected") then return false end
    if rule.when == "disconnected" and not ends_with(name, ".disconnected") then return false end
  end
  if rule.device ~= nil and device ~= rule.device then return false end
  -- A rule on the name needs a name to match.
  if rule.name ~= nil and (data.name == nil or not tostring(data.name):find(rule.name)) then return false end
  return true
end

function M.on(opts)
  if type(opts) ~= "table" then error("quarn.devices.on expects an options table", 2) end
  rules[#rules + 1] = quarn.__rule(opts)
end

-- Every device event comes twice: plain ("quarn.device.connected", its data
-- carrying the label as device) and labelled ("quarn.device.<label>.connected").
-- Only the plain form is taken, so that a rule runs once per device event.
function M.on_load()
  quarn.on("quarn.device.*", function(event)
    local data = type(event.data) == "table" and event.data or {}
    quarn.__run_rules(rules, function(rule)
      if rule_matches(rule, event.event, data) then perform(rule.run, event) end
    end)
  end)
end

return M
