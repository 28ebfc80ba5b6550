-- quarn.binds: compositor key bindings that live as long as the Lua load that
-- made them; a reload removes every one of them before the new load, and so
-- does an orderly stop of the daemon.
local M = quarn.module({ name = "quarn.binds", version = "1.0.0" })

local binds = {}

-- "MODS, key, dispatcher, args". The modifier field stays in place even when
-- empty: a text starting with the key would have the key read as a modifier.
local function bind_text(o)
  local mods = type(o.mods) == "table" and table.concat(o.mods, " ") or ""
  return mods .. ", " .. tostring(o.key) .. ", " .. tostring(o.dispatch) .. ", " .. (o.args ~= nil and tostring(o.args) or "")
end

-- "MODS, key": the chord, as unbind takes it.
local function chord_text(o)
  local mods = type(o.mods) == "table" and table.concat(o.mods, " ") or ""
  return mods .. ", " .. tostring(o.key)
end

function M.add(opts)
  if type(opts) ~= "table" or opts.key == nil or opts.dispatch == nil then
    error("quarn.binds.add expects a table with key and dispatch", 2)
  end
  -- The compositor keeps a binding when the daemon that added it stops
  -- without removing it (a crash), and runs every binding of a chord: the
  -- same chord is unbound first, so that the key never acts twice.
  quarn.hyprland.keyword("unbind", chord_text(opts))
  quarn.hyprland.keyword("bind", bind_text(opts))
  binds[opts.key] = opts
  return opts.key
end

function M.remove(key)
  local opts = binds[key]
  if opts == nil then return end
  quarn.hyprland.keyword("unbind", bind_text(opts))
  binds[key] = nil
end

function M.replace(key, opts)
  M.remove(key)
  return M.add(opts)
end

function M.on_unload()
  for key in pairs(binds) do
    M.remove(key)
  end
end

return M
