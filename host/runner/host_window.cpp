#include "host_window.h"

#include "host_window_x11.h"
#include "velmor/platform/host_steps.h"

#include <QQmlEngine>

namespace velmor::host {

QString windowTitleFor(const QString& profile) {
    const std::u16string title =
        platform::windowTitleForProfile(std::u16string_view(reinterpret_cast<const char16_t*>(profile.utf16()),
                                                            static_cast<std::size_t>(profile.size())));
    return QString::fromStdU16String(title);
}

QString windowTitleFromEnvironment() {
#ifdef Q_OS_WIN
    return QString::fromStdU16String(platform::windowTitle());
#else
    return windowTitleFor(qEnvironmentVariable("VELMOR_PROFILE"));
#endif
}

HostWindow::HostWindow(const QString& title, QObject* parent) : QObject(parent), m_view(std::make_unique<QQuickView>()) {
    m_view->setTitle(title);
    m_view->setGeometry(10, 10, 1280, 720);
    m_view->setColor(Qt::transparent);
    // Transparent to the person until the first frame is on screen.
    m_view->setOpacity(0);
    connect(m_view.get(), &QQuickWindow::frameSwapped, this, [this] {
        if (m_firstFrame) return;
        m_firstFrame = true;
        if (m_view) {
            m_view->setOpacity(1);
            clearFirstFrameBackground(*m_view);
        }
        emit firstFrame();
    }, Qt::QueuedConnection);
#ifdef Q_OS_WIN
    platform::applyTitleBarTheme(reinterpret_cast<void*>(m_view->winId()));
#endif
}

HostWindow::~HostWindow() { releaseView(); }

void HostWindow::showOnFirstFrame() {
    if (!m_view) return;
    // While unmapped: the platform window exists, and the first frame is rendered offscreen.
    m_view->create();
    m_firstFrameImage = m_view->grabWindow();
    if (!m_firstFrameImage.isNull()) setFirstFrameBackground(*m_view, m_firstFrameImage);
    m_view->show();
}

void HostWindow::releaseView() {
    if (m_view) clearFirstFrameBackground(*m_view);
    m_view.reset();
}

}  // namespace velmor::host
