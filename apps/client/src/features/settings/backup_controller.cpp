#include "features/settings/backup_controller.h"

#include "data/local/app_database.h"
#include "features/settings/backup_document.h"
#include "network/api_client.h"
#include "providers/provider_scope.h"
#include "velmor/crypto/backup_vault.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/errors.h"

#include <QLocale>

namespace velmor {

namespace {

QString localStamp(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

}  // namespace

BackupController::BackupController(ProviderScope& scope, QObject* parent) : QObject(parent), m_scope(scope) {}

BackupController::~BackupController() { m_lifetime.end(); }

void BackupController::setProgress(const QString& text) {
    if (text == m_progress) return;
    m_progress = text;
    emit progressChanged();
}

QString BackupController::choiceLabel(const QString& backupId, std::optional<qint64> size,
                                      std::optional<QDateTime> createdAt) {
    QString label = backupId.left(8) + QStringLiteral("… · ") + (size ? QString::number(*size) : QStringLiteral("?")) +
                    QStringLiteral(" bytes");
    if (createdAt) label += QStringLiteral(" · ") + localStamp(*createdAt);
    return label;
}

void BackupController::beginExport() {
    if (busy()) return;
    emit exportPassphraseRequested();
}

void BackupController::exportWith(const QVariant& passphrase) {
    if (busy() || passphrase.isNull() || !passphrase.canConvert<QString>()) return;
    QCoro::connect(exportBackup(passphrase.toString()), this, [] {});
}

void BackupController::beginRestore() {
    if (busy()) return;
    QCoro::connect(listForRestore(), this, [] {});
}

void BackupController::choose(const QString& backupId) {
    m_chosen = backupId;
    if (!backupId.isEmpty()) emit restorePassphraseRequested();
}

void BackupController::restoreWith(const QVariant& passphrase) {
    if (busy() || passphrase.isNull() || m_chosen.isEmpty()) return;
    const QString text = passphrase.toString();
    if (text.isEmpty()) return;
    QCoro::connect(restoreBackup(m_chosen, text), this, [] {});
}

void BackupController::refreshStatus() { QCoro::connect(loadStatus(), this, [] {}); }

QCoro::Task<void> BackupController::exportBackup(QString passphrase) {
    const auto alive = m_lifetime.ticket();
    if (busy()) co_return;
    if (passphrase.size() < kMinPassphraseLength) {
        emit message(QStringLiteral("Passphrase must be at least 8 characters"));
        co_return;
    }
    ProviderScope& scope = m_scope;
    const std::optional<Session> session = scope.currentSession();
    if (!session) co_return;
    setProgress(QStringLiteral("Reading this device’s chats…"));
    std::exception_ptr failure;
    qsizetype length = 0;
    try {
        AppDatabase& db = scope.database();
        BackupRows rows;
        auto readingConversations = db.localConversations.select();
        rows.conversations = co_await readingConversations;
        auto readingMessages = db.localMessages.select();
        rows.messages = co_await readingMessages;
        auto readingContacts = db.localContacts.select();
        rows.contacts = co_await readingContacts;
        if (!alive) co_return;
        OrderedJson document = buildBackupDocument(session->userId, rows, scope.clock()->now());
        // The key derivation (Argon2id) runs on a worker thread; the screen keeps drawing meanwhile.
        setProgress(QStringLiteral("Encrypting backup…"));
        crypto::BackupVault vault;
        auto sealing = vault.seal(std::move(document), passphrase);
        const crypto::BackupVaultBlob blob = co_await sealing;
        if (!alive) co_return;
        const QByteArray bytes = blob.encode();
        length = bytes.size();
        setProgress(QStringLiteral("Uploading backup…"));
        ApiClient& api = scope.apiClient();
        auto asking = api.backupUploadIntent(*session, length);
        const BackupUploadIntent intent = co_await asking;
        auto putting = api.putBackupContent(*session, intent.backupId, bytes);
        co_await putting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    setProgress({});
    if (failure) {
        emit message(QStringLiteral("Backup failed: ") + failureText(failure));
    } else {
        emit message(QStringLiteral("Backup uploaded (%1 bytes). Keep your passphrase — the server cannot recover it.")
                         .arg(length));
    }
    refreshStatus();
}

QCoro::Task<void> BackupController::listForRestore() {
    const auto alive = m_lifetime.ticket();
    ProviderScope& scope = m_scope;
    const std::optional<Session> session = scope.currentSession();
    if (!session) co_return;
    setProgress(QStringLiteral("Looking for backups…"));
    std::exception_ptr failure;
    QVariantList choices;
    try {
        auto listing = scope.apiClient().listBackups(*session);
        const QList<BackupListItem> items = co_await listing;
        for (const BackupListItem& item : items) {
            if (item.status != QLatin1String("ready")) continue;
            choices.append(QVariantMap{{QStringLiteral("id"), item.backupId},
                                       {QStringLiteral("label"), choiceLabel(item.backupId, item.sizeBytes, item.createdAt)}});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    setProgress({});
    if (failure) {
        emit message(QStringLiteral("Restore failed: ") + failureText(failure));
    } else if (choices.isEmpty()) {
        emit message(QStringLiteral("No ready backups on server"));
    } else {
        m_chosen.clear();
        emit restoreChoiceRequested(choices);
    }
}

QCoro::Task<void> BackupController::restoreBackup(QString backupId, QString passphrase) {
    const auto alive = m_lifetime.ticket();
    if (busy()) co_return;
    ProviderScope& scope = m_scope;
    const std::optional<Session> session = scope.currentSession();
    if (!session || passphrase.isEmpty()) co_return;
    setProgress(QStringLiteral("Downloading backup…"));
    std::exception_ptr failure;
    int conversations = 0;
    int messages = 0;
    try {
        auto downloading = scope.apiClient().getBackupContent(*session, backupId);
        const QByteArray bytes = co_await downloading;
        if (!alive) co_return;
        const crypto::BackupVaultBlob blob = crypto::BackupVaultBlob::decode(bytes);
        setProgress(QStringLiteral("Decrypting backup…"));
        crypto::BackupVault vault;
        auto opening = vault.open(blob, passphrase);
        const OrderedJson document = co_await opening;
        if (!alive) co_return;
        // Every element is read and checked before the first row is written.
        BackupRestorePlan plan = planBackupRestore(document, session->userId, scope.clock()->now());
        conversations = plan.conversationElements;
        setProgress(QStringLiteral("Restoring chats…"));
        auto writing = writeBackupRestore(scope.database(), std::move(plan));
        messages = co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    setProgress({});
    if (failure) {
        emit message(QStringLiteral("Restore failed: ") + failureText(failure));
    } else {
        emit message(QStringLiteral("Restored %1 conversation(s) and %2 message(s). Media blobs re-download when opened if still on server.")
                         .arg(conversations)
                         .arg(messages));
    }
}

QCoro::Task<void> BackupController::loadStatus() {
    const auto alive = m_lifetime.ticket();
    ProviderScope& scope = m_scope;
    const std::optional<Session> session = scope.currentSession();
    const std::uint64_t generation = m_statusGeneration.next();
    QString status;
    if (!session) {
        status = QString();
    } else {
        try {
            auto listing = scope.apiClient().listBackups(*session);
            const QList<BackupListItem> items = co_await listing;
            int ready = 0;
            std::optional<BackupListItem> newest;
            for (const BackupListItem& item : items) {
                if (item.status != QLatin1String("ready")) continue;
                ++ready;
                if (!newest || (item.createdAt && (!newest->createdAt || *item.createdAt > *newest->createdAt))) newest = item;
            }
            if (ready == 0) {
                status = QStringLiteral("No backup on the server yet");
            } else {
                status = ready == 1 ? QStringLiteral("1 backup on the server") : QStringLiteral("%1 backups on the server").arg(ready);
                if (newest && newest->createdAt)
                    status += QStringLiteral(" · newest ") +
                              newest->createdAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            }
        } catch (...) {
            status = QStringLiteral("Couldn’t check the server’s backups");
        }
    }
    if (!alive || !m_statusGeneration.isCurrent(generation)) co_return;
    if (status == m_status) co_return;
    m_status = status;
    emit statusChanged();
}

}  // namespace velmor
