#include "host_window_x11.h"

#include <QGuiApplication>
#include <QWindow>

#ifdef VELMOR_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#endif

namespace velmor::host {

#ifdef VELMOR_HAVE_XCB

namespace {

xcb_connection_t* connection() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The background pixmap given to each window, freed when it is cleared.
std::map<xcb_window_t, xcb_pixmap_t>& pixmaps() {
    static std::map<xcb_window_t, xcb_pixmap_t> map;
    return map;
}

}  // namespace

bool setFirstFrameBackground(QWindow& window, const QImage& frame) {
    xcb_connection_t* c = connection();
    if (!c || frame.isNull()) return false;
    const auto w = static_cast<xcb_window_t>(window.winId());
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (!geometry) return false;
    const int depth = geometry->depth;
    const int width = geometry->width;
    const int height = geometry->height;
    std::free(geometry);
    const xcb_setup_t* setup = xcb_get_setup(c);
    // 32 bits per pixel in the host's byte order, as QImage keeps them.
    if ((depth != 24 && depth != 32) || width <= 0 || height <= 0 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;

    QImage image = frame.convertToFormat(depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.width() != width || image.height() != height)
        image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    const auto earlier = pixmaps().find(w);
    xcb_pixmap_t previous = XCB_PIXMAP_NONE;
    if (earlier != pixmaps().end()) previous = earlier->second;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, static_cast<uint8_t>(depth), pixmap, w, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    // In strips, each within the server's request size.
    const qsizetype line = image.bytesPerLine();
    const qsizetype maxBytes = static_cast<qsizetype>(xcb_get_maximum_request_length(c)) * 4 - 64;
    const int rowsPerStrip = std::max(1, static_cast<int>(maxBytes / line));
    for (int y = 0; y < height; y += rowsPerStrip) {
        const int rows = std::min(rowsPerStrip, height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<uint16_t>(width), static_cast<uint16_t>(rows), 0,
                      static_cast<int16_t>(y), 0, static_cast<uint8_t>(depth), static_cast<uint32_t>(line * rows),
                      image.constScanLine(y));
    }
    xcb_free_gc(c, gc);
    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXMAP, &pixmap);
    if (previous != XCB_PIXMAP_NONE) xcb_free_pixmap(c, previous);
    xcb_flush(c);
    pixmaps()[w] = pixmap;
    return true;
}

void clearFirstFrameBackground(QWindow& window) {
    xcb_connection_t* c = connection();
    if (!c) return;
    const auto w = static_cast<xcb_window_t>(window.winId());
    const auto it = pixmaps().find(w);
    if (it == pixmaps().end()) return;
    const uint32_t none = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXMAP, &none);
    xcb_free_pixmap(c, it->second);
    xcb_flush(c);
    pixmaps().erase(it);
}

#else

bool setFirstFrameBackground(QWindow&, const QImage&) { return false; }
void clearFirstFrameBackground(QWindow&) {}

#endif

}  // namespace velmor::host
