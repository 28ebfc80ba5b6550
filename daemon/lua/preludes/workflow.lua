-- Waiting on several patterns, and workflows: named bodies run as coroutines
-- whose progress is recorded in the runtime state tree.

-- The running coroutine of a waiting helper named `name` and its time-out,
-- after checking its arguments; errors point at the helper's caller.
local function waiting_coroutine(name, patterns, opts)
  if type(patterns) ~= "table" then
    error(name .. " requires a table of patterns", 3)
  end
  return quarn.__waiting(name, opts, 3)
end

-- Drops a waiting helper's subscriptions and its time-out timer.
local function release(subs, timer)
  for _, id in ipairs(subs) do
    quarn.off(id)
  end
  if timer then
    quarn.cancel(timer)
  end
end

-- Registers a waiting helper's subscriptions (one per pattern, through
-- `subscribe`) and its time-out timer (through `expire`, when there is a
-- time-out). A registration that is refused undoes the others and raises
-- its error: a failed wait leaves nothing that could resume the coroutine
-- later, in the middle of whatever it waits for next.
local function register_wait(subs, patterns, timeout, subscribe, expire)
  local ok, err = pcall(function()
    for _, pattern in ipairs(patterns) do
      subs[#subs + 1] = subscribe(pattern)
    end
    if timeout then
      return quarn.after(timeout, expire)
    end
  end)
  if not ok then
    release(subs, nil)
    error(err, 0)
  end
  return err
end

function quarn.wait_any(patterns, opts)
  local co, timeout = waiting_coroutine("quarn.wait_any", patterns, opts)
  local subs, timer, resumed = {}, nil, false
  local function finish(...)
    if resumed then
      return
    end
    resumed = true
    release(subs, timer)
    quarn.__resume(co, ...)
  end
  timer = register_wait(subs, patterns, timeout, function(pattern)
    return quarn.once(pattern, function(event)
      finish(event, pattern)
    end)
  end, function()
    finish(nil, nil)
  end)
  return coroutine.yield()
end

function quarn.wait_all(patterns, opts)
  local co, timeout = waiting_coroutine("quarn.wait_all", patterns, opts)
  local outstanding, remaining = {}, 0
  for _, pattern in ipairs(patterns) do
    if not outstanding[pattern] then
      outstanding[pattern] = true
      remaining = remaining + 1
    end
  end
  -- Every pattern of an empty list has matched already.
  if remaining == 0 then
    return {}
  end
  local results, subs, timer, finished = {}, {}, nil, false
  local function finish(timed_out)
    if finished then
      return
    end
    finished = true
    release(subs, timer)
    if timed_out then
      results.timed_out = true
    end
    quarn.__resume(co, results)
  end
  timer = register_wait(subs, patterns, timeout, function(pattern)
    return quarn.once(pattern, function(event)
      if finished then
        return
      end
      if outstanding[pattern] then
        outstanding[pattern] = nil
        remaining = remaining - 1
        results[pattern] = event
      end
      if remaining == 0 then
        finish(false)
      end
    end)
  end, function()
    finish(true)
  end)
  return coroutine.yield()
end

local bodies = {}
-- coroutine -> workflow name; weak keys, so finished bodies are forgotten
local running = setmetatable({}, { __mode = "k" })

quarn.workflow = {}

function quarn.workflow.define(name, fn)
  if type(name) ~= "string" then
    error("quarn.workflow.define requires a name string", 2)
  end
  if type(fn) ~= "function" then
    error("quarn.workflow.define requires a body function", 2)
  end
  bodies[name] = fn
end

function quarn.workflow.start(name, opts)
  local body = name ~= nil and bodies[name] or nil
  if body == nil then
    error("quarn.workflow.start: no workflow defined with name '" .. tostring(name) .. "'", 2)
  end
  opts = opts or {}
  -- The deadline's timer is started before anything is recorded, so that a
  -- deadline that is refused leaves no record of a body that never ran. It
  -- cannot fire before the record exists: timers run on this thread too.
  local deadline
  if opts.deadline then
    deadline = quarn.after(opts.deadline, function()
      quarn.__workflow_timeout(name)
    end)
  end
  local registered, err = pcall(quarn.__workflow_register, name)
  if not registered then
    if deadline then
      quarn.cancel(deadline)
    end
    error(err, 0)
  end
  -- A body that raises, now or after a wait, is recorded as failed by the
  -- resuming native (its deadline cancelled with it): there a spent time
  -- limit cannot stop the bookkeeping.
  local co = coroutine.create(function()
    body(opts.args)
    if deadline then
      quarn.cancel(deadline)
    end
    quarn.__workflow_finish(name)
  end)
  running[co] = name
  quarn.__own(co, { workflow = name, deadline = deadline })
  quarn.__resume(co)
end

function quarn.workflow.step(label)
  local name = running[coroutine.running()]
  if name == nil then
    error("quarn.workflow.step must be called inside a running workflow body", 2)
  end
  quarn.__workflow_step(name, label)
end

function quarn.workflow.status(name)
  return quarn.__workflow_status(name)
end

function quarn.workflow.list()
  return quarn.__workflow_list()
end
