#pragma once

#include "common/screen_lifetime.h"

#include <QCoroTask>
#include <QDateTime>
#include <QVariant>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velmor {

class ProviderScope;

// The encrypted backup flows of the settings screen: export to the service under a passphrase, the
// choice of a ready backup and its restore, and the service's backup status. Sentences go to
// `message`; the prompts and the choice dialog are QML's, asked for by signal.
class BackupController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings screen")
    Q_PROPERTY(bool busy READ busy NOTIFY progressChanged)
    // What runs now ("Encrypting backup…"); empty while idle.
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    // The service's backups in one line.
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)

public:
    static constexpr int kMinPassphraseLength = 8;

    BackupController(ProviderScope& scope, QObject* parent = nullptr);
    ~BackupController() override;

    bool busy() const { return !m_progress.isEmpty(); }
    QString progressText() const { return m_progress; }
    QString statusText() const { return m_status; }

    // The "Export encrypted backup" row: asks for the passphrase (`exportPassphraseRequested`).
    Q_INVOKABLE void beginExport();
    // The prompt's answer; null (cancelled) does nothing.
    Q_INVOKABLE void exportWith(const QVariant& passphrase);
    // The "Restore encrypted backup" row: lists the ready backups, then `restoreChoiceRequested`.
    Q_INVOKABLE void beginRestore();
    // The chosen backup (`restorePassphraseRequested` follows); empty: the dialog was dismissed.
    Q_INVOKABLE void choose(const QString& backupId);
    // The prompt's answer for the chosen backup; null or empty does nothing.
    Q_INVOKABLE void restoreWith(const QVariant& passphrase);
    Q_INVOKABLE void refreshStatus();

    QCoro::Task<void> exportBackup(QString passphrase);
    QCoro::Task<void> listForRestore();
    QCoro::Task<void> restoreBackup(QString backupId, QString passphrase);
    QCoro::Task<void> loadStatus();

    // The screen went away: nothing is shown or written after a wait.
    void leave() { m_lifetime.end(); }

    // "abcdef12… · 1234 bytes · 2026-08-25 11:30:00.000" (local time).
    static QString choiceLabel(const QString& backupId, std::optional<qint64> size, std::optional<QDateTime> createdAt);

signals:
    void progressChanged();
    void statusChanged();
    void message(const QString& text);
    void exportPassphraseRequested();
    // [{id, label}] in the service's order.
    void restoreChoiceRequested(const QVariantList& choices);
    void restorePassphraseRequested();

private:
    void setProgress(const QString& text);

    ProviderScope& m_scope;
    QString m_progress;
    QString m_status;
    QString m_chosen;
    RequestGeneration m_statusGeneration;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
