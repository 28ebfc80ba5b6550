#include <gtest/gtest.h>

#include <string>

#include "daemon/log.hpp"

using quarnd::log::Level;
using quarnd::log::level_for;

namespace {

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

// The level each target gets from a directive list, and how many directives
// were refused with a notice.
TEST(LogFilter, DirectivesDecideTheLevelPerTarget) {
  struct Case {
    const char* directives;
    const char* target;
    Level expected;
    int notices;
  };
  const Case cases[] = {
      {"info", "quarnd", Level::Info, 0},
      {"info", "quarnd::adapters::udev", Level::Info, 0},
      {"DEBUG", "quarnd::ipc", Level::Debug, 0},
      {"Warn", "quarn.lua", Level::Warn, 0},
      {"off", "quarnd", Level::Off, 0},
      // Nothing valid, the empty text included: no records at all.
      {"", "quarnd", Level::Off, 0},
      {",,", "quarnd", Level::Off, 0},
      // A list that leaves every record off adds a line saying so.
      {"quarnd=loud", "quarnd", Level::Off, 2},
      {"=debug", "quarnd", Level::Off, 2},
      // A word that is no level and no target of the daemon matches nothing.
      {"verbose", "quarnd", Level::Off, 2},
      {"verbose", "quarn.lua", Level::Off, 2},
      {"verbose,info", "quarnd::ipc", Level::Info, 1},
      {"lua=debug", "quarnd::lua", Level::Off, 2},
      {"quarnd::adapters,lua=debug", "quarnd::adapters::udev", Level::Trace, 1},
      // Prefixes of the daemon's targets name them.
      {"quarn", "quarn.lua", Level::Trace, 0},
      {"quarn.lua=debug", "quarnd", Level::Off, 0},
      // A target without a level enables every level below it.
      {"quarnd", "quarnd::core::state_engine", Level::Trace, 0},
      // Target directives only: other targets get nothing.
      {"quarnd::ipc=debug", "quarnd", Level::Off, 0},
      {"quarnd::ipc=debug", "quarnd::ipc", Level::Debug, 0},
      // Prefix matching, longest match wins whatever the order.
      {"quarnd=warn,quarnd::adapters=debug", "quarnd::adapters::hyprland", Level::Debug, 0},
      {"quarnd::adapters=debug,quarnd=warn", "quarnd::adapters::hyprland", Level::Debug, 0},
      {"quarnd::adapters=debug,quarnd=warn", "quarnd::lua", Level::Warn, 0},
      {"quarnd=error,quarnd::adapters::udev=trace", "quarnd::adapters::power", Level::Error, 0},
      // A bare level is the default for targets no directive names.
      {"error,quarnd::ipc=trace", "quarn.lua", Level::Error, 0},
      {"error,quarnd::ipc=trace", "quarnd::ipc", Level::Trace, 0},
      {"trace,quarnd=off", "quarnd::ipc", Level::Off, 0},
      // The later of two directives for the same target wins.
      {"quarnd=debug,quarnd=error", "quarnd", Level::Error, 0},
      // Bad items are skipped, the rest still applies; empty items are silent.
      {"quarnd=debug,quarnd::ipc=loud,,", "quarnd::ipc", Level::Debug, 1},
      {"bogus level,info", "quarnd", Level::Info, 1},
      {"quarnd=info=debug,warn", "quarnd", Level::Warn, 1},
      {"quarn.lua=info", "quarn.lua", Level::Info, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    std::string notices;
    EXPECT_EQ(level_for(c.directives, c.target, &notices), c.expected);
    EXPECT_EQ(count_lines(notices), c.notices) << notices;
  }
}

TEST(LogFilter, NoticeNamesTheDirectiveAndTheReason) {
  std::string notices;
  level_for("info,quarnd::ipc=loud", "quarnd", &notices);
  EXPECT_NE(notices.find("quarnd::ipc=loud"), std::string::npos) << notices;
  EXPECT_NE(notices.find("loud\": "), std::string::npos) << notices;
  EXPECT_GT(notices.size(), std::string("quarnd::ipc=loud").size() + 10) << notices;
}
