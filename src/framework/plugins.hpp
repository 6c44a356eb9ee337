#pragma once
// The framework's stock plugins, by kind. Each registers under its name; commands of a
// plugin are reached as "plugin:<name>|<command>".
#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework::plugins {

using SecondInstanceCallback = std::function<void(const AppHandle&, std::vector<std::string> argv, std::string cwd)>;

// Keeps one running copy per user: a second launch hands its arguments to the first and exits.
Plugin single_instance(SecondInstanceCallback on_second_launch);
Plugin opener();
Plugin updater();
Plugin notification();
Plugin dialog();

}  // namespace framework::plugins
