#pragma once

// The one boundary between the program `velmor` and the application library: the exported entry,
// what the program hands to it, and the messenger its channels travel on.

#include "channels/messenger.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <string>
#include <vector>

class QQuickView;

namespace velmor {

// What the program hands to the entry.
struct AppHost {
    QQuickView* view = nullptr;        // the main window; the entry puts the root view into it
    Messenger* messenger = nullptr;    // the program's channels (the radio plugin's among them)
    std::vector<std::string> arguments; // after the program path, UTF-8; not read by the application
    // A test program's own service (the journey tests' local one): base URL and certificate pins.
    // Empty: this build's.
    QString serviceBase;
    QStringList servicePins;
    // Set by the entry: releases what the entry made. The program calls it after the window and
    // its engine are gone.
    std::function<void()> shutdown;
};

}  // namespace velmor

#if defined(VELMOR_APP_BUILDING)
#define VELMOR_APP_EXPORT Q_DECL_EXPORT
#else
#define VELMOR_APP_EXPORT Q_DECL_IMPORT
#endif

// The exported entry: runs the start-up in order and puts the root view into host->view. Returns
// when the root view has been started. A failing start-up step throws (nothing is shown then).
extern "C" VELMOR_APP_EXPORT void velmorAppMain(velmor::AppHost* host);
using VelmorAppMainFunction = void (*)(velmor::AppHost*);
inline constexpr const char kVelmorAppMainSymbol[] = "velmorAppMain";
