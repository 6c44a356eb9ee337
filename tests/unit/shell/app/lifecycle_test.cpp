/*
 * Drives the shell's lifecycle hooks through the testing backend and compares the ordered list of
 * recorded calls with what each event should cause. The Lifecycle fixture builds an app with the
 * single-instance plugin, a DesktopLifecycleState holding RecordedCalls, the page-load,
 * window-event and run-event callbacks, and the tray setup. Window operations and the shell's
 * outgoing calls land in one Recorder, so their relative order is checked too. Each helper clears
 * the recorder, runs one event on the main thread and returns the entries.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/plugins.hpp"
#include "framework/testing/testing_backend.hpp"
#include "shell/app/hooks.hpp"
#include "shell/app/lifecycle.hpp"
#include "shell/app/states.hpp"
#include "shell/app/tray_menu.hpp"

using framework::PageLoadEvent;
using framework::TrayIconEvent;
using framework::WindowEvent;
using framework::testing::Harness;
using framework::testing::Recorder;

namespace {

// The calls leaving the shell, each recorded with what it sees of the quitting flag.
class RecordedCalls final : public shell::LifecycleCalls {
 public:
  // quitting is a function, so each recorded call shows the flag as it is at that moment, not as
  // it was when the calls were built.
  RecordedCalls(std::shared_ptr<Recorder> rec, std::function<bool()> quitting)
      : rec_(std::move(rec)), quitting_(std::move(quitting)) {}
  void remote_bridge_set_focused(bool focused) const override {
    rec_->add(std::string("bridge.set_focused ") + (focused ? "true" : "false"));
  }
  void remote_bridge_disconnect() const override {
    rec_->add(std::string("bridge.disconnect quitting=") + (quitting_() ? "true" : "false"));
  }
  void place_traffic_lights(const framework::Window& window) const override {
    rec_->add("place_traffic_lights " + window.label());
  }
  // Only whether root is this test process's id is recorded, so the expected entries do not depend
  // on the actual process id.
  void kill_descendant_processes(std::uint32_t root) const override {
    rec_->add(std::string("kill_descendants ") + (root == static_cast<std::uint32_t>(::getpid()) ? "self" : "other") +
              " quitting=" + (quitting_() ? "true" : "false"));
  }

 private:
  std::shared_ptr<Recorder> rec_;
  std::function<bool()> quitting_;
};

// The shell's hooks on the testing backend with two windows, "main" and "settings", and
// the calls leaving the shell recorded in the same list as the window operations.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { start(framework::testing::test_context()); }
  void TearDown() override { h.reset(); }

  void start(framework::Context ctx) {
    // The earlier harness is destroyed before rec is replaced, so a restart in the middle of a
    // test begins with nothing left from the first app.
    h.reset();
    rec = std::make_shared<Recorder>();
    framework::WindowConfig settings;
    settings.label = "settings";
    ctx.config.windows.push_back(settings);
    framework::Builder b;
    b.plugin(framework::plugins::single_instance(shell::single_instance_callback));
    // The lambda reads the flag through the fixture's harness, so it answers false while the
    // harness is being built and after it is reset.
    b.manage<shell::DesktopLifecycleState>(std::make_unique<RecordedCalls>(rec, [this] { return quitting(); }));
    b.on_page_load(shell::page_load_callback);
    b.setup(shell::setup_desktop_tray);  // the remote bridge of the full setup stays out of these tests
    b.on_window_event(shell::window_event_callback);
    h = std::make_unique<Harness>(std::move(b), std::move(ctx), rec, shell::run_event_callback);
    // Clears what building and setup recorded, so each test sees only the entries its own events
    // cause.
    rec->clear();
  }

  bool quitting() const { return h && h->handle().state<shell::DesktopLifecycleState>().quitting.load(); }

  // Runs on the main thread as the backend would deliver it; returns what was recorded.
  std::vector<std::string> window_event(const std::string& label, WindowEvent ev) {
    rec->clear();
    h->on_main([&] { h->backend().core()->window_event(framework::Window(h->backend().window(label)), ev); });
    return rec->entries();
  }
  std::vector<std::string> page_load(const std::string& label, PageLoadEvent::Kind kind) {
    rec->clear();
    PageLoadEvent ev;
    ev.kind = kind;
    ev.url = "orvel://localhost/index.html";
    h->on_main([&] { h->backend().core()->page_load(framework::Window(h->backend().window(label)), ev); });
    return rec->entries();
  }
  // Only the first tray is read; TrayIsBuiltAsTheShellDescribesIt checks that exactly one exists.
  framework::TrayOptions& tray() { return h->backend().trays.at(0); }
  std::vector<std::string> menu(const std::string& id) {
    rec->clear();
    h->on_main([&] { tray().on_menu_event(h->handle(), framework::MenuEvent{id}); });
    return rec->entries();
  }

  std::shared_ptr<Recorder> rec;
  std::unique_ptr<Harness> h;
};

using V = std::vector<std::string>;
// What showing the main window records, in this order: show, unminimize, then focus.
const V kShowMain{"window.show main", "window.unminimize main", "window.set_focus main"};

// focused is only set for Focused cases below; the other kinds leave it false.
WindowEvent event(WindowEvent::Kind kind, bool focused = false) {
  WindowEvent ev;
  ev.kind = kind;
  ev.focused = focused;
  return ev;
}

}  // namespace

TEST_F(Lifecycle, WindowEventsReachTheBridgeBeforeTheButtonsAreLaidOut) {
  using K = WindowEvent::Kind;
  struct Case {
    const char* window;
    WindowEvent ev;
    V calls;
  };
  // Only main's focus changes reach the bridge, and always before the buttons are placed; settings
  // only gets placement, and Moved records nothing.
  const Case cases[] = {
      {"main", event(K::Focused, false), {"bridge.set_focused false", "place_traffic_lights main"}},
      {"main", event(K::Focused, true), {"bridge.set_focused true", "place_traffic_lights main"}},
      {"settings", event(K::Focused, true), {"place_traffic_lights settings"}},
      {"settings", event(K::Focused, false), {"place_traffic_lights settings"}},
      {"main", event(K::Resized), {"place_traffic_lights main"}},
      {"settings", event(K::ScaleFactorChanged), {"place_traffic_lights settings"}},
      {"main", event(K::ThemeChanged), {"place_traffic_lights main"}},
      {"main", event(K::Moved), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_event(c.window, c.ev), c.calls) << c.window << " " << static_cast<int>(c.ev.kind);
  }
}

TEST_F(Lifecycle, CloseHidesUnlessQuitting) {
  for (const char* label : {"main", "settings"}) {
    bool prevented = false;
    auto ev = event(WindowEvent::Kind::CloseRequested);
    // The hook records whether the shell kept the window open; hiding it must both record a hide
    // and call prevent_close.
    ev.prevent_close = [&] { prevented = true; };
    EXPECT_EQ(window_event(label, ev), V{std::string("window.hide ") + label});
    EXPECT_TRUE(prevented) << label;
  }
  // Once quitting is set, the close request records nothing and is not prevented, so the window
  // may close.
  h->handle().state<shell::DesktopLifecycleState>().quitting.store(true);
  bool prevented = false;
  auto ev = event(WindowEvent::Kind::CloseRequested);
  ev.prevent_close = [&] { prevented = true; };
  EXPECT_EQ(window_event("main", ev), V{});
  EXPECT_FALSE(prevented);
}

TEST_F(Lifecycle, OnlyMainStartingALoadDisconnectsTheRemote) {
  // Only a started load in main disconnects the bridge; quitting is false because nothing has
  // asked to exit.
  EXPECT_EQ(page_load("main", PageLoadEvent::Kind::Started), V{"bridge.disconnect quitting=false"});
  EXPECT_EQ(page_load("main", PageLoadEvent::Kind::Finished), V{});
  EXPECT_EQ(page_load("settings", PageLoadEvent::Kind::Started), V{});
}

TEST_F(Lifecycle, EveryExitRequestRunsTheStepsInOrderThenEnds) {
  // stop(7) ends with code 7. The disconnect still sees quitting false while the descendant kill
  // sees it true, so the flag is set between those two steps.
  EXPECT_EQ(h->stop(7), 7);
  EXPECT_EQ(rec->entries(),
            (V{"bridge.disconnect quitting=false", "kill_descendants self quitting=true", "quit 7", "loop.end 7"}));
}

TEST_F(Lifecycle, ReopenAndSecondLaunchShowMain) {
  framework::RunEvent reopen;
  reopen.kind = framework::RunEvent::Kind::Reopen;
  reopen.has_visible_windows = true;
  // main is hidden first so that showing it has work to do; the clear drops the hide from the
  // record.
  h->backend().window("main")->hide();
  rec->clear();
  h->on_main([&] { h->backend().core()->run_event(reopen); });
  EXPECT_EQ(rec->entries(), kShowMain);
  rec->clear();
  h->on_main([&] { shell::single_instance_callback(h->handle(), {"orvel", "--x"}, "/tmp"); });
  EXPECT_EQ(rec->entries(), kShowMain);
}

TEST_F(Lifecycle, TrayIsBuiltAsTheShellDescribesIt) {
  ASSERT_EQ(h->backend().trays.size(), 1u);
  const auto& t = tray();
  EXPECT_EQ(t.id, "quorvex-tray");
  EXPECT_EQ(t.tooltip, "Orvel");
  EXPECT_EQ(t.title, "");
  ASSERT_EQ(t.menu.size(), 2u);
  EXPECT_EQ(t.menu[0].id, "tray-show");
  EXPECT_EQ(t.menu[0].text, "显示 Orvel");
  EXPECT_EQ(t.menu[1].id, "tray-quit");
  EXPECT_EQ(t.menu[1].text, "退出 Orvel");
  EXPECT_TRUE(t.menu[0].enabled && t.menu[1].enabled);
  EXPECT_FALSE(t.show_menu_on_left_click);
  EXPECT_FALSE(t.icon_as_template);
  EXPECT_FALSE(t.icon.has_value());  // the test context has no window icon: the tray still exists

  // Eight bytes make two by one RGBA pixels at four bytes each; the tray's icon must carry exactly
  // these dimensions and bytes.
  static const std::vector<std::uint8_t> pixels{1, 2, 3, 4, 5, 6, 7, 8};
  auto ctx = framework::testing::test_context();
  ctx.default_window_icon = framework::IconView{2, 1, pixels};
  // start replaces the harness and the recorder, so the tray is built again from the context that
  // now has an icon.
  start(std::move(ctx));
  ASSERT_TRUE(tray().icon.has_value());
  EXPECT_EQ(tray().icon->width, 2u);
  EXPECT_EQ(tray().icon->height, 1u);
  EXPECT_EQ(tray().icon->rgba, pixels);
}

TEST_F(Lifecycle, TrayClicksShowMainOnlyOnLeftReleaseOrDoubleClick) {
  using E = TrayIconEvent;
  struct Case {
    E ev;
    bool shows;
  };
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::DoubleClick, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    rec->clear();
    h->on_main([&] { tray().on_icon_event(h->handle(), c.ev); });
    EXPECT_EQ(rec->entries(), c.shows ? kShowMain : V{})
        << static_cast<int>(c.ev.kind) << " " << static_cast<int>(c.ev.button);
  }
}

TEST_F(Lifecycle, TrayMenuShowsOrQuitsWithCodeZeroAfterTheExitSteps) {
  EXPECT_EQ(menu("tray-show"), kShowMain);
  EXPECT_EQ(menu("tray-show"), kShowMain);  // already shown: the same again, nothing else
  EXPECT_EQ(menu("tray-other"), V{});
  // Menu ids match exactly: an unknown id and a differently cased tray-quit do nothing and leave
  // quitting false.
  EXPECT_EQ(menu("TRAY-QUIT"), V{});
  EXPECT_FALSE(quitting());

  rec->clear();
  h->on_main([&] { tray().on_menu_event(h->handle(), framework::MenuEvent{"tray-quit"}); });
  // stop asks for code 5, but the tray's own exit request with code 0 came first, so the run ends
  // with 0 and the exit steps appear only once.
  EXPECT_EQ(h->stop(5), 0);  // the tray's own exit came first
  // The flag was already set when the remote was told: the tray sets it before asking to exit.
  EXPECT_EQ(rec->entries(),
            (V{"bridge.disconnect quitting=true", "kill_descendants self quitting=true", "quit 0", "loop.end 0"}));
}
