// The systemd adapter's two rules: where the manager puts a unit, and what a
// change of a unit's ActiveState reports.
#include <gtest/gtest.h>

#include "daemon/adapters/dbus_adapters.hpp"

namespace quarnd {
namespace {

TEST(SystemdUnitPath, EscapesLikeTheManager) {
  const std::string prefix = "/org/freedesktop/systemd1/unit/";
  struct Case {
    std::string unit, element;
  } cases[] = {
      {"web.service", "web_2eservice"},
      {"dbus-broker.service", "dbus_2dbroker_2eservice"},
      {"getty@tty1.service", "getty_40tty1_2eservice"},
      {"app_x.slice", "app_5fx_2eslice"},  // "_" itself is escaped
      {"Web2.service", "Web2_2eservice"},  // upper case and inner digits stay
      {"2fast.service", "_32fast_2eservice"},  // a leading digit does not
      {"caf\xc3\xa9.service", "caf_c3_a9_2eservice"},  // every byte of UTF-8 on its own
      {"", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemd_unit_path(c.unit), prefix + c.element) << c.unit;
}

TEST(SystemdTransition, ReportsChangesNotStates) {
  using Kinds = std::vector<std::string>;
  struct Case {
    const char *before, *after;
    Kinds want;
  } cases[] = {
      {"activating", "active", {"unit.started"}},
      {"inactive", "active", {"unit.started"}},  // the activating signal was coalesced
      {"failed", "active", {"unit.started"}},
      {"reloading", "active", {}},  // a reload is no start
      {"active", "active", {}},     // another property changed
      {"active", "deactivating", {}},
      {"deactivating", "inactive", {"unit.stopped"}},
      {"active", "inactive", {"unit.stopped"}},  // exited by itself
      {"active", "dead", {"unit.stopped"}},
      {"activating", "inactive", {"unit.started", "unit.stopped"}},  // a oneshot's run
      {"inactive", "inactive", {}},
      {"failed", "inactive", {}},  // reset-failed: nothing stopped
      {"active", "failed", {"unit.failed"}},
      {"activating", "failed", {"unit.failed"}},
      {"deactivating", "failed", {"unit.failed"}},
      {"inactive", "failed", {"unit.failed"}},
      // A failed unit whose start job is queued still reads failed.
      {"failed", "failed", {}},
      {"failed", "activating", {}},
      {"inactive", "activating", {}},
      {"active", "maintenance", {}},
  };
  for (const auto& c : cases) {
    Kinds got;
    for (const char* k : systemd_transition(c.before, c.after)) got.emplace_back(k);
    EXPECT_EQ(got, c.want) << c.before << " -> " << c.after;
  }
}

}  // namespace
}  // namespace quarnd
