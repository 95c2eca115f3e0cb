#pragma once

#include <QString>

namespace velmor::host {

// How the scene graph draws, chosen once at start-up before the first window.
struct SceneGraphChoice {
    bool software = false;  // Qt Quick's software adaptation instead of the graphics API's default
    QString reason;         // why, in a few words
};

// What the choice is made from; read from the process and its display by default.
struct GraphicsFacts {
    QString override;         // VELMOR_SCENE_GRAPH: "software", "hardware" or empty
    bool backendChosen = false;  // QT_QUICK_BACKEND or QSG_RHI_BACKEND already set by the person
    bool mesaForcedSoftware = false;  // LIBGL_ALWAYS_SOFTWARE, or GALLIUM_DRIVER naming a software rasteriser
    bool openGlPlatform = false;  // a platform whose scene graph draws with OpenGL (X11, Wayland)
    bool gpuDeviceNode = false;   // a DRM render node or a vendor GPU device exists
    bool x11 = false;
    bool x11DirectRendering = false;  // the X server offers DRI3, DRI2 or a vendor GLX
};

// The facts of this process; needs the QGuiApplication.
GraphicsFacts currentGraphicsFacts();

// Software where the only OpenGL is a software rasteriser: every screen draws the same with the
// software adaptation there, at a fraction of the memory of the rasteriser (libLLVM alone is 43 MiB).
// VELMOR_SCENE_GRAPH=software or =hardware overrides; a backend the person set is kept.
SceneGraphChoice chooseSceneGraph(const GraphicsFacts& facts);

// Decides for this process and applies the choice; call after the QGuiApplication, before the
// first window.
SceneGraphChoice chooseSceneGraph();

}  // namespace velmor::host
