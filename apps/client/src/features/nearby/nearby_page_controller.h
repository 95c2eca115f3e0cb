#pragma once

#include "common/screen_lifetime.h"
#include "features/nearby/first_meeting_sheet.h"
#include "providers/nearby_identity.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace velmor {

class ProviderScope;
class NearbyEnabledController;

// The people around, in discovery order, each person once (the first entry carrying their user id).
// Rows change one at a time: a changed peer is one dataChanged, a new one one insert; a shorter list
// removes from its end.
class NearbyPeerListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("provided by the Nearby screen")
public:
    enum Role { IdRole = Qt::UserRole + 1, DisplayNameRole, UsernameRole, UserIdRole, IdentifiedRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setPeers(const QList<NearbyPeer>& peers);
    const std::vector<NearbyPeer>& peers() const { return m_peers; }

private:
    std::vector<NearbyPeer> m_peers;
};

// The Nearby screen: the switch, the peer list and the first-meeting sheet. QML only binds to it.
class NearbyPageController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString switchSubtitle READ switchSubtitle NOTIFY changed)
    Q_PROPERTY(velmor::NearbyPeerListModel* peers READ peers CONSTANT)
    Q_PROPERTY(int peerCount READ peerCount NOTIFY changed)
    Q_PROPERTY(velmor::FirstMeetingSheet* firstMeeting READ firstMeeting CONSTANT)
    Q_PROPERTY(SheetState sheet READ sheet NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetUsername READ sheetUsername NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetDigits READ sheetDigits NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetQrText READ sheetQrText NOTIFY sheetChanged)
    Q_PROPERTY(bool sheetKeyWarning READ sheetKeyWarning NOTIFY sheetChanged)

public:
    // The shared sheet's states and answers, under this screen's name for its QML.
    enum class SheetState {
        Closed = FirstMeetingSheet::Closed,
        Computing = FirstMeetingSheet::Computing,
        Number = FirstMeetingSheet::Number,
        NoNumber = FirstMeetingSheet::NoNumber
    };
    Q_ENUM(SheetState)
    enum SheetAnswer {
        AnswerNone = FirstMeetingSheet::AnswerNone,
        AnswerCancel = FirstMeetingSheet::AnswerCancel,
        AnswerMatch = FirstMeetingSheet::AnswerMatch
    };
    Q_ENUM(SheetAnswer)

    // QML makes it with no scope: it takes its engine's screen scope when complete.
    explicit NearbyPageController(QObject* parent = nullptr);
    NearbyPageController(ProviderScope& scope, QObject* parent = nullptr);
    ~NearbyPageController() override;

    void classBegin() override {}
    void componentComplete() override;

    bool enabled() const;
    bool signedIn() const;
    bool busy() const;
    QString switchSubtitle() const;
    NearbyPeerListModel* peers() { return &m_peers; }
    int peerCount() const { return m_peers.rowCount(); }
    FirstMeetingSheet* firstMeeting() { return &m_sheet; }
    SheetState sheet() const { return static_cast<SheetState>(m_sheet.sheet()); }
    QString sheetUsername() const { return m_sheet.sheetUsername(); }
    QString sheetDigits() const { return m_sheet.sheetDigits(); }
    QString sheetQrText() const { return m_sheet.sheetQrText(); }
    bool sheetKeyWarning() const { return m_sheet.sheetKeyWarning(); }

    // The switch row: toggled to `on`. A failed switch-on shows its sentence.
    Q_INVOKABLE void toggle(bool on);
    // The "Turn on Nearby" button: no sentence on failure.
    Q_INVOKABLE void turnOn();
    Q_INVOKABLE void tapPeer(int row);
    // The sheet's answer (SheetAnswer).
    Q_INVOKABLE void answerSheet(int answer);
    // The screen went away: nothing pending touches it any more.
    Q_INVOKABLE void leave();

    // The same steps for tests, awaited.
    QCoro::Task<void> switchTo(bool on, bool fromSwitchRow);
    QCoro::Task<void> openNearbyChat(NearbyPeer peer);

signals:
    void changed();
    void sheetChanged();
    void transientMessage(const QString& text, int milliseconds);
    void navigate(const QString& path);

private:
    void bind();

    ProviderScope* m_scope = nullptr;
    QPointer<NearbyEnabledController> m_switch;
    NearbyPeerListModel m_peers;
    ScreenLifetime m_lifetime;
    RequestGeneration m_openGeneration;
    FirstMeetingSheet m_sheet;
};

}  // namespace velmor
