#pragma once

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
// its first frame has been rendered.
class HostWindow : public QObject {
    Q_OBJECT

public:
    explicit HostWindow(const QString& title, QObject* parent = nullptr);
    ~HostWindow() override;

    QQuickView* view() const { return m_view.get(); }
    // Shows the window; it becomes visible to the person with its first rendered frame.
    void showOnFirstFrame();
    bool firstFrameRendered() const { return m_firstFrame; }
    // Releases the view and its engine (a second call finds nothing).
    void releaseView();

signals:
    void firstFrame();

private:
    std::unique_ptr<QQuickView> m_view;
    bool m_firstFrame = false;
};

}  // namespace velmor::host
