#pragma once

#include "common/screen_lifetime.h"

#include <QCoroTask>
#include "velmor/domain/clock.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace velmor {

class ComposerController;
class ConversationMessagesModel;
class ProviderScope;
struct ConversationMessage;

// The message menu and select mode of one conversation screen.
class MessageActionsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the conversation screen")
    Q_PROPERTY(bool selecting READ selecting NOTIFY selectionChanged)
    Q_PROPERTY(QStringList selectedIds READ selectedIds NOTIFY selectionChanged)
    Q_PROPERTY(QString selectionTitle READ selectionTitle NOTIFY selectionChanged)
    Q_PROPERTY(bool canEditSelection READ canEditSelection NOTIFY selectionChanged)
    Q_PROPERTY(bool canUnsendSelection READ canUnsendSelection NOTIFY selectionChanged)
public:
    using CanPost = std::function<bool()>;

    MessageActionsController(ProviderScope& scope, QString conversationId, ConversationMessagesModel* messages,
                             ComposerController* composer, CanPost canPost, QObject* parent = nullptr);
    ~MessageActionsController() override;

    // The menu of a message: {value, title, subtitle, icon} in order.
    Q_INVOKABLE QVariantList menuFor(const QString& messageId) const;
    // What the person chose. "copy" answers the text to copy; "edit", "unsend" and "hide" ask the
    // screen through their signals.
    Q_INVOKABLE QString choose(const QString& messageId, const QString& value);

    bool selecting() const { return !m_selected.isEmpty(); }
    QStringList selectedIds() const { return m_selected; }
    QString selectionTitle() const;
    bool canEditSelection() const;
    bool canUnsendSelection() const;
    Q_INVOKABLE bool isSelected(const QString& messageId) const { return m_selected.contains(messageId); }
    Q_INVOKABLE void toggleSelected(const QString& messageId);
    Q_INVOKABLE void exitSelect();

    // The texts of the confirmations.
    Q_INVOKABLE static QString unsendTitle(int count);
    Q_INVOKABLE static QString hideTitle(int count);

    Q_INVOKABLE void saveEdit(const QString& messageId, const QString& initial, const QString& text);
    Q_INVOKABLE void unsend(const QStringList& ids);
    Q_INVOKABLE void hide(const QStringList& ids);
    QCoro::Task<void> unsendNow(QStringList ids);
    QCoro::Task<void> hideNow(QStringList ids);
    QCoro::Task<void> saveEditNow(QString messageId, QString initial, QString text);

signals:
    void selectionChanged();
    void editRequested(const QString& messageId, const QString& initialText);
    void unsendRequested(const QStringList& ids);
    void hideRequested(const QStringList& ids);
    void failed(const QString& sentence);

private:
    const ConversationMessage* find(const QString& messageId) const;
    bool canEdit(const ConversationMessage& m) const;
    bool canUnsend(const ConversationMessage& m) const;
    void prune();
    void selectionMoved();
    // Judges the bar again when the edit and unsend window of a selected message closes.
    void armWindowClose();

    ProviderScope& m_scope;
    QString m_conversationId;
    ConversationMessagesModel* m_messages;
    ComposerController* m_composer;
    CanPost m_canPost;
    QStringList m_selected;  // in the order of selecting; empty outside select mode
    Clock::TimerId m_windowClose = 0;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
