-- quarn.workspaces: keep workspaces on chosen monitors and move new windows
-- to the workspaces they are pinned to.
local M = quarn.module({ name = "quarn.workspaces", version = "1.0.0", after = { "quarn.monitors" } })

local assignments = {}
local pins = {}

-- The compositor's events give window addresses as bare hexadecimal, its
-- window selector wants them with one "0x" in front (the form of its JSON
-- replies, which already carry it). An address is pasted into a dispatch
-- text, so only hexadecimal is taken: anything else (a line of the event
-- socket that a window title broke, say) gives nil and no dispatch.
local function selector_address(address)
  if address == nil then return "" end
  address = tostring(address)
  if address == "" then return address end
  local digits = address:match("^0x(%x+)$") or address:match("^(%x+)$")
  if digits == nil then return nil end
  return "0x" .. digits
end

function M.assign(workspace, monitor)
  assignments[#assignments + 1] = quarn.__rule({ workspace = workspace, monitor = monitor })
end

function M.pin(opts)
  if type(opts) ~= "table" then error("quarn.workspaces.pin expects an options table", 2) end
  pins[#pins + 1] = quarn.__rule(opts)
end

-- The names of the monitors the state holds as connected.
local function connected_monitors()
  local connected = {}
  local monitors = quarn.state.monitors()
  if type(monitors) == "table" then
    for _, m in ipairs(monitors) do
      if type(m) == "table" and m.connected and m.name ~= nil then connected[m.name] = true end
    end
  end
  return connected
end

-- Monitors whose assignments went out since they last connected, and how:
-- "state" when they went out because the state already held the monitor (its
-- connected event may still be on its way to this module, and is then the
-- announcement they answered), "event" when they answered its connected event.
local applied = {}

local function apply_to(monitors, how)
  quarn.__run_rules(assignments, function(a)
    if a.monitor ~= nil and monitors[a.monitor] then
      quarn.hyprland.dispatch("moveworkspacetomonitor", tostring(a.workspace) .. " " .. tostring(a.monitor))
    end
  end)
  for name in pairs(monitors) do applied[name] = how end
end

function M.apply_assignments()
  apply_to(connected_monitors(), "event")
end

-- The assignments of connected monitors that have not had theirs since
-- they connected: at start-up, all of them.
local function apply_pending()
  local pending = {}
  for name in pairs(connected_monitors()) do
    if not applied[name] then pending[name] = true end
  end
  apply_to(pending, "state")
end

-- A monitor that connects (also when the compositor announces its monitors
-- again, after a restart) gets its own assignments, once for each such
-- event. The state is read when a handler runs, so it may already hold the
-- monitors whose events come next: a monitor whose assignments went out from
-- the state takes its connected event as the one they answered.
local function on_monitor(event)
  local name = type(event.data) == "table" and event.data.name or nil
  if event.event == "quarn.monitor.connected" and name ~= nil then
    if applied[name] == "state" then
      applied[name] = "event"
    elseif connected_monitors()[name] then
      apply_to({ [name] = true }, "event")
    end
    return
  end
  if event.event == "quarn.monitor.disconnected" and name ~= nil then applied[name] = nil end
  apply_pending()
end

function M.on_load()
  quarn.on("quarn.monitor.**", on_monitor)
  quarn.on("quarn.window.opened", function(event)
    local data = type(event.data) == "table" and event.data or {}
    if type(data.class) ~= "string" then return end
    local address = selector_address(data.address)
    local warned = false
    quarn.__run_rules(pins, function(pin)
      if type(pin.app) == "string" and data.class:find(pin.app) then
        if address == nil then
          if not warned then
            warned = true
            quarn.warn("quarn.workspaces: not moving a window whose address is not hexadecimal: '" ..
              tostring(data.address) .. "'")
          end
          return
        end
        quarn.hyprland.dispatch("movetoworkspacesilent", tostring(pin.workspace) .. ",address:" .. address)
      end
    end)
  end)
  quarn.once("quarn.system.startup", apply_pending)
end

return M
