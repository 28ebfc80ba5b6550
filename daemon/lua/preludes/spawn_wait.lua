-- Coroutine helpers: quarn.spawn runs a function as a coroutine, quarn.wait
-- suspends it until the next event of a pattern (or a time-out).

-- quarn.__resume(co, ...) (native) resumes a coroutine suspended in one of
-- the waiting helpers. An error it raises from there has no caller left to
-- see it: it is recorded instead (a workflow body's record, or the log, a
-- recent error and the status of the module that spawned it), on the native
-- side, where a spent time limit cannot stop the bookkeeping.

-- A rule of a builtin module (a monitor workflow, a device rule, a workspace
-- assignment or pin), as its list keeps it: the rule and the module whose
-- code made it (nil for the init script).
function quarn.__rule(rule)
  return { rule = rule, module = quarn.__running_module() }
end

-- Runs fn(rule, ...) for each rule of a builtin module's list, each on its
-- own: a rule that raises is charged to the module that made it, as a
-- failing handler of that module is, and the later rules still run. A rule
-- whose module's on_error asks for it to go is dropped from the list; one
-- that failed by the time limit is marked dropped once its on_error has
-- answered, after the call.
function quarn.__run_rules(list, fn, ...)
  local dropped = false
  for _, r in ipairs(list) do
    if r.dropped then
      dropped = true
    elseif not quarn.__run_rule(r, fn, ...) then
      r.dropped = true
      dropped = true
    end
  end
  if dropped then
    local i = 1
    while list[i] ~= nil do
      if list[i].dropped then
        table.remove(list, i)
      else
        i = i + 1
      end
    end
  end
end

function quarn.spawn(fn)
  local module = quarn.__running_module()
  local co = coroutine.create(fn)
  -- Before its first suspension the error is the caller's, as for any call.
  local ok, err = coroutine.resume(co)
  if not ok then
    error(err, 0)
  end
  -- Later failures are charged to the module that spawned it.
  quarn.__own(co, { module = module })
end

-- The checks every waiting helper (`name`) makes before it registers
-- anything, for its caller `level` frames up: it runs in a coroutine that
-- can be suspended here (not, say, inside a table.sort comparator), and its
-- options are nil or a table. Returns the coroutine and the time-out, read
-- now: a wait that raises has left nothing behind to resume the coroutine
-- later, in the middle of whatever it waits for next.
function quarn.__waiting(name, opts, level)
  level = level + 1
  local co, main = coroutine.running()
  if main then
    error(name .. " must be called inside a coroutine", level)
  end
  if opts ~= nil and type(opts) ~= "table" then
    error("bad argument #2 to '" .. name .. "' (table expected, got " .. type(opts) .. ")", level)
  end
  if not coroutine.isyieldable() then
    error(name .. " cannot wait here: attempt to yield across a C-call boundary", level)
  end
  if opts == nil then
    return co, nil
  end
  return co, opts.timeout
end

function quarn.wait(pattern, opts)
  if type(pattern) ~= "string" then
    error("quarn.wait requires a pattern string", 2)
  end
  local co, timeout = quarn.__waiting("quarn.wait", opts, 2)
  local timer
  local sub = quarn.once(pattern, function(event)
    if timer then
      quarn.cancel(timer)
    end
    quarn.__resume(co, event)
  end)
  if timeout then
    -- A time-out that is refused fails the wait, which then leaves nothing
    -- behind: its subscription would otherwise resume the coroutine later,
    -- in whatever it waits for next.
    local ok, started = pcall(quarn.after, timeout, function()
      quarn.off(sub)
      quarn.__resume(co, nil)
    end)
    if not ok then
      quarn.off(sub)
      error(started, 0)
    end
    timer = started
  end
  return coroutine.yield()
end
