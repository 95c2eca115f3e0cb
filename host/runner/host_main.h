#pragma once

#include "app_entry.h"

#include <QString>

namespace velmor::host {

// The application library to load: "<program folder>/data/<library>" when present, else the one
// this program was built with.
QString applicationLibraryPath();

// The whole program: process steps, window, messenger, plugins, the application's entry, the event
// loop and the shutdown in order. Returns the exit code.
int runHost(int argc, char** argv);

// The part after the QGuiApplication exists; `entry` is the application's entry.
int runHostWith(VelmorAppMainFunction entry, const std::vector<std::string>& arguments);

}  // namespace velmor::host
