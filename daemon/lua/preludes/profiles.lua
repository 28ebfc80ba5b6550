-- Runs profiles.lua (its path in the global __profiles_path) and, when it
-- returns a table, calls the function stored under the name of every
-- activated profile. Returns the error of a file that failed to compile or
-- raised while it ran (its text is made by the runtime, which copes with an
-- error whose __tostring raises), for the log, and the table of profiles,
-- which the runtime lists in the state. Like every chunk the runtime loads,
-- the file must be Lua text.
local path = __profiles_path
__profiles_path = nil
local chunk, compile_error = loadfile(path, "t")
if not chunk then
  return compile_error
end
local ok, profiles = pcall(chunk)
if not ok then
  -- nil raised is still a failure.
  if profiles == nil then
    return "nil"
  end
  return profiles
end
if type(profiles) ~= "table" then
  return nil
end
quarn.on("quarn.profile.activated", function(event)
  local data = event.data
  if type(data) ~= "table" then
    return
  end
  local name = data.name
  if name == nil then
    return
  end
  local fn = profiles[name]
  if type(fn) == "function" then
    fn(event)
  end
end)
return nil, profiles
