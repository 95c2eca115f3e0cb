#include "host_graphics.h"

#include <gtest/gtest.h>

using namespace velmor::host;

namespace {

GraphicsFacts x11(bool gpu, bool direct) {
    GraphicsFacts f;
    f.openGlPlatform = true;
    f.x11 = true;
    f.gpuDeviceNode = gpu;
    f.x11DirectRendering = direct;
    return f;
}

}  // namespace

TEST(SceneGraphChoice, SoftwareOnlyWhereOpenGlWouldBeASoftwareRasteriser) {
    struct Case {
        const char* what;
        GraphicsFacts facts;
        bool software;
    };
    GraphicsFacts forced = x11(true, true);
    forced.mesaForcedSoftware = true;
    GraphicsFacts wayland;
    wayland.openGlPlatform = true;
    wayland.gpuDeviceNode = true;
    GraphicsFacts waylandNoGpu = wayland;
    waylandNoGpu.gpuDeviceNode = false;
    GraphicsFacts windows;  // Direct3D, not OpenGL
    GraphicsFacts chosen = x11(false, false);
    chosen.backendChosen = true;
    GraphicsFacts overrideSoftware = x11(true, true);
    overrideSoftware.override = QStringLiteral("software");
    GraphicsFacts overrideHardware = x11(false, false);
    overrideHardware.override = QStringLiteral("hardware");
    const Case cases[] = {
        {"an X server with direct rendering on a GPU", x11(true, true), false},
        {"a virtual X server (Xvfb) on a machine with a GPU", x11(true, false), true},
        {"no GPU device at all", x11(false, false), true},
        {"Mesa told to rasterise in software", forced, true},
        {"Wayland on a GPU", wayland, false},
        {"Wayland without a GPU", waylandNoGpu, true},
        {"a platform that does not draw with OpenGL", windows, false},
        {"a Qt Quick backend the person set", chosen, false},
        {"VELMOR_SCENE_GRAPH=software", overrideSoftware, true},
        {"VELMOR_SCENE_GRAPH=hardware", overrideHardware, false},
    };
    for (const Case& c : cases) {
        const SceneGraphChoice choice = chooseSceneGraph(c.facts);
        EXPECT_EQ(choice.software, c.software) << c.what;
        EXPECT_FALSE(choice.reason.isEmpty()) << c.what;
    }
}
