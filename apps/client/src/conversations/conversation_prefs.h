#pragma once

#include "velmor/domain/secret_store.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace velmor {

// Pins, last-read message ids and disappearing timers of this device; never sent anywhere.
struct ConversationPrefs {
    QList<QString> pinned;                  // a set, in insertion order
    QMap<QString, QString> lastRead;
    QMap<QString, qint64> disappearAfterSeconds;

    bool operator==(const ConversationPrefs&) const = default;

    qint64 disappearAfter(const QString& conversationId) const { return disappearAfterSeconds.value(conversationId, 0); }
    bool isPinned(const QString& conversationId) const { return pinned.contains(conversationId); }

    QByteArray toJson() const;
    // Nothing when the text is not a readable document.
    static std::optional<ConversationPrefs> fromJson(const QByteArray& json);
};

inline const QString kConversationPrefsKey = QStringLiteral("velmor_conversation_prefs_v1");

class ConversationPrefsController : public QObject {
    Q_OBJECT
public:
    // Starts loading the stored preferences at once.
    explicit ConversationPrefsController(VelmorSecretStore& store, QObject* parent = nullptr);
    ~ConversationPrefsController() override;

    const ConversationPrefs& state() const { return m_state; }
    bool loaded() const { return m_loaded; }

    QCoro::Task<void> markRead(QString conversationId, QString messageId);
    QCoro::Task<void> togglePin(QString conversationId);
    QCoro::Task<void> setDisappearAfter(QString conversationId, qint64 seconds);
    QCoro::Task<void> whenLoaded();

signals:
    void stateChanged();
    void loadedChanged();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> persist();
    void setState(ConversationPrefs next);

    VelmorSecretStore& m_store;
    ConversationPrefs m_state;
    bool m_loaded = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Whether the application is in the foreground and which conversation the current route shows.
class ViewingConversation {
public:
    ViewingConversation() = delete;
    static void setForeground(bool foreground);
    static bool foreground();
    static void setRoutePath(const QString& path);
    static std::optional<QString> currentConversationId();
    static std::optional<QString> conversationIdFromPath(const QString& path);
    static bool isViewing(const QString& conversationId);
};

}  // namespace velmor
