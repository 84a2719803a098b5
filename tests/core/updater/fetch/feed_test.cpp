// The feed against the loopback update host: the manifest fetch and the installer download over real TLS, with
// real files in a temporary data root and the deadlines on a virtual clock.

#include "core/updater/fetch/feed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/rt/spawn.hpp"
#include "core/updater/fetch/download.hpp"
#include "core/util/whole_file.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_host.hpp"

namespace desktop_core::updater::fetch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vq_test::Reply;

// The name does double duty: it ends the served path, and manifest_for signs it together with the
// bytes.
const std::string kName = "Velquarin_1.4.0_x64-setup.exe";
const std::string kInstallerPath = "/zelmo/1.4.0/" + kName;

// Byte i is (i * 7 + 3) mod 256, so a body starts 3, 10, 17. As 7 is odd, all 256 values pass
// before the pattern repeats, and a shift of fewer than 256 bytes shows when the bytes are
// compared.
std::string installer_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return bytes;
}

// The span does not own its bytes, so the string has to outlive whatever reads them.
std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// With the error_code overload a missing directory gives an empty set instead of a throw. A test
// that expects {} therefore holds both when the directory is empty and when it was not created.
// Subdirectories are listed by name, not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) names.insert(entry.path().filename().string());
  return names;
}

// The outcome as the check pass would log it: the code, or "ok".
template <class T>
std::string code_of(const std::expected<T, FetchError>& outcome) {
  return outcome ? "ok" : outcome.error().code();
}

// An io_context run on a thread of its own, for the coroutines under test; the server and the pool have theirs.
struct Runner {
  // The guard keeps io.run() from returning while no coroutine is queued. It has to go before the
  // join, or run() would not return and the join would block for good.
  ~Runner() {
    work.reset();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // The thread starts during construction, so io and work must stay declared above it.
  std::thread thread{[this] { io.run(); }};
};

// Holds everything a feed is built from. Each fetch or download makes a new feed out of parts(),
// so calls within one test share just the host, the files, the clock, the pool and the progress
// list.
struct FeedTest : testing::Test {
  explicit FeedTest(vq_test::UpdateSigner signer = {}) : host(std::move(signer)) {}

  // The cap can be lowered so that a small body passes it, as with 1000 bytes against a cap of
  // 999.
  FeedParts parts(std::uint64_t cap = kInstallerCap) {
    return FeedParts{host.http, host.endpoints, config, &pool, clock, cap};
  }

  // Runs the coroutine on the runner's thread and blocks the test's thread until it ends. Calling
  // it from the runner's own thread would deadlock, since that thread has to drive the coroutine.
  template <class T>
  T wait(asio::awaitable<T> task) {
    auto handle = rt::spawn(run.io.get_executor(), std::move(task), {"tests::feed", "the task panicked"});
    auto outcome = handle.wait_blocking();
    if (!outcome) throw std::runtime_error("the task under test gave no value");
    return std::move(*outcome);
  }

  std::expected<UpdateManifest, FetchError> fetch(std::uint8_t bucket, rt::CancelToken cancel = {}) {
    // The feed is a temporary of this full expression, so it lives until wait has returned.
    return wait(make_update_feed(parts())->fetch_manifest(bucket, std::move(cancel)));
  }

  // The manifest of the installer route, signed for `bytes` (`signed_bytes` when the route serves others).
  UpdateManifest manifest_for(const std::string& signed_bytes, std::string name = kName) {
    UpdateManifest manifest;
    manifest.min_os = WindowsBuild{19041};
    // The URL has to be built here, while name still holds its text; the next statement moves it
    // out.
    manifest.url = *net::url::parse(vq_test::update_url("/zelmo/1.4.0/" + name));
    manifest.file_name = std::move(name);
    // The signature covers the bytes and the file name, so file_name must be set first. A manifest
    // made with an odd name is thus still rightly signed for that name.
    manifest.signature = host.signer.sign(span_of(signed_bytes), manifest.file_name).base64;
    manifest.version = {1, 4, 0};
    return manifest;
  }

  std::expected<Downloaded, FetchError> download(UpdateManifest manifest, std::uint64_t cap = kInstallerCap,
                                                 rt::CancelToken cancel = {}) {
    // The list has no lock. Tests read it after the task has ended and clear it before the next
    // download starts.
    auto record = [seen = &progress](std::uint8_t percent) { seen->push_back(percent); };
    return wait(make_update_feed(parts(cap))->download_installer(std::move(manifest), record, std::move(cancel)));
  }

  fs::path updates() const { return root / "updates"; }
  std::string manifest_path() const {
    // The bucket is fixed at 3, so a test that serves this path has to call for bucket 3. The
    // KnownKey test writes its address out by hand instead, which checks the address independently
    // of manifest_url.
    return manifest_url(*host.endpoints, config->public_key.key_id, true, 3)->path();
  }

  // Declared first because config takes its path, and so destroyed last, after the runner, the
  // pool and the host are gone.
  vq_test::TempDir root;
  vq_test::UpdateHost host;
  // Made from host and root, so both must stay declared above it.
  std::shared_ptr<const UpdaterConfig> config = host.config(root.path());
  rt::BlockingPool pool{4};
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::vector<int> progress;
  Runner run;  // declared last: its thread ends before anything it runs on goes
};

// The key id 01 02 03 04 05 06 07 0A.
vq_test::UpdateSigner known_key() {
  // The unnamed 29 bytes of the seed are zero. The fixed id makes the manifest address
  // predictable: its bytes appear there in reverse order as upper-case hex, 0A07060504030201.
  const std::array<std::uint8_t, 32> seed{9, 8, 7};
  return vq_test::UpdateSigner(seed, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0A});
}

// The signer goes through the base constructor because host, and config after it, are built from
// it there; setting it later would leave the config with the other key.
struct KnownKey : FeedTest {
  KnownKey() : FeedTest(known_key()) {}
};

TEST_F(KnownKey, TheManifestIsAskedForAtItsAddressByTheHostsName) {
  const std::string installer = installer_bytes(1000);
  Reply reply;
  reply.body = vq_test::manifest_text("1.4.0", vq_test::update_url(kInstallerPath), manifest_for(installer).signature);
  // The path is spelled out rather than computed; its last part, b3, follows from the bucket 3
  // asked for below.
  host.server.on("GET", "/zelmo/windows-x86_64/stable/0A07060504030201/b3.json", reply);

  const auto manifest = fetch(3);
  ASSERT_TRUE(manifest) << manifest.error().code();
  EXPECT_EQ(manifest->version, (util::version::Version{1, 4, 0}));
  EXPECT_EQ(manifest->file_name, kName);
  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/zelmo/windows-x86_64/stable/0A07060504030201/b3.json");
  EXPECT_EQ(requests[0].server_name, "localhost");
  // The Host header carries the port, while the TLS server name above is the bare host name.
  EXPECT_EQ(requests[0].values("host"), (std::vector<std::string>{"localhost:" + std::to_string(host.server.port())}));
  EXPECT_EQ(requests[0].values("user-agent"), (std::vector<std::string>{"node"}));
  // The two are host and user-agent, checked just above, so a third header of any name fails here.
  EXPECT_EQ(requests[0].headers.size(), 2u) << "no headers of the feed's own";
  EXPECT_TRUE(requests[0].body.empty());

  EXPECT_EQ(code_of(fetch(10)), "refused:url");
  EXPECT_EQ(host.server.requests().size(), 1u) << "bucket 10 sends nothing";
}

TEST_F(FeedTest, EachAnswerOfTheManifestRouteEndsInItsOutcome) {
  // This signature text is enough for the manifest fetch, yet the download refuses the same text
  // with signature:format. The fetch therefore does not judge the signature's form.
  const std::string good = vq_test::manifest_text("1.4.0", vq_test::update_url(kInstallerPath), "c2lnbmVk");
  // Pads with trailing spaces, which JSON allows, so the text stays valid and the size alone
  // varies. The size must be at least that of the body, as the unsigned subtraction would wrap
  // otherwise.
  const auto sized = [](std::string body, std::size_t size, Reply::Framing framing = Reply::Framing::length) {
    Reply reply;
    reply.body = body + std::string(size - body.size(), ' ');
    reply.framing = framing;
    return reply;
  };
  Reply moved;
  moved.status = 301;
  moved.headers = {{"Location", vq_test::update_url("/elsewhere.json")}};
  Reply empty_ok;
  Reply no_content;
  no_content.status = 204;
  Reply missing;
  missing.status = 404;
  Reply chunked = sized(good, good.size(), Reply::Framing::chunked);
  // The text is cut after 10 and after 20 bytes, so parsing the first piece alone would fail.
  chunked.pieces = {10, 10};
  Reply short_body = sized(good, good.size());
  // The JSON arrives whole, but one announced byte is missing. The outcome is still network: a
  // parseable body does not make up for a short one.
  short_body.announced_length = good.size() + 1;
  // 16384 bytes is the largest manifest taken. One byte more is refused with or without an
  // announced length, so the bytes are counted while reading too. An empty 200 gets as far as the
  // parser, whereas a 204 already fails by its status, and a 301 is reported instead of followed.
  const struct {
    std::string name;
    Reply reply;
    std::string code;
  } cases[] = {
      {"whole", sized(good, good.size()), "ok"},
      {"16384 bytes", sized(good, 16384), "ok"},
      {"16385 bytes", sized(good, 16385), "too_large"},
      {"16385 bytes unsized", sized(good, 16385, Reply::Framing::chunked), "too_large"},
      {"chunked", chunked, "ok"},
      {"without Content-Length", sized(good, good.size(), Reply::Framing::close), "ok"},
      {"short", short_body, "network"},
      {"empty", empty_ok, "refused:not_json"},
      {"204", no_content, "status"},
      {"404", missing, "status"},
      {"301", moved, "redirect"},
  };
  for (const auto& c : cases) {
    host.server.on("GET", manifest_path(), c.reply);
    EXPECT_EQ(code_of(fetch(3)), c.code) << c.name;
  }
}

TEST_F(FeedTest, AHeldManifestEndsWithTheTokenOrTheDeadline) {
  for (const bool cancel : {true, false}) {
    Reply held;
    // The host keeps back the response head until the hold is released, so the fetch is stuck
    // waiting for its answer.
    held.hold_head = std::make_shared<vq_test::Hold>();
    host.server.on("GET", manifest_path(), held);
    rt::CancelToken token;
    auto task = rt::spawn(run.io.get_executor(), make_update_feed(parts())->fetch_manifest(3, token),
                          {"tests::feed", "the fetch panicked"});
    // Cancelling or moving the clock before the request has reached the host would test the start
    // of a fetch, not one that is waiting.
    ASSERT_TRUE(held.hold_head->wait_reached());
    if (cancel) {
      token.cancel();
    } else {
      // Advancing by exactly the deadline is enough to end the fetch; no real time has to pass.
      clock->advance(kManifestDeadline);
    }
    // The outcome is awaited while the host still holds the reply, so it can come from nothing but
    // the token or the clock. Releasing afterwards lets the host go on.
    auto outcome = task.wait_blocking();
    held.hold_head->release();
    // The outer value tells that the task ended normally; the fetch's own result is inside it.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(code_of(*outcome), cancel ? "cancelled" : "timeout");
  }
}

TEST_F(FeedTest, ADownloadStreamsThroughThePartFileAndReportsItsProgress) {
  const std::string installer = installer_bytes(1000);
  Reply reply;
  reply.body = installer;
  // Of 1000 bytes, 300 give 30 percent and 600 give 60. With all 1000 in, the report stops at 99,
  // and 100 follows once the installer is verified and in place.
  reply.pieces = {300, 300, 400};
  host.server.on("GET", kInstallerPath, reply);
  // What earlier downloads and stages left.
  fs::create_directories(updates() / "candidates");
  ASSERT_TRUE(util::whole_file::write(updates() / "candidates" / "held.exe", "held"));
  ASSERT_TRUE(util::whole_file::write(updates() / "stage-refusal.json", "{}"));
  // A leftover part under the same name must not be continued or appended to, which the comparison
  // with the full installer below would show.
  ASSERT_TRUE(util::whole_file::write(updates() / (kName + ".part"), "half"));
  // An installer of an earlier version goes away, while the candidates directory and the refusal
  // file have to survive the clean-up.
  ASSERT_TRUE(util::whole_file::write(updates() / "Velquarin_1.3.0_x64-setup.exe", "old"));

  const auto downloaded = download(manifest_for(installer));
  ASSERT_TRUE(downloaded) << downloaded.error().code();
  EXPECT_EQ(downloaded->installer, updates() / kName);
  EXPECT_EQ(downloaded->version, (util::version::Version{1, 4, 0}));
  EXPECT_EQ(progress, (std::vector<int>{0, 30, 60, 99, 100}));
  EXPECT_EQ(util::whole_file::read(updates() / kName, 1 << 20), installer);
  EXPECT_EQ(names_in(updates()), (std::set<std::string>{"candidates", "stage-refusal.json", kName}));
  EXPECT_EQ(names_in(updates() / "candidates"), (std::set<std::string>{"held.exe"}));
  // Masked to the nine permission bits, the mode must be exactly 0600: nothing for group or
  // others, and no execute bit.
  EXPECT_EQ(fs::status(updates() / kName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kInstallerPath);
  EXPECT_EQ(requests[0].server_name, "localhost");
}

// More steps than are in flight at once, and more bytes than one flush: the verifier and the file still take
// them in the body's order, and each percent comes once, rising.
TEST_F(FeedTest, ALargeBodyLandsInOrderThroughManySteps) {
  // 17 * 1048576 + 5 = 17825797 bytes; the odd 5 keep the body from ending on a power-of-two
  // boundary.
  const std::string installer = installer_bytes((17u << 20) + 5);
  std::string changed = installer;
  // One flipped bit in the second-to-last byte leaves the length right, so the fault shows only
  // when the very end of the body is verified as well.
  changed[changed.size() - 2] = static_cast<char>(changed[changed.size() - 2] ^ 1);
  for (const auto& [served, code] : {std::pair{installer, "ok"}, std::pair{changed, "signature:signature"}}) {
    Reply reply;
    reply.body = served;
    host.server.on("GET", kInstallerPath, reply);
    progress.clear();
    EXPECT_EQ(code_of(download(manifest_for(installer))), code);
    ASSERT_GE(progress.size(), 2u) << code;
    // With less_equal, equal neighbours fail too: 30, 31 passes, 30, 30 does not.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(), std::less_equal<>())) << code;
    // code is a character pointer, so it is made a string to compare the text and not the address.
    if (std::string(code) == "ok") {
      EXPECT_EQ(progress.back(), 100);
      EXPECT_EQ(progress[progress.size() - 2], 99);
      EXPECT_EQ(util::whole_file::read(updates() / kName, 32 << 20), installer);
    } else {
      // The first round left a good installer of the same name here; the failed second download
      // must not leave that one either.
      EXPECT_EQ(names_in(updates()), std::set<std::string>{});
    }
  }
}

TEST_F(FeedTest, ABodyOfNoUsableLengthReportsOnlyItsStartAndEnd) {
  const std::string installer = installer_bytes(3000);
  Reply chunked;
  chunked.body = installer;
  chunked.framing = Reply::Framing::chunked;
  chunked.pieces = {1000, 1000};
  Reply closed;
  closed.body = installer;
  closed.framing = Reply::Framing::close;
  // The port frames the body by it; the download's own rule counts it as absent.
  Reply leading_zero = closed;
  leading_zero.headers = {{"Content-Length", "03000"}};
  for (const Reply& reply : {chunked, closed, leading_zero}) {
    host.server.on("GET", kInstallerPath, reply);
    progress.clear();
    const auto downloaded = download(manifest_for(installer));
    ASSERT_TRUE(downloaded) << downloaded.error().code();
    // With no total there is no share to work out, so even the 99 is missing.
    EXPECT_EQ(progress, (std::vector<int>{0, 100}));
    EXPECT_EQ(util::whole_file::read(updates() / kName, 1 << 20), installer);
  }
}

TEST_F(FeedTest, AFailedDownloadLeavesNeitherThePartNorTheInstaller) {
  const std::string installer = installer_bytes(1000);
  const auto serving = [&](std::string body) {
    Reply reply;
    reply.body = std::move(body);
    return reply;
  };
  Reply too_large = serving(installer);
  // This is 2^29 + 1. The host sends just 1000 bytes, so reading them would end in network;
  // too_large shows that the announced length decides.
  too_large.announced_length = 536870913;
  Reply unsized = serving(installer);
  unsized.framing = Reply::Framing::chunked;
  // Nothing is announced, so the cap of 999 can be noticed only by counting, at the last of the
  // 1000 bytes.
  unsized.pieces = {600};
  Reply short_body = serving(installer.substr(0, 500));
  short_body.announced_length = 1000;
  std::string changed = installer;
  // The length stays right, so the signature check is what has to catch this.
  changed[700] = static_cast<char>(changed[700] ^ 1);
  Reply moved;
  moved.status = 301;
  moved.headers = {{"Location", vq_test::update_url("/x.exe")}};
  Reply no_content;
  no_content.status = 204;
  const struct {
    std::string name;
    Reply reply;
    std::uint64_t cap;
    std::string code;
  } cases[] = {
      {"Content-Length 536870913", too_large, kInstallerCap, "too_large"},
      {"unsized past the cap", unsized, 999, "too_large"},
      {"short", short_body, kInstallerCap, "network"},
      {"a changed byte", serving(changed), kInstallerCap, "signature:signature"},
      {"301", moved, kInstallerCap, "redirect"},
      {"204", no_content, kInstallerCap, "status"},
  };
  for (const auto& c : cases) {
    host.server.on("GET", kInstallerPath, c.reply);
    progress.clear();
    EXPECT_EQ(code_of(download(manifest_for(installer), c.cap)), c.code) << c.name;
    EXPECT_EQ(names_in(updates()), std::set<std::string>{}) << c.name;
    // The 0 is reported even for a 301 or a 204, so it comes before the answer is judged. 100 must
    // not appear, not even for the changed byte, where the whole body arrived.
    EXPECT_TRUE(!progress.empty() && progress.back() < 100) << c.name;
  }
}

TEST_F(FeedTest, ARefusedNameKeyOrDirectoryIsRefusedBeforeAnyRequest) {
  const std::string installer = installer_bytes(100);
  // The route exists so that a request slipping through would be answered and counted by the host.
  host.server.on("GET", kInstallerPath, Reply{});
  const vq_test::UpdateSigner stranger;
  UpdateManifest other_key = manifest_for(installer);
  // Bytes and name are the right ones; the signer alone differs, and its key id gives it away.
  other_key.signature = stranger.sign(span_of(installer), kName).base64;
  UpdateManifest not_signature = manifest_for(installer);
  not_signature.signature = "c2lnbmVk";
  // The names are refused although their signatures are made for them. 251 bytes plus the 5 of
  // .part would be 256, past the 255 that common file systems allow for one name.
  const struct {
    std::string name;
    UpdateManifest manifest;
    std::string code;
  } cases[] = {
      {"a .part name", manifest_for(installer, kName + ".part"), "refused:file_name"},
      {"a leading dot", manifest_for(installer, "." + kName), "refused:file_name"},
      {"251 bytes", manifest_for(installer, std::string(251 - kName.size(), 'a') + kName), "refused:file_name"},
      {"a space", manifest_for(installer, "Velquarin 1.4.0_x64-setup.exe"), "refused:file_name"},
      {"another key", other_key, "signature:key_id"},
      {"no signature file", not_signature, "signature:format"},
  };
  for (const auto& c : cases) {
    progress.clear();
    EXPECT_EQ(code_of(download(c.manifest)), c.code) << c.name;
    // Unlike a download that fails later, these do not even report 0.
    EXPECT_TRUE(progress.empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(updates())) << "nothing is prepared before the checks";

  fs::create_directories(root / "real");
  // The updates directory is now a link to a real one. The download ends in io instead of writing
  // through it.
  fs::create_symlink(root / "real", updates());
  EXPECT_EQ(code_of(download(manifest_for(installer))), "io");
  // The host's list covers the whole test, so this speaks for the table above as well.
  EXPECT_TRUE(host.server.requests().empty());
}

TEST_F(FeedTest, CancellingMidBodyRemovesThePartFile) {
  const std::string installer = installer_bytes(1000);
  Reply held;
  held.body = installer;
  held.hold_body = std::make_shared<vq_test::Hold>();
  // The host stops after 300 of the 1000 bytes, which leaves the download in the middle of its
  // body.
  held.hold_at = 300;
  host.server.on("GET", kInstallerPath, held);
  rt::CancelToken token;
  auto record = [seen = &progress](std::uint8_t percent) { seen->push_back(percent); };
  auto task = rt::spawn(run.io.get_executor(),
                        make_update_feed(parts())->download_installer(manifest_for(installer), record, token),
                        {"tests::feed", "the download panicked"});
  ASSERT_TRUE(held.hold_body->wait_reached());
  // The first 300 bytes are in the part file by now, or about to be.
  EXPECT_TRUE(vq_test::eventually([&] { return fs::exists(updates() / (kName + ".part")); }));
  // Cancelled after the part file has been seen, or its absence below would prove nothing.
  token.cancel();
  auto outcome = task.wait_blocking();
  held.hold_body->release();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(code_of(*outcome), "cancelled");
  // Checked as soon as the task is over, so the removal has to be finished before the task gives
  // its outcome.
  EXPECT_EQ(names_in(updates()), std::set<std::string>{});
}

TEST(ContentLength, OnlyAPlainDecimalCounts) {
  // Digits alone count, with no sign, space or prefix, and no leading zero unless the value is 0
  // itself. 18446744073709551615 is 2^64 - 1, the largest that fits; one more must give no value
  // instead of wrapping to 0.
  const struct {
    std::string value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"1000", 1000},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"01000", std::nullopt},
      {"00", std::nullopt},
      {"+1000", std::nullopt},
      {"-1", std::nullopt},
      {"1 000", std::nullopt},
      {"1000 ", std::nullopt},
      {"", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    net::http::HeaderMap headers;
    headers.add("Content-Length", c.value);
    EXPECT_EQ(content_length(headers), c.length) << c.value;
  }
  // A missing header gives the same answer as an unusable one, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(content_length(net::http::HeaderMap{}), std::nullopt);
}

}  // namespace
}  // namespace desktop_core::updater::fetch
