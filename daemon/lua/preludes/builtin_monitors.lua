-- quarn.monitors: run something when a monitor is connected, disconnected or
-- changed, and keep named layouts to apply from such workflows.
local M = quarn.module({ name = "quarn.monitors", version = "1.0.0" })

local workflows = {}
local layouts = {}

local event_of_when = {
  connected = "quarn.monitor.connected",
  disconnected = "quarn.monitor.disconnected",
  changed = "quarn.monitor.changed",
}

-- A function gets the event; a string is a shell command; anything else does nothing.
local function perform(run, event)
  if type(run) == "function" then
    run(event)
  elseif type(run) == "string" then
    quarn.exec(run)
  end
end

local function names_match(list, data)
  if list == nil or (type(list) == "table" and next(list) == nil) then return true end
  if type(list) ~= "table" or data.name == nil then return false end
  for _, name in ipairs(list) do
    if name == data.name then return true end
  end
  return false
end

function M.on(opts)
  if type(opts) ~= "table" then error("quarn.monitors.on expects an options table", 2) end
  workflows[#workflows + 1] = quarn.__rule(opts)
end

function M.layout(name, fn)
  layouts[name] = fn
end

function M.apply(name)
  return function()
    local fn = layouts[name]
    if type(fn) == "function" then fn() end
  end
end

function M.on_load()
  quarn.on("quarn.monitor.**", function(event)
    local data = type(event.data) == "table" and event.data or {}
    quarn.__run_rules(workflows, function(w)
      if event_of_when[w.when] == event.event and names_match(w.monitors, data) then perform(w.run, event) end
    end)
  end)
end

return M
