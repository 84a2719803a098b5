/*
 * Checks the application context, the table of embedded page files and the thread on which the
 * context is built. The first tests take a context from app_context over assets::embedded() and
 * compare its policy, identity and command table with literals. The asset test unpacks embedded
 * files and compares them with their sources under VQ_SOURCE_DIR. The last two pass a builder to
 * make_context_on_big_stack and look at the thread it runs on, and at what a throwing builder does
 * to the process. The tests share no state.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "shell/entry.hpp"
#include "shell/platform/init_scripts.hpp"

namespace velquarin_desktop_lib {
namespace {

// Reads in binary mode so that icon.png arrives byte for byte. A file that cannot be opened gives
// an empty string and no error, so a wrong root shows only in the caller's comparison.
std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(VQ_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppContext, PolicyIsTheNineDirectivesWithTheInitScriptHashes) {
  AppContext c = app_context(assets::embedded());
  // Fatal, because the lines below index both elements.
  ASSERT_EQ(c.init_script_hashes.size(), 2u);
  EXPECT_EQ(c.init_script_hashes[0], script_hash(platform::kIpcBridgeScript));
  EXPECT_EQ(c.init_script_hashes[1], script_hash(platform::kFirstPaintScript));
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self' " + c.init_script_hashes[0] + " " + c.init_script_hashes[1] +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost; "
                "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
  // The SHA-256 of the empty text, as every CSP implementation spells it.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(AppContext, CarriesTheBuildsIdentityAndTheCommandTable) {
  AppContext c = app_context(assets::embedded());
  EXPECT_EQ(c.product_name, "Velquarin");
  EXPECT_EQ(c.main_binary_name, "VelquarinDesktop");
  EXPECT_EQ(c.version, "3.0.2");
  EXPECT_EQ(c.identifier, build_settings::kDevBuild ? "app.velquarin.desktop.dev" : "app.velquarin.desktop");
  EXPECT_EQ(c.package_name, "velquarin-desktop");
  ASSERT_EQ(c.commands.size(), 13u);
  // Strictly ascending names also rule out a duplicate command. Starting at 1 keeps i - 1 in
  // range.
  for (std::size_t i = 1; i < c.commands.size(); ++i) EXPECT_LT(c.commands[i - 1].command, c.commands[i].command);
  EXPECT_TRUE(command_allowed(c.commands, "start_server", "dashboard"));
  EXPECT_FALSE(command_allowed(c.commands, "start_server", "settings"));
  EXPECT_FALSE(command_allowed(c.commands, "quit_app", "dashboard"));
}

TEST(AppContext, RefusesAnIdentifierThatIsNotTheFlavours) {
  EXPECT_EQ(flavour_app_id(false), "app.velquarin.desktop");
  EXPECT_EQ(flavour_app_id(true), "app.velquarin.desktop.dev");
  EXPECT_TRUE(context_matches_flavour("app.velquarin.desktop", false));
  EXPECT_TRUE(context_matches_flavour("app.velquarin.desktop.dev", true));
  EXPECT_FALSE(context_matches_flavour("app.velquarin.desktop", true));
  EXPECT_FALSE(context_matches_flavour("app.velquarin.desktop.dev", false));
  EXPECT_FALSE(context_matches_flavour("", false));
}

TEST(EmbeddedAssets, ServeThePageFilesUnpackedAndRefuseDamage) {
  auto table = assets::embedded();
  for (const char* path : {"/dashboard.html", "/dashboard-ui.js", "/icon.png"}) {
    EXPECT_NE(assets::find(table, path), nullptr) << path;
  }
  EXPECT_EQ(assets::find(table, "/missing.js"), nullptr);
  // The leading slash is part of the key, so the bare file name finds nothing.
  EXPECT_EQ(assets::find(table, "dashboard.html"), nullptr);
  const auto* html = assets::find(table, "/dashboard.html");
  ASSERT_NE(html, nullptr);
  EXPECT_LT(html->compressed.size(), html->size);
  EXPECT_EQ(assets::unpack(*html), read_source("desktop/src/dashboard.html"));
  EXPECT_EQ(assets::unpack(*assets::find(table, "/icon.png")), read_source("desktop/assets/icon.png"));

  std::vector<unsigned char> broken(html->compressed.begin(), html->compressed.end());
  // Half the packed bytes with the right size: the refusal has to come from the data. The second
  // asset is the reverse, whole data with a size one too large.
  broken.resize(broken.size() / 2);
  assets::EmbeddedAsset cut{html->path, broken, html->size};
  EXPECT_EQ(assets::unpack(cut), std::nullopt);
  assets::EmbeddedAsset wrong_size{html->path, html->compressed, html->size + 1};
  EXPECT_EQ(assets::unpack(wrong_size), std::nullopt);
  EXPECT_EQ(assets::mime_type("/dashboard-ui.js"), "text/javascript; charset=utf-8");
}

TEST(ContextThread, RunsOnAnEightMebibyteStackUnderItsName) {
  std::size_t stack = 0;
  char name[32] = {};
  AppContext c = make_context_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return app_context(assets::embedded());
  });
  EXPECT_GE(stack, 8u * 1024u * 1024u);
  EXPECT_EQ(c.version, "3.0.2");
  // Fifteen characters, the most a Linux thread name holds beside its terminating zero; a longer
  // name could not be set.
  EXPECT_STREQ(name, "generated zelmo");
}

TEST(ContextThreadDeathTest, APanickingContextEndsTheProcessWith101) {
  // The threadsafe style runs the test program afresh for the death check instead of going on from
  // a bare fork, which matters for a statement that works with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(make_context_on_big_stack([]() -> AppContext { throw std::runtime_error("boom"); }),
              testing::ExitedWithCode(101), "the generated Zelmo `Context` panicked during creation");
}

}  // namespace
}  // namespace velquarin_desktop_lib
