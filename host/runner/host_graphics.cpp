#include "host_graphics.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGui/qguiapplication_platform.h>

#ifdef VELMOR_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace velmor::host {

namespace {

bool truthy(const QByteArray& value) {
    const QByteArray v = value.trimmed().toLower();
    return !v.isEmpty() && v != "0" && v != "false" && v != "no";
}

bool anyRenderNode() {
    const QDir dri(QStringLiteral("/dev/dri"));
    if (!dri.entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty()) return true;
    return QFileInfo::exists(QStringLiteral("/dev/nvidia0"));
}

#ifdef VELMOR_HAVE_XCB
bool serverHas(xcb_connection_t* connection, const char* name) {
    xcb_query_extension_cookie_t cookie = xcb_query_extension(connection, std::uint16_t(std::strlen(name)), name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection, cookie, nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}
#endif

}  // namespace

GraphicsFacts currentGraphicsFacts() {
    GraphicsFacts f;
    f.override = qEnvironmentVariable("VELMOR_SCENE_GRAPH").trimmed().toLower();
    f.backendChosen = qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
    const QByteArray gallium = qgetenv("GALLIUM_DRIVER").trimmed().toLower();
    f.mesaForcedSoftware = truthy(qgetenv("LIBGL_ALWAYS_SOFTWARE")) || gallium == "llvmpipe" ||
                           gallium == "softpipe" || gallium == "swrast";
    const QString platform = QGuiApplication::platformName();
    f.x11 = platform == QLatin1String("xcb");
    f.openGlPlatform = f.x11 || platform.startsWith(QLatin1String("wayland")) || platform == QLatin1String("eglfs");
    f.gpuDeviceNode = anyRenderNode();
#ifdef VELMOR_HAVE_XCB
    if (f.x11) {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            if (xcb_connection_t* c = x11->connection())
                f.x11DirectRendering = serverHas(c, "DRI3") || serverHas(c, "DRI2") || serverHas(c, "NV-GLX");
        }
    }
#endif
    return f;
}

SceneGraphChoice chooseSceneGraph(const GraphicsFacts& f) {
    if (f.override == QLatin1String("software")) return {true, QStringLiteral("VELMOR_SCENE_GRAPH=software")};
    if (f.override == QLatin1String("hardware")) return {false, QStringLiteral("VELMOR_SCENE_GRAPH=hardware")};
    if (f.backendChosen) return {false, QStringLiteral("a Qt Quick backend set in the environment")};
    if (!f.openGlPlatform) return {false, QStringLiteral("the platform's own graphics API")};
    if (f.mesaForcedSoftware) return {true, QStringLiteral("OpenGL forced to a software rasteriser")};
    if (!f.gpuDeviceNode) return {true, QStringLiteral("no GPU device: OpenGL would be a software rasteriser")};
    if (f.x11 && !f.x11DirectRendering)
        return {true, QStringLiteral("the X server offers no direct rendering: OpenGL would be a software rasteriser")};
    return {false, QStringLiteral("hardware OpenGL")};
}

SceneGraphChoice chooseSceneGraph() {
    SceneGraphChoice choice = chooseSceneGraph(currentGraphicsFacts());
    if (choice.software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return choice;
}

}  // namespace velmor::host
