/*
 * Tests shell::place_traffic_lights on a fake native window belonging to a harness whose "main"
 * window is 1440 by 960. Each Fixture is fresh, runs the placement on the main thread, and reads
 * back the frames of the band container, the title bar and the buttons present. The cases check
 * the layout numbers, that a second pass is a no-op, how a missing button is handled, and that
 * nothing changes when a needed view is missing or the window is full screen.
 */
#include <gtest/gtest.h>

#include <functional>

#include "framework/testing/testing_backend.hpp"
#include "shell/app/window_chrome.hpp"

namespace {

using framework::Rect;
using framework::testing::FakeNativeWindow;
using framework::testing::Harness;

struct Fixture {
  Harness h{framework::Builder(), framework::testing::test_context()};
  // Returns the fake native window behind "main", whose views the tests reshape before placing.
  FakeNativeWindow& native() { return h.backend().window("main")->native_window; }
  void place() {
    auto main = h.handle().get_window("main");
    // Placement is done through h.on_main, so it runs as the main-thread work it is in the
    // application.
    h.on_main([&] { shell::place_traffic_lights(*main); });
  }
  std::vector<Rect> button_frames() {
    std::vector<Rect> out;
    for (auto& b : native().buttons) {
      // Null buttons are skipped, so the result lists only the buttons still present, in order.
      if (b) out.push_back(b->frame());
    }
    return out;
  }
};

// Worked numbers: y = (44 − height) / 2 with halves away from zero, so height 14 gives 15, 15
// gives 14.5 → 15, 16 gives 14, and 13 gives 15.5 → 16. The buttons sit at x 15, 15 + spacing and
// 15 + 2 × spacing, each 14 wide. The 44-high band is pinned at y 960 − 44 = 916 across the full
// 1440 width.
TEST(PlaceTrafficLights, PinsTheBandAndSpacesTheButtonsAsTheSystemDid) {
  struct Case {
    double height;   // of each button
    double spacing;  // as the system laid them out
    double y;        // expected: (44 - height) / 2, halves away from zero
  };
  for (const auto& c : {Case{14, 20, 15}, Case{15, 20, 15}, Case{16, 23, 14}, Case{13, 20.5, 16}}) {
    Fixture f;
    f.native().set_buttons(c.height, c.spacing);
    f.place();
    EXPECT_EQ(f.native().container->frame(), (Rect{0, 960 - 44, 1440, 44}));
    EXPECT_EQ(f.native().title_bar->frame(), (Rect{0, 0, 1440, 44}));
    EXPECT_EQ(f.button_frames(), (std::vector<Rect>{{15, c.y, 14, c.height},
                                                    {15 + c.spacing, c.y, 14, c.height},
                                                    {15 + 2 * c.spacing, c.y, 14, c.height}}))
        << "height " << c.height << " spacing " << c.spacing;
    // A second pass measures the spacing it left behind and changes nothing.
    const auto first = f.button_frames();
    f.place();
    EXPECT_EQ(f.button_frames(), first);
  }
}

TEST(PlaceTrafficLights, FollowsTheWindowsHeight) {
  Fixture f;
  f.native().frame_.height = 640;
  f.place();
  // The band follows the window height: 640 − 44 = 596.
  EXPECT_EQ(f.native().container->frame().y, 640 - 44);
}

TEST(PlaceTrafficLights, AMissingButtonIsSkippedAndTheOthersCloseUp) {
  Fixture f;
  // With the system's 20 spacing, close stays at x 15 and zoom at 55, 40 beyond close; no button
  // takes the empty middle slot.
  f.native().buttons[1].reset();  // no minimise button: zoom was 40 to the right of close
  f.place();
  EXPECT_EQ(f.button_frames(), (std::vector<Rect>{{15, 15, 14, 14}, {55, 15, 14, 14}}));
}

// Each setup removes something the layout needs. The frames read before placing must equal those
// after, for buttons, band and title bar alike.
TEST(PlaceTrafficLights, LeavesEverythingAloneWhenItCannotLayOut) {
  const std::function<void(Fixture&)> setups[] = {
      [](Fixture& f) { f.native().buttons[1].reset(), f.native().buttons[2].reset(); },  // one button
      [](Fixture& f) {
        for (auto& b : f.native().buttons) b.reset();
      },
      [](Fixture& f) {
        for (auto& b : f.native().buttons) b->detach();  // no title-bar view
      },
      [](Fixture& f) { f.native().title_bar->detach(); },  // no container
      [](Fixture& f) { f.h.backend().window("main")->native_window_gone = true; },
  };
  for (const auto& setup : setups) {
    Fixture f;
    setup(f);
    const auto buttons = f.button_frames();
    const auto band = f.native().container->frame();
    const auto bar = f.native().title_bar->frame();
    f.place();
    EXPECT_EQ(f.button_frames(), buttons);
    EXPECT_EQ(f.native().container->frame(), band);
    EXPECT_EQ(f.native().title_bar->frame(), bar);
  }
}

// While full screen the system's frames are kept. Once full screen is left, placement applies
// again and the first button is back at x 15.
TEST(PlaceTrafficLights, FullScreenKeepsTheSystemsLayout) {
  Fixture f;
  f.h.backend().window("main")->set_fullscreen(true);
  const auto buttons = f.button_frames();
  f.place();
  EXPECT_EQ(f.button_frames(), buttons);
  f.h.backend().window("main")->set_fullscreen(false);
  f.place();
  EXPECT_EQ(f.button_frames()[0].x, 15);
}

}  // namespace
