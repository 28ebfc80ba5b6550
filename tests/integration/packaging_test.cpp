// What `cmake --install` puts where: the user unit goes where the user
// manager looks for it, for a prefix inside the home directory too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/daemon_fixture.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// The build's own unit rules, configured in a project without compilers for
// each prefix and installed (the "unit" component alone), with the prefix
// given again at install time or another one there: that one decides.
TEST(Packaging, TheUserUnitGoesWhereTheUserManagerLooks) {
  TempHome home;
  home.write_file("project/CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nproject(unit_check NONE)\n"
                                            "include(GNUInstallDirs)\ninclude(\"" QUARN_SOURCE_DIR
                                            "/packaging/user_unit.cmake\")\n");
  struct Case {
    std::string prefix, unit_dir;
    std::string configured = "";  // the prefix the build was configured with, when another
  };
  const std::vector<Case> cases = {
      {home.home() + "/.local", "share/systemd/user"},  // ~/.local/share/systemd/user
      {home.home() + "/opt/quarn", "share/systemd/user"},
      {home.root() + "/usr", "lib/systemd/user"},       // outside the home directory
      {home.home() + "x", "lib/systemd/user"},          // beside it, not inside
      // `cmake --install build --prefix ~/.local` of a build configured for
      // a system prefix, and the other way round.
      {home.home() + "/.local", "share/systemd/user", home.root() + "/usr/local"},
      {home.root() + "/usr", "lib/systemd/user", home.home() + "/.local"},
  };
  const auto env = home.env({{"CMAKE_GENERATOR", std::nullopt}});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.prefix);
    const std::string build = home.root() + "/build" + std::to_string(i);
    auto configured = run_process({"cmake", "-S", home.root() + "/project", "-B", build, "-G", "Ninja",
                                   "-DCMAKE_INSTALL_PREFIX=" + (c.configured.empty() ? c.prefix : c.configured)},
                                  env, std::chrono::seconds(60));
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    std::vector<std::string> install = {"cmake", "--install", build, "--component", "unit"};
    if (!c.configured.empty()) install.insert(install.end(), {"--prefix", c.prefix});
    auto installed = run_process(install, env, std::chrono::seconds(60));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const fs::path unit = c.prefix + "/" + c.unit_dir + "/quarnd.service";
    ASSERT_TRUE(fs::is_regular_file(unit)) << installed.out;
    std::ifstream in(unit);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\nExecStart=" + c.prefix + "/bin/quarnd\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDocumentation=file://" + c.prefix + "/share/doc/quarn/README.md\n"), std::string::npos)
        << text;
    if (!c.configured.empty()) {
      for (const char* dir : {"/lib/systemd/user", "/share/systemd/user"})
        EXPECT_FALSE(fs::exists(c.configured + dir + "/quarnd.service")) << "installed under the configured prefix";
    }
    // A later case with the same prefix finds only what it installed.
    fs::remove(unit);
  }
  EXPECT_FALSE(fs::exists(home.home() + "/.local/lib"));
}

}  // namespace
}  // namespace quarn::test
