#pragma once

#include "velmor/domain/secret_store.h"

#include <QColor>
#include <QObject>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace velmor {

// The secret-store key of the first-run flag (scoped to the developer profile).
QString welcomeSeenKey();

// Whether the first-run splash must still be shown. Until the flag has been read the splash covers
// the application with a still frame; a first run plays it; a later run removes it.
class WelcomeFlightGateController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the application")
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool show READ show NOTIFY changed)
    Q_PROPERTY(bool covering READ covering NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)

public:
    WelcomeFlightGateController(VelmorSecretStore& store, QString key, QObject* parent = nullptr);
    ~WelcomeFlightGateController() override;

    bool loaded() const { return m_loaded; }
    bool show() const { return m_show; }
    bool covering() const { return !m_loaded || m_show; }
    bool playing() const { return m_loaded && m_show; }

    // Reads the flag (once).
    void start();
    // The splash ended or was skipped: stores the flag, then removes the layer.
    Q_INVOKABLE void finish();

signals:
    void changed();
    void finished();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> store();

    VelmorSecretStore& m_store;
    QString m_key;
    bool m_started = false;
    bool m_finishing = false;
    bool m_loaded = false;
    bool m_show = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// One frame of the splash at progress t (0…1); `playing` false gives the still frame.
struct WelcomeFlightFrame {
    Q_GADGET
    Q_PROPERTY(qreal fadeIn MEMBER fadeIn)
    Q_PROPERTY(qreal fadeOut MEMBER fadeOut)
    Q_PROPERTY(qreal flight MEMBER flight)
    Q_PROPERTY(qreal shiftAcross MEMBER shiftAcross)
    Q_PROPERTY(qreal shiftDown MEMBER shiftDown)
    Q_PROPERTY(qreal wingPhase MEMBER wingPhase)
    Q_PROPERTY(qreal nameOpacity MEMBER nameOpacity)
    Q_PROPERTY(qreal taglineOpacity MEMBER taglineOpacity)
    Q_PROPERTY(qreal opacity MEMBER opacity)
    Q_PROPERTY(bool skipVisible MEMBER skipVisible)

public:
    qreal fadeIn = 1;
    qreal fadeOut = 1;
    qreal flight = 1;
    qreal shiftAcross = 0;  // of the mark's width
    qreal shiftDown = -0.04;  // of the mark's height; negative is up
    qreal wingPhase = 0.42;
    qreal nameOpacity = 1;
    qreal taglineOpacity = 0;
    qreal opacity = 1;
    bool skipVisible = false;

    static WelcomeFlightFrame at(qreal t, bool playing);
};

// The frame helpers for QML.
class WelcomeFlightMath : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int durationMs READ durationMs CONSTANT)

public:
    using QObject::QObject;
    int durationMs() const { return 3400; }
    Q_INVOKABLE velmor::WelcomeFlightFrame frame(qreal t, bool playing) const { return WelcomeFlightFrame::at(t, playing); }
};

// The brand mark: a bird carrying a letter, drawn from the primary colour. Height is two thirds of
// the width.
class VelmorMark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal wingPhase READ wingPhase WRITE setWingPhase NOTIFY wingPhaseChanged)
    Q_PROPERTY(QColor primary READ primary WRITE setPrimary NOTIFY primaryChanged)
    Q_PROPERTY(QColor letterColor READ letterColor WRITE setLetterColor NOTIFY letterColorChanged)

public:
    explicit VelmorMark(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    qreal wingPhase() const { return m_wingPhase; }
    void setWingPhase(qreal v);
    QColor primary() const { return m_primary; }
    void setPrimary(const QColor& c);
    QColor letterColor() const { return m_letter; }
    void setLetterColor(const QColor& c);

    // Draws the mark into `size` (design box 240 × 160, scaled uniformly and centred).
    static void paintMark(QPainter& painter, const QSizeF& size, const QColor& primary, const QColor& letter,
                          qreal wingPhase);

signals:
    void wingPhaseChanged();
    void primaryChanged();
    void letterColorChanged();

private:
    qreal m_wingPhase = 0.4;
    QColor m_primary = QColor(0xFF3A5F7A);
    QColor m_letter = Qt::white;
};

}  // namespace velmor
