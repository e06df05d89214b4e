// The desktop notifiers: their URLs, the planned icon step and bus connection on the
// recording platform, and the Notify call as a mock notification daemon on a private
// dbus-daemon records it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/asset.hpp"
#include "core/url.hpp"
#include "local_check.hpp"
#include "services/local/dbus.hpp"
#include "services/local/gnome.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"

namespace desktop_test {

namespace tw = tidewing;
namespace sv = tidewing::services;
namespace fs = std::filesystem;

namespace {

sv::DBus dbus_of(std::string_view url) {
  auto parsed = tw::parse_url(url);
  EXPECT_TRUE(parsed);
  auto service = sv::parse_dbus_url(*parsed);
  EXPECT_TRUE(service) << url;
  return service ? *service : sv::DBus{};
}

TEST(DesktopUrl, UrgencyWords) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"dbus://", 1},
      {"dbus://?urgency=HIGH", 2},
      {"dbus://?urgency=moderate", 0},
      {"dbus://?urgency=urgent", 1},
      {"dbus://?urgency=emergency", 2},
      {"dbus://?urgency=low", 0},
      {"dbus://?priority=0", 0},
      {"dbus://?urgency=&priority=2", 2},
      {"dbus://?urgency=n&priority=2", 1},
  };
  for (const auto& [url, urgency] : cases) EXPECT_EQ(dbus_of(url).urgency, urgency) << url;
  auto gnome = sv::parse_gnome_url(tw::parse_url("gnome://?urgency=high&image=no").value());
  ASSERT_TRUE(gnome);
  EXPECT_EQ(gnome->urgency, 2);
  EXPECT_FALSE(gnome->include_image);
}

TEST(DesktopUrl, Coordinates) {
  EXPECT_EQ(dbus_of("glib://?x=10&y=20").xy, (sv::ScreenPosition{10, 20}));
  EXPECT_EQ(dbus_of("dbus://").xy, std::nullopt);
  EXPECT_EQ(dbus_of("dbus://?x=5000000000&y=1").xy, (sv::ScreenPosition{5000000000, 1}));
  for (const char* url : {"dbus://?x=10", "dbus://?y=3", "kde://?x=10&y=abc", "gio://?x=1.5&y=2"}) {
    EXPECT_EQ(tw::test::url_error(url), "the x,y coordinates specified are invalid") << url;
  }
}

// A harness whose environment names a bus and a runtime directory.
struct Desktop {
  tw::test::NotifyHarness h;
  explicit Desktop(std::string runtime = "/run/user/1000") {
    auto env = h.platform->fake_env();
    env->set_var("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    if (!runtime.empty()) env->set_var("XDG_RUNTIME_DIR", runtime);
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& op : h.platform->file_ops) {
      std::string kind = std::visit(
          [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, tw::fileop::Read>) return "read ";
            if constexpr (std::is_same_v<T, tw::fileop::CreateDir>)
              return o.owner_only ? "private dir " : "dir ";
            if constexpr (std::is_same_v<T, tw::fileop::Write>) return "write ";
            return "other ";
          },
          op);
      out.push_back(kind + tw::test::file_op_path(op));
    }
    return out;
  }
};

std::string png_icon_name() {
  auto image = tw::resolve_asset_image(tw::default_asset(), tw::NotifyType::Info, "svg");
  return fs::path(image->path).filename().string();
}

TEST(DesktopPlan, IconCachedThenBusCalled) {
  Desktop d;
  auto run = tw::test::run_local(d.h, "dbus://", tw::test::text_notification("B", "T"));
  const std::string icon = "/run/user/1000/tidewing/" + png_icon_name();
  EXPECT_EQ(d.ops(), (std::vector<std::string>{
                         "read " + icon, "private dir /run/user/1000/tidewing", "write " + icon}));
  ASSERT_FALSE(d.h.platform->connects.empty());
  const auto& connect = d.h.platform->connects[0];
  EXPECT_EQ(connect.unix_path, "/run/user/1000/bus");
  EXPECT_FALSE(connect.tls);
  EXPECT_EQ(connect.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(connect.io_timeout, std::chrono::seconds(30));
  EXPECT_EQ(
      d.h.platform->file(icon),
      *tw::resolve_asset_image(tw::default_asset(), tw::NotifyType::Info, "svg").value().bytes);
}

TEST(DesktopPlan, IconWithSameBytesIsNotWrittenAgain) {
  Desktop d;
  const std::string icon = "/run/user/1000/tidewing/" + png_icon_name();
  d.h.platform->put_file(
      icon,
      *tw::resolve_asset_image(tw::default_asset(), tw::NotifyType::Info, "svg").value().bytes);
  tw::test::run_local(d.h, "gnome://", tw::test::text_notification("B"));
  EXPECT_EQ(d.ops(), (std::vector<std::string>{"read " + icon}));
  EXPECT_EQ(d.h.platform->connects.size(), 1u);
}

TEST(DesktopPlan, CacheDirectoryChoice) {
  // XDG_RUNTIME_DIR unset, XDG_CACHE_HOME relative: HOME's .cache.
  Desktop d("");
  auto env = d.h.platform->fake_env();
  env->set_var("XDG_CACHE_HOME", "relative/cache");
  env->set_var("HOME", "/home/ann//");
  tw::test::run_local(d.h, "dbus://", tw::test::text_notification("B"));
  ASSERT_FALSE(d.ops().empty());
  EXPECT_EQ(d.ops()[0], "read /home/ann/.cache/tidewing/" + png_icon_name());

  Desktop c("");
  c.h.platform->fake_env()->set_var("XDG_CACHE_HOME", "/var/cache/ann/");
  tw::test::run_local(c.h, "dbus://", tw::test::text_notification("B"));
  ASSERT_FALSE(c.ops().empty());
  EXPECT_EQ(c.ops()[0], "read /var/cache/ann/tidewing/" + png_icon_name());
}

TEST(DesktopPlan, UnwritableIconOnlyWarns) {
  Desktop d;
  d.h.platform->fail_files(
      [](const tw::FileOp& op) { return std::holds_alternative<tw::fileop::Write>(op); });
  auto run = tw::test::run_local(d.h, "dbus://", tw::test::text_notification("B"));
  const std::string icon = "/run/user/1000/tidewing/" + png_icon_name();
  ASSERT_FALSE(run.warnings.empty());  // the refused test connection warns after it
  EXPECT_EQ(run.warnings[0], "could not write the notification icon " + icon +
                                 "; sending without it: transport error: " + icon +
                                 ": Permission denied");
  EXPECT_EQ(d.h.platform->connects.size() >= 1, true);  // the call is still made
}

TEST(DesktopPlan, PlanningFailures) {
  {
    Desktop d;  // image=no: no icon step at all
    tw::test::run_local(d.h, "dbus://?image=no", tw::test::text_notification("B"));
    EXPECT_TRUE(d.ops().empty());
    EXPECT_FALSE(d.h.platform->connects.empty());
  }
  {
    Desktop d;
    auto run = tw::test::run_local(d.h, "dbus://?x=5000000000&y=1&image=no",
                                   tw::test::text_notification("B"));
    EXPECT_EQ(run.errors(),
              std::vector<std::string>{"the x,y coordinates specified are out of range"});
    EXPECT_TRUE(d.h.platform->connects.empty());
  }
  {
    tw::test::NotifyHarness h;  // no bus named at all
    auto run = tw::test::run_local(h, "dbus://?image=no", tw::test::text_notification("B"));
    EXPECT_EQ(run.errors(),
              std::vector<std::string>{"no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS "
                                       "and XDG_RUNTIME_DIR are unset)"});
  }
}

// ---- a real bus ----

// A private dbus-daemon with the mock notification daemon on it.
class PrivateBus {
 public:
  explicit PrivateBus(std::string address_kind) {
    address = address_kind == "abstract" ? "unix:abstract=" + dir.file("bus-abstract")
                                         : "unix:path=" + dir.file("bus");
    daemon = std::make_unique<tw::test::Process>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address",
                                 "--address=" + address},
        dir.file("daemon.log"));
    if (address_kind != "abstract") daemon->wait_file(dir.file("bus"));
    mock = std::make_unique<tw::test::Process>(
        std::vector<std::string>{"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address,
                                 tw::test::kPython, "-m", "dbusmock", "--template",
                                 "notification_daemon"},
        dir.file("mock.log"));
    for (int i = 0; i < 100 && !ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool ready() { return helper("calls", nullptr) == 0; }
  int helper(const std::string& command, std::string* out) {
    const std::string file = dir.file("helper.out");
    const std::string line = std::string(tw::test::kPython) + " " + tw::test::source_dir() +
                             "/tests/local/notify_mock.py " + command + " '" + address + "' > " +
                             file + " 2>&1";
    const int rc = std::system(line.c_str());
    if (out) *out = tw::test::read_file(file);
    return rc;
  }
  nlohmann::json calls() {
    std::string out;
    EXPECT_EQ(helper("calls", &out), 0) << out;
    return nlohmann::json::parse(out, nullptr, false);
  }
  tw::test::ProgramRun notify(std::vector<std::string> args) {
    return tw::test::run_tidewing(
        args,
        {{"DBUS_SESSION_BUS_ADDRESS", address}, {"XDG_RUNTIME_DIR", dir.path}, {"HOME", dir.path}});
  }

  tw::test::TempDir dir;
  std::string address;
  std::unique_ptr<tw::test::Process> daemon;
  std::unique_ptr<tw::test::Process> mock;
};

bool have_dbus_peers() {
  return tw::test::have("dbus-daemon") &&
         std::system(
             (std::string(tw::test::kPython) + " -c 'import dbusmock' 2>/dev/null").c_str()) == 0;
}

#define NEED_BUS()                                                                 \
  do {                                                                             \
    if (!have_dbus_peers()) {                                                      \
      if (tw::test::under_ci()) FAIL() << "missing peer: dbus-daemon or dbusmock"; \
      GTEST_SKIP() << "missing peer: dbus-daemon or python3-dbusmock";             \
    }                                                                              \
  } while (0)

PrivateBus& path_bus() {
  static PrivateBus bus("path");
  return bus;
}

TEST(DesktopBus, NotifyArgumentsFieldByField) {
  NEED_BUS();
  auto& bus = path_bus();
  ASSERT_TRUE(bus.ready());
  const auto before = bus.calls().size();
  auto a = bus.notify({"-t", "Title", "-b", "Body", "dbus://?urgency=high&x=10&y=-20"});
  ASSERT_EQ(a.code, 0) << a.err;
  auto b = bus.notify({"-b", "Only body", "gnome://?image=no"});
  ASSERT_EQ(b.code, 0) << b.err;
  auto c = bus.notify({"-b", "Swapped", "glib://?image=no&urgency=low"});
  ASSERT_EQ(c.code, 0) << c.err;
  const auto calls = bus.calls();
  ASSERT_EQ(calls.size(), before + 3) << calls.dump();

  const auto& dbus = calls[before];
  EXPECT_EQ(dbus[0], tw::default_asset().app_id);
  EXPECT_EQ(dbus[1], (nlohmann::json{"u", 0}));
  const std::string icon = dbus[2];
  EXPECT_TRUE(icon.starts_with(bus.dir.path + "/tidewing/")) << icon;
  EXPECT_TRUE(fs::is_regular_file(icon));
  struct stat st {};
  ASSERT_EQ(::lstat((bus.dir.path + "/tidewing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dbus[3], "Title");
  EXPECT_EQ(dbus[4], "Body");
  EXPECT_EQ(dbus[5], nlohmann::json::array());
  EXPECT_EQ(dbus[6], (nlohmann::json{{"urgency", {"y", 2}}, {"x", {"i", 10}}, {"y", {"i", -20}}}));
  EXPECT_EQ(dbus[7], (nlohmann::json{"i", 13000}));

  const auto& gnome = calls[before + 1];
  EXPECT_EQ(gnome[2], "");
  EXPECT_EQ(gnome[3], "Only body");
  EXPECT_EQ(gnome[4], "");
  EXPECT_EQ(gnome[6], (nlohmann::json{{"urgency", {"y", 1}}}));
  EXPECT_EQ(gnome[7], (nlohmann::json{"i", -1}));

  const auto& glib = calls[before + 2];
  EXPECT_EQ(glib[3], "Swapped");
  EXPECT_EQ(glib[4], "");
  EXPECT_EQ(glib[6], (nlohmann::json{{"urgency", {"y", 0}}}));
  EXPECT_EQ(glib[7], (nlohmann::json{"i", 13000}));
}

TEST(DesktopBus, AbstractAddressAndAnErrorReply) {
  NEED_BUS();
  PrivateBus bus("abstract");
  ASSERT_TRUE(bus.ready());
  auto ok = bus.notify({"-b", "over an abstract socket", "kde://?image=no"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  const auto calls = bus.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][3], "over an abstract socket");

  std::string out;
  ASSERT_EQ(bus.helper("fail", &out), 0) << out;
  auto refused = bus.notify({"-b", "refused", "dbus://?image=no"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.out.find("D-Bus Notify failed: org.example.Locked: the screen is locked"),
            std::string::npos)
      << refused.out;
}

// The private-directory rule of the real platform for "{cache}/tidewing".
TEST(DesktopIconDir, RealPlatformRefusesALinkOrAForeignDirectory) {
  NEED_BUS();
  auto& bus = path_bus();
  ASSERT_TRUE(bus.ready());
  tw::test::TempDir cache;
  tw::test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path, cache.file("tidewing"));
  auto run = tw::test::run_tidewing({"-v", "-b", "linked", "dbus://"},
                                    {{"DBUS_SESSION_BUS_ADDRESS", bus.address},
                                     {"XDG_CACHE_HOME", cache.path},
                                     {"HOME", cache.path}});
  EXPECT_EQ(run.code, 0) << run.err;  // only a warning
  EXPECT_NE(run.out.find("could not write the notification icon " + cache.path + "/tidewing/"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(fs::is_empty(elsewhere.path));

  if (::geteuid() == 0) {
    tw::test::TempDir other;
    fs::create_directory(other.file("tidewing"));
    ASSERT_EQ(::chown(other.file("tidewing").c_str(), 65534, 65534), 0);
    auto foreign = tw::test::run_tidewing(
        {"-v", "-b", "foreign", "dbus://"},
        {{"DBUS_SESSION_BUS_ADDRESS", bus.address}, {"XDG_RUNTIME_DIR", other.path}});
    EXPECT_EQ(foreign.code, 0) << foreign.err;
    EXPECT_NE(foreign.out.find("directory belongs to another user"), std::string::npos)
        << foreign.out;
  }
}

}  // namespace

}  // namespace desktop_test
