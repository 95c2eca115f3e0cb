#pragma once

#include "providers/nearby_identity.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velmor {

// The first-meeting sheet's state, shared by the screens that ask for it (the Nearby screen and the
// conversation screen): whom it asks about, the number, and the person's answer.
class FirstMeetingSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that asks")
    Q_PROPERTY(State sheet READ sheet NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetUsername READ sheetUsername NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetDigits READ sheetDigits NOTIFY sheetChanged)
    Q_PROPERTY(QString sheetQrText READ sheetQrText NOTIFY sheetChanged)
    Q_PROPERTY(bool sheetKeyWarning READ sheetKeyWarning NOTIFY sheetChanged)

public:
    // Closed; Computing (waiting for the number); Number (shown); NoNumber (the warning instead).
    enum State { Closed, Computing, Number, NoNumber };
    Q_ENUM(State)
    enum Answer { AnswerNone = -1, AnswerCancel = 0, AnswerMatch = 1 };
    Q_ENUM(Answer)

    using QObject::QObject;

    State sheet() const { return m_state; }
    QString sheetUsername() const { return m_peer ? m_peer->username.value_or(QString()) : QString(); }
    QString sheetDigits() const;
    QString sheetQrText() const;
    bool sheetKeyWarning() const { return m_number.beaconKeyDiffers; }
    const FirstMeetingNumber& number() const { return m_number; }

    // The number is being computed for `peer`.
    void compute(const NearbyPeer& peer);
    // Shows the number for `peer` and answers what the person chose (Answer); AnswerNone when the
    // sheet was dismissed or its screen ended it.
    QCoro::Task<int> ask(NearbyPeer peer, FirstMeetingNumber number);
    // The sheet's answer (Answer).
    Q_INVOKABLE void answerSheet(int answer);
    // Closes without an answer (a pending ask answers AnswerNone).
    void dismiss();
    void close();

signals:
    void sheetChanged();
    void answered(int answer);

private:
    State m_state = Closed;
    std::optional<NearbyPeer> m_peer;
    FirstMeetingNumber m_number;
};

}  // namespace velmor
