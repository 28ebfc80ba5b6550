// Every queue primitive that joins the daemon's tasks and threads.
#pragma once

#include "daemon/core/bus.hpp"
#include "daemon/core/channel.hpp"
#include "daemon/core/loop_sources.hpp"
#include "daemon/core/oneshot.hpp"
#include "daemon/core/waker.hpp"
#include "daemon/core/watch.hpp"
