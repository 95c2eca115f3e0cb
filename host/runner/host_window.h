#pragma once

#include <QImage>
#include <QObject>
#include <QQuickView>
#include <QString>

#include <memory>

namespace velmor::host {

// The main window's title: "Velmor", or "Velmor (<profile>)" for a profile of 1 to 127 UTF-16
// units, taken unchanged.
QString windowTitleFor(const QString& profile);
QString windowTitleFromEnvironment();

// The main window: a Qt Quick view at (10, 10), 1280 × 720 logical pixels, kept from sight until
// its first frame has been rendered: that frame is rendered offscreen while the window is still
// unmapped, and it is what the window shows from the moment it maps (under X11 as the window's
// background; elsewhere the window stays transparent until its own first frame is on screen).
class HostWindow : public QObject {
    Q_OBJECT

public:
    explicit HostWindow(const QString& title, QObject* parent = nullptr);
    ~HostWindow() override;

    QQuickView* view() const { return m_view.get(); }
    // Renders the first frame offscreen, then maps the window with it.
    void showOnFirstFrame();
    // The frame rendered before mapping (null when that was not possible).
    const QImage& firstFrameImage() const { return m_firstFrameImage; }
    // True once the window has drawn its own first frame on screen.
    bool firstFrameRendered() const { return m_firstFrame; }
    // Releases the view and its engine (a second call finds nothing).
    void releaseView();

signals:
    void firstFrame();

private:
    std::unique_ptr<QQuickView> m_view;
    QImage m_firstFrameImage;
    bool m_firstFrame = false;
};

}  // namespace velmor::host
