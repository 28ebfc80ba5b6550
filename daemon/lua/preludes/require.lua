-- A searcher in front of the standard ones: require "quarn.x.y" loads
-- <module_path>/x/y.lua through the native loader.
local searchers = package.searchers or package.loaders
if searchers then
  table.insert(searchers, 1, function(name)
    return quarn.__require_loader(name)
  end)
end
