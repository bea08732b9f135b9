// What each command loads: the commands without media start without GStreamer, X, the drawing
// and font libraries or the media module; a media command opens the module and with it those.
// libcurl and its chain come only with the first outbound request, OpenSSL with the program's
// first use of it. `serve` loads what its configured features need before it says it listens:
// OpenSSL always (a WebSocket handshake needs SHA-1), the HTTP module with sign-in or storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/auth.h"
#include "tests/support/child.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// The file names of the libraries the loader initialised in the child.
std::set<std::string> loaded_libraries(const std::string& err) {
  std::set<std::string> names;
  for (const auto& path : test::initialised_libraries(err)) {
    names.insert(path.substr(path.rfind('/') + 1));
  }
  return names;
}

// Name prefixes of what only the media commands may load.
const char* const kMediaLibraries[] = {"libzorvel_media", "libgst",  "libX11",     "libxcb",
                                       "libcairo",        "librsvg", "libpango",   "libfontconfig",
                                       "libfreetype",     "libnice", "libpipewire"};

// Name prefixes of what only an outbound request may load.
const char* const kHttpLibraries[] = {"libzorvel_http", "libcurl", "libkrb5",   "libgssapi",
                                      "libldap",        "libssh2", "libnghttp2"};

// Loaded by the first TLS connection, hash or random number, never by a command that makes none,
// and by `serve` before it listens, since its first WebSocket handshake needs them.
const char* const kOpenSslLibraries[] = {"libssl", "libcrypto"};

template <size_t N>
std::vector<std::string> libraries_in(const std::set<std::string>& loaded,
                                      const char* const (&prefixes)[N]) {
  std::vector<std::string> found;
  for (const auto& name : loaded) {
    for (const char* prefix : prefixes) {
      if (name.starts_with(prefix)) found.push_back(name);
    }
  }
  return found;
}

std::vector<std::string> media_libraries_in(const std::set<std::string>& loaded) {
  return libraries_in(loaded, kMediaLibraries);
}

TEST(Startup, CommandsWithoutMediaLoadNoneOfItsLibraries) {
  test::TempDir home;
  const test::EnvChanges env = {
      {"LD_DEBUG", "libs"}, {"HOME", home.path()}, {"XDG_CONFIG_HOME", {}}, {"DISPLAY", {}}};
  struct Case {
    std::vector<std::string> args;
    int status;
    bool runs_on;    // a server: stopped after a while
    bool opens_tls;  // loads OpenSSL before it serves
  };
  const Case cases[] = {
      {{"--help"}, 0, false, false},
      {{"help", "serve"}, 0, false, false},
      {{"no-such-command"}, 2, false, false},
      {{"logout"}, 0, false, false},
      {{"serve", "--addr", "127.0.0.1:0"}, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto result = test::run_zorvel(c.args, {.env = env, .timeout = c.runs_on ? 5s : 60s});
    EXPECT_EQ(result.timed_out, c.runs_on);
    if (!c.runs_on) {
      EXPECT_EQ(result.status, c.status);
    }
    const auto loaded = loaded_libraries(result.err);
    ASSERT_FALSE(loaded.empty()) << result.err;  // the loader did report
    EXPECT_EQ(media_libraries_in(loaded), std::vector<std::string>{});
    EXPECT_EQ(libraries_in(loaded, kHttpLibraries), std::vector<std::string>{});
    EXPECT_EQ(libraries_in(loaded, kOpenSslLibraries).size(), c.opens_tls ? 2u : 0u);
  }
}

// A library that `serve` cannot load stops it before its listening line, with the loader's
// reason, instead of the first client that needs it: a broken libssl.so.3 found first on the
// library path, and a program whose HTTP module is missing while sign-in is configured.
TEST(Startup, ServeStopsBeforeListeningWhenALibraryItNeedsCannotLoad) {
  test::TempDir broken;
  std::ofstream(broken.path() + "/libssl.so.3") << "not a library\n";
  // The program alone, without the modules beside it.
  test::TempDir alone;
  const std::string program = alone.path() + "/zorvel";
  std::filesystem::create_hard_link(test::zorvel_binary(), program);
  const test::EnvChanges sign_in = {{"DISCORD_CLIENT_ID", "id"},
                                    {"DISCORD_CLIENT_SECRET", "secret"},
                                    {"DISCORD_REDIRECT_URI", "http://127.0.0.1/auth/callback"}};
  struct Case {
    std::string name;
    std::string program;
    test::EnvChanges env;
    int status;  // -1: serves
    std::string error;
  };
  const Case cases[] = {
      {"broken libssl",
       test::zorvel_binary(),
       {{"LD_LIBRARY_PATH", broken.path()}},
       127,
       "zorvel: could not load libssl.so.3: "},
      {"no HTTP module, sign-in configured", program, sign_in, 1,
       "Error: could not load the HTTP module: "},
      {"no HTTP module, nothing configured", program, {{"DISCORD_CLIENT_ID", {}}}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = test::run_child(c.program, {"serve", "--addr", "127.0.0.1:0"},
                                  {.env = c.env, .timeout = 10s});
    EXPECT_EQ(result.timed_out, c.status == -1) << result.err;
    if (c.status != -1) {
      EXPECT_EQ(result.status, c.status) << result.err;
      EXPECT_EQ(result.out.find("listening"), std::string::npos) << result.out;
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    } else {
      EXPECT_NE(result.out.find("listening"), std::string::npos) << result.out;
    }
  }
}

TEST(Startup, FirstOutboundRequestOpensTheHttpModule) {
  // Nothing listens on port 1: the sign-in's first request fails after the module is open.
  test::TempDir home;
  auto result = test::run_zorvel(
      {"login", "--server", "http://127.0.0.1:1"},
      {.env = {{"LD_DEBUG", "libs"}, {"HOME", home.path()}, {"XDG_CONFIG_HOME", {}}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: could not reach the relay: error sending request for url"),
            std::string::npos)
      << result.err;
  const auto loaded = loaded_libraries(result.err);
  for (const char* prefix : {"libzorvel_http", "libcurl"}) {
    EXPECT_TRUE(std::any_of(loaded.begin(), loaded.end(), [&](const std::string& name) {
      return name.starts_with(prefix);
    })) << prefix;
  }
  EXPECT_EQ(media_libraries_in(loaded), std::vector<std::string>{});
}

// Without its HTTP module the program cannot sign in; it says so, instead of blaming the relay.
TEST(Startup, MissingHttpModuleIsReportedAsItself) {
  test::TempDir home;
  test::TempDir alone;
  // The program alone in a folder: its modules are looked for next to it.
  const std::filesystem::path program = std::filesystem::path(alone.path()) / "zorvel";
  std::error_code linked;
  std::filesystem::create_hard_link(test::zorvel_binary(), program, linked);
  if (linked) std::filesystem::copy_file(test::zorvel_binary(), program);
  const auto result = test::run_child(program.string(), {"login", "--server", "http://127.0.0.1:1"},
                                      {.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", {}}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with(
      "Error: could not load the HTTP module: " +
      (std::filesystem::path(alone.path()) / "libzorvel_http.so").string() + ": "))
      << result.err;
  EXPECT_EQ(result.err.find(std::string(kCouldNotReachRelay)), std::string::npos) << result.err;
}

TEST(Startup, MediaCommandOpensTheModuleWithTheMediaLibraries) {
  // No display: list fails after the module is open, with the X layer's own report.
  auto result = test::run_zorvel({"list"}, {.env = {{"LD_DEBUG", "libs"}, {"DISPLAY", {}}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: could not open X display"), std::string::npos) << result.err;
  const auto found = media_libraries_in(loaded_libraries(result.err));
  for (const char* prefix : {"libzorvel_media", "libgstreamer", "libX11", "libcairo"}) {
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& name) {
      return name.starts_with(prefix);
    })) << prefix;
  }
}

}  // namespace
}  // namespace zorvel
