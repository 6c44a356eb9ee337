/*
 * Builds the stock plugins, each from a PluginBuilder given only its name; the single-instance
 * plugin also carries the second-launch callback.
 */
#include "framework/plugins.hpp"

namespace framework::plugins {

Plugin single_instance(SecondInstanceCallback on_second_launch) {
  Plugin p = PluginBuilder("single-instance").build();
  p.second_instance = std::move(on_second_launch);
  return p;
}

// services.cpp checks these names ("shell", "notification", "dialog") before exposing the
// backend's services.
Plugin opener() { return PluginBuilder("shell").build(); }
Plugin updater() { return PluginBuilder("updater").build(); }
Plugin notification() { return PluginBuilder("notification").build(); }
Plugin dialog() { return PluginBuilder("dialog").build(); }

}  // namespace framework::plugins
