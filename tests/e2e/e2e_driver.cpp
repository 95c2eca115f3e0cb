// A headless client for the end-to-end suite: one signed-in device per process, driven by one JSON
// command per line on stdin, answering one JSON line per command on stdout.
//
//   velmor_e2e_driver --api-base URL --pin PIN --folder DIR
//
// Commands: {"cmd": ..., ...}; answers {"ok": true, ...} or {"ok": false, "error": text, "status": n}.

#include "ble_mesh_plugin.h"
#include "crypto/velmor_secure_storage.h"
#include "providers/nearby_enabled_controller.h"
#include "features/nearby/nearby_page_controller.h"
#include "features/settings/settings_page_controller.h"
#include "host_messenger.h"
#include "providers/nearby_identity.h"
#include "providers/crypto_engine_controller.h"
#include "velmor/crypto/safety_number.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/mesh_engine.h"
#include "data/local/app_database.h"
#include "features/attachments/attachment_controller.h"
#include "features/attachments/attachment_pictures.h"
#include "features/auth/auth_page_controller.h"
#include "conversations/conversation_prefs.h"
#include "conversations/message_payload.h"
#include "network/api_client.h"
#include "conversations/blocked_users.h"
#include "features/chats/chat_list_controller.h"
#include "features/chats/conversation_controller.h"
#include "conversations/conversation_prefs.h"
#include "features/chats/new_conversation.h"
#include "features/chats/typing_signals.h"
#include "features/conversation/safety_number_source.h"
#include "network/api_exception.h"
#include "providers/messaging_bundle.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/text.h"
#include "velmor/platform/linux_data_protection.h"
#include "common/image_decoder.h"
#include "common/image_provider.h"
#include "common/shell_services.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <deque>
#include <iostream>
#include <string>
#include <thread>

using namespace velmor;

namespace {

// Wall time moved by a settable offset: the two-minute rules without waiting.
class ShiftedClock final : public Clock {
public:
    // Real UTC time is read on every call and the offset added afterwards, so with an offset of
    // 130 a caller sees a moment 130 seconds ahead. A new offset takes effect at the next call;
    // times already stored keep their values.
    QDateTime now() const override { return QDateTime::currentDateTimeUtc().addSecs(offset); }
    // The delay goes through unchanged: the offset moves what now() reports, not when a timer
    // fires. A callback scheduled for 300 ms still takes 300 ms of real time after the clock has
    // been shifted by an hour.
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        return m_system->schedule(delay, std::move(fn));
    }
    // Ids handed out by schedule() belong to m_system, so they have to be cancelled on that same
    // clock.
    void cancel(TimerId id) override { m_system->cancel(id); }
    // In seconds, and added as it stands: a negative value moves the time back, zero gives real
    // time.
    qint64 offset = 0;

private:
    std::shared_ptr<Clock> m_system = Clock::system();
};

// main() fills this by position, so the order base URL, pin, folder is part of its contract. All
// three are plain strings, and swapping two would still compile.
struct Options {
    QString apiBase, pin, folder;
};

// The shell seams the attachment screen uses: the file picker answers with the file the person
// chose, the documents folder is inside the program's folder, the transient bar is recorded.
class PickingShell final : public ShellServices {
public:
    // Texts pile up in `bars` from the moment the shell exists. attachmentScreens() clears the
    // list at its start, so an answer lists what was shown during that one command.
    PickingShell() {
        connect(this, &ShellServices::transientMessage, this, [this](const QString& text) { bars << text; });
    }
    // Copying and the selection click have no effect in this headless shell, and openUrl() answers
    // false so that a caller sees the link as not opened.
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    // Folder::Documents is the one folder with an answer; any other kind yields an empty string.
    // The path has to be set beforehand, which attachmentScreens() does at the start of each
    // command.
    QString standardFolder(Folder folder) const override { return folder == Folder::Documents ? documents : QString(); }
    // The file type and the name filters are ignored. An empty `chosen` stands for a person who
    // cancels and gives no file, while a path that cannot be opened throws, so the two outcomes
    // stay distinct for the caller.
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override {
        if (chosen.isEmpty()) co_return std::nullopt;
        QFile file(chosen);
        if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("could not read selected file"));
        PickedFile picked;
        picked.name = QFileInfo(chosen).fileName();
        picked.path = chosen;
        picked.bytes = file.readAll();
        co_return picked;
    }

    // `chosen` keeps its value between commands until the next screen_attach_send replaces it.
    QString chosen, documents;
    QStringList bars;
};

// Owns the client of this process and turns commands into calls on it. open() must have finished
// before handle() runs, because the branches use m_scope, m_page and m_plugin without testing
// them. After close() the same object can be opened again, which is how "restart" works: options
// and clock survive, while messenger, plugin, store and scope are rebuilt.
class Driver {
public:
    explicit Driver(Options o) : m_options(std::move(o)) {}

    QCoro::Task<void> open() {
        // The host side: its messenger with the radio plugin (VELMOR_RADIO chooses the backend).
        m_messenger = std::make_unique<host::HostMessenger>();
        // The plugin is built on a reference to the messenger, so the messenger has to exist first
        // and must stay alive while the plugin can still report events.
        m_plugin = std::make_unique<radio::BleMeshPlugin>(*m_messenger, radio::makeDefaultRadioBackend());
        // The vault and the key file both sit in the data folder. Opening again with the same
        // folder therefore finds the same secrets, and a process given another folder has its own.
        // The last argument applies the owner restriction to the path it is called with.
        m_store = std::make_unique<DesktopEncryptedFileSecretStore>(
            QDir(m_options.folder).filePath(QStringLiteral("vault")),
            std::make_shared<platform::LinuxDataProtection>((m_options.folder + QStringLiteral("/dp.key")).toStdString(), false),
            [](const QString& p) { platform::restrictOwner(p.toStdString()); });
        ProviderScopeConfig config;
        config.apiBase = m_options.apiBase;
        config.tlsPins = {m_options.pin};
        config.appDataFolder = m_options.folder;
        // The config carries raw pointers to the store and the messenger, while Driver keeps the
        // ownership. Both must outlive the scope, so close() destroys the scope before the store.
        config.secrets = m_store.get();
        // The scope shares the driver's one ShiftedClock. Since m_clock is created with the Driver
        // and not in open(), a shift made before a restart still applies after it.
        config.clock = m_clock;
        config.messenger = m_messenger.get();
        m_scope = std::make_unique<ProviderScope>(config);
        // The session is restored before the page is built and before serve() announces readiness,
        // so the first command already sees whether this folder holds a signed-in account.
        auto restoring = m_scope->session().whenRestored();
        co_await restoring;
        m_page = std::make_unique<NearbyPageController>(*m_scope);
        // Both connections last as long as m_page. What they record stays until a command clears
        // it: switching nearby on or off empties m_bars, and nearby_meet empties m_paths.
        QObject::connect(m_page.get(), &NearbyPageController::transientMessage,
                         [this](const QString& text, int) { m_bars.push_back(text); });
        QObject::connect(m_page.get(), &NearbyPageController::navigate, [this](const QString& path) { m_paths.push_back(path); });
    }

    QCoro::Task<void> close() {
        // Without m_auth the next "auth" command opens a new sign-in screen and waits for its
        // configuration again. m_navigated is not cleared here, so its history runs on across a
        // restart.
        m_auth.reset();
        m_page.reset();
        // As the program does: the radio first, then the application's scope.
        if (m_plugin) m_plugin->shutdown();
        // Disposal is asynchronous and has to complete before the scope object is destroyed below.
        // The test lets close() pass when there is no scope.
        if (m_scope) {
            auto disposing = m_scope->dispose();
            co_await disposing;
        }
        m_scope.reset();
        m_store.reset();
        if (m_messenger) {
            // Anything the radio reports after its shutdown is counted (there must be none).
            m_messenger->setEventListener(QString::fromLatin1(radio::kEventChannel),
                                          [this](const QByteArray&) { ++m_lateEvents; });
            // The messenger is kept alive for 300 ms more so that an event still on its way can
            // reach the counting listener. That listener was installed after the plugin's
            // shutdown, so events from before it are not counted.
            auto settling = m_clock->sleep(std::chrono::milliseconds(300));
            co_await settling;
        }
    }

    QCoro::Task<OrderedJson> handle(OrderedJson c);
    QCoro::Task<OrderedJson> handleNearby(QString cmd, OrderedJson c);
    // A total over the whole process: the counter is not reset between restarts, and serve()
    // prints it in the closing line.
    int lateEvents() const { return m_lateEvents; }

private:
    // A field that jsonString() cannot supply reads as an empty string, so the command branches
    // cannot tell a missing field from an empty one unless they test contains() themselves.
    QString str(const OrderedJson& c, const char* key) { return jsonString(c, key).value_or(QString()); }
    MessagingController& messaging() { return m_scope->messaging(); }

    // Rows come oldest first by createdAt, the opposite of the drawn order that screen_msg_rows
    // returns. There is no second sort key, so rows with equal times have no promised order.
    QCoro::Task<std::vector<LocalMessage>> messages(QString conversationId) {
        auto reading = m_scope->database().localMessages.select(
            SqlSelect().where(LocalMessagesTable::conversationId.eq(conversationId)).orderBy(LocalMessagesTable::createdAt.asc()));
        std::vector<LocalMessage> rows = co_await reading;
        co_return rows;
    }

    // The payload is sent as Base64 because it is raw bytes, while "text" is what the bubble would
    // show, given the failure and direction flags. "sealed" tells only whether a sealed ciphertext
    // is stored with the row.
    static OrderedJson messageJson(const LocalMessage& m) {
        OrderedJson j = OrderedJson::object();
        j["id"] = toStd(m.id);
        j["payload"] = toStd(encodeBase64(m.payload));
        j["text"] = toStd(messageBubbleText(m.payload, m.decryptFailed, m.isOutgoing));
        j["failed"] = m.decryptFailed;
        j["outgoing"] = m.isOutgoing;
        j["pending"] = m.pendingCloudUpload;
        j["sealed"] = m.sealedCiphertext.has_value();
        return j;
    }

    // The first match in list order wins, and the comparison is exact, including case. Peers
    // without an account identity are passed over. The peer is returned as a copy, so the caller
    // can keep it across waits while the list changes.
    std::optional<NearbyPeer> peerNamed(const QString& username) const {
        for (const NearbyPeer& p : m_page->peers()->peers())
            if (p.hasAccountIdentity() && p.username == username) return p;
        return std::nullopt;
    }

    Options m_options;
    std::unique_ptr<host::HostMessenger> m_messenger;
    std::unique_ptr<radio::BleMeshPlugin> m_plugin;
    std::unique_ptr<NearbyPageController> m_page;
    std::vector<QString> m_bars, m_paths;
    int m_lateEvents = 0;

    // The sign-in screen's controller, as the screen drives it.
    QCoro::Task<OrderedJson> authScreen(OrderedJson c);
    // The chat list, the new-conversation dialogs and the conversation screen, through their controllers.
    QCoro::Task<OrderedJson> chatScreens(QString cmd, OrderedJson c);
    // The open conversation's messages, their menu, select mode and stickers, through its controllers.
    QCoro::Task<OrderedJson> messageScreens(QString cmd, OrderedJson c);
    // The open conversation's attachments: attach, previews, viewer and save, through its controller.
    QCoro::Task<OrderedJson> attachmentScreens(QString cmd, OrderedJson c);
    QString attachmentNamed(const QString& name) const;
    QCoro::Task<void> waitFor(std::function<bool()> done, int timeoutMs = 10000);

    std::unique_ptr<ChatListController> m_chats;
    std::unique_ptr<ConversationController> m_open;
    // A watcher is created by the first screen_typing for its conversation and then kept, so
    // typing signals that arrive between two commands are still seen. Entries are not erased,
    // which keeps pointers to them valid across waits.
    std::map<QString, std::unique_ptr<ConversationTyping>> m_typing;
    PickingShell m_shell;
    std::unique_ptr<AttachmentController> m_attach;
    // Kept for comparison and not dereferenced: it tells attachmentScreens() which conversation
    // screen m_attach was wired to. An address can be used again by a later object, so the
    // conversation ids are compared as well.
    const ConversationController* m_attachFor = nullptr;

    std::unique_ptr<AuthPageController> m_auth;
    // Grows over the life of the driver. The "navigated" field of an auth answer is therefore the
    // full history joined by commas, not just the step taken by that command.
    QStringList m_navigated;
    std::shared_ptr<ShiftedClock> m_clock = std::make_shared<ShiftedClock>();
    std::unique_ptr<DesktopEncryptedFileSecretStore> m_store;
    std::unique_ptr<ProviderScope> m_scope;
};

// {"cmd":"auth", "set": {field: text, "age": bool}, "action": name}: opens the screen on first use,
// fills what "set" names, runs the action and answers once it has finished.
QCoro::Task<OrderedJson> Driver::authScreen(OrderedJson c) {
    // The screen stays open between "auth" commands, so a sign-in can be driven step by step. The
    // first command goes on only once configLoaded() is true; the loop has no time limit of its
    // own.
    if (!m_auth) {
        m_auth = std::make_unique<AuthPageController>(*m_scope);
        QObject::connect(m_auth.get(), &AuthPageController::navigate, [this](const QString& to) { m_navigated << to; });
        while (!m_auth->configLoaded()) {
            auto napping = m_clock->sleep(std::chrono::milliseconds(10));
            co_await napping;
        }
    }
    AuthPageController& auth = *m_auth;
    if (c.contains("set") && c["set"].is_object()) {
        const OrderedJson& set = c["set"];
        // Fields left out of "set" keep the text from earlier commands. The setters run in the
        // order written here, whatever the order in the JSON, and all of them before the action.
        if (set.contains("destination")) auth.setDestination(str(set, "destination"));
        if (set.contains("code")) auth.setCode(str(set, "code"));
        if (set.contains("username")) auth.setUsername(str(set, "username"));
        if (set.contains("display_name")) auth.setDisplayName(str(set, "display_name"));
        if (set.contains("device_code")) auth.setDeviceCode(str(set, "device_code"));
        // An "age" that is present but not a boolean counts as not confirmed.
        if (set.contains("age")) auth.setAgeConfirmed(jsonBool(set, "age").value_or(false));
    }
    const QString action = str(c, "action");
    // An action that is missing or matches none of these names starts nothing. The answer then
    // simply describes the screen as it stands, so a command with "set" alone can be used to
    // inspect it.
    if (action == QLatin1String("continue")) auth.submitDestination();
    else if (action == QLatin1String("verify")) auth.submitCode();
    else if (action == QLatin1String("create")) auth.createAccount();
    else if (action == QLatin1String("existing")) auth.useExistingAccount();
    else if (action == QLatin1String("show_link")) auth.showLinkCode();
    else if (action == QLatin1String("link")) auth.linkByCode();
    // The action calls return nothing to await, so their end is found by polling busy(). This
    // covers the work only if busy() is already true when the call above returns.
    while (auth.busy()) {
        auto napping = m_clock->sleep(std::chrono::milliseconds(10));
        co_await napping;
    }
    OrderedJson out = OrderedJson::object();
    // "ok" means that the command ran. A sign-in step that the screen refused still answers true
    // here, with the reason in "error" and the resulting step in "step".
    out["ok"] = true;
    out["step"] = toStd(auth.stepName());
    out["error"] = toStd(auth.errorText());
    out["navigated"] = toStd(m_navigated.join(QLatin1Char(',')));
    // Taken as a copy after the action has ended. The account fields are added only when a session
    // exists, so a reader should look at "signed_in" first.
    const std::optional<Session> s = m_scope->session().currentSession();
    out["signed_in"] = s.has_value();
    if (s) {
        out["user_id"] = toStd(s->userId);
        out["username"] = toStd(s->username);
        out["device_id"] = toStd(s->deviceId);
    }
    co_return out;
}

QStringList stringList(const OrderedJson& c, const char* key);

// Reaching the limit is silent, so callers read the state again to learn the outcome. Time is
// counted in naps of 10 ms: a limit of 25 allows naps at 0, 10 and 20, thus at least 30 ms. With a
// limit of 0 the condition is evaluated once and there is no nap.
QCoro::Task<void> Driver::waitFor(std::function<bool()> done, int timeoutMs) {
    for (int waited = 0; !done() && waited < timeoutMs; waited += 10) {
        auto napping = Clock::system()->sleep(std::chrono::milliseconds(10));
        co_await napping;
    }
}

// {"cmd":"screen_list"} the chat list's rows; {"cmd":"screen_new", "kind", "to" | "title"+"members"} a
// conversation made through the new-conversation flows; {"cmd":"screen_open", "id"} the conversation
// screen shown (the person looking at it); {"cmd":"screen_type", "text", "send"} the composer;
// {"cmd":"screen_typing", "id"} who types there; {"cmd":"screen_block"/"screen_unblock", "user_id",
// "username"}.
QCoro::Task<OrderedJson> Driver::chatScreens(QString cmd, OrderedJson c) {
    OrderedJson out = OrderedJson::object();
    out["ok"] = true;
    // The first command handled here builds the chat list, whichever command it is, and gives it
    // up to ten seconds to load. It is then kept, so later commands work on a live list that has
    // followed events in between.
    if (!m_chats) {
        m_chats = std::make_unique<ChatListController>(*m_scope);
        ChatListController* chats = m_chats.get();
        auto loading = waitFor([chats] { return !chats->loading(); });
        co_await loading;
    }
    if (cmd == QLatin1String("screen_list")) {
        // -1 stands for "any number of rows"; an explicit 0 waits for an empty list.
        const int want = static_cast<int>(jsonInt(c, "count").value_or(-1));
        const QString until = str(c, "subtitle");
        ChatListModel* model = m_chats->model();
        // The row count and the subtitle must both hold in the same check: with count 2 and a
        // subtitle given, two rows of which neither shows it keep the wait going. With neither
        // condition the limit defaults to 0 and the list is answered as it is. Running out of time
        // also returns the current rows, not an error.
        auto settling = waitFor(
            [model, want, until] {
                if (want >= 0 && model->rowCount() != want) return false;
                if (until.isEmpty()) return true;
                for (const auto& e : model->entries())
                    if (e.subtitle == until) return true;
                return false;
            },
            static_cast<int>(jsonInt(c, "timeout_ms").value_or(want >= 0 || !until.isEmpty() ? 10000 : 0)));
        co_await settling;
        OrderedJson rows = OrderedJson::array();
        for (const auto& e : model->entries()) {
            OrderedJson r = OrderedJson::object();
            r["id"] = toStd(e.id);
            r["title"] = toStd(e.title);
            r["subtitle"] = toStd(e.subtitle);
            r["unread"] = e.unread;
            r["channel"] = e.channel;
            r["group"] = e.group;
            rows.push_back(r);
        }
        out["rows"] = rows;
    } else if (cmd == QLatin1String("screen_new")) {
        NewConversationController* starter = m_chats->starter();
        // The two signals write into shared strings, which the slots and the wait condition hold
        // together, so the outcome can be read after the controller has called back.
        auto opened = std::make_shared<QString>();
        auto failed = std::make_shared<QString>();
        // Context object for the connections below. Its destruction at the end of the branch, or
        // on a throw, disconnects them; otherwise the longer-lived starter would gather two more
        // slots with each command.
        QObject guard;
        QObject::connect(starter, &NewConversationController::openConversation, &guard, [opened](const QString& p) { *opened = p; });
        QObject::connect(starter, &NewConversationController::failed, &guard, [failed](const QString& f) { *failed = f; });
        const QString kind = str(c, "kind");
        // A kind other than "message" goes through this draft, and only "channel" makes it a
        // channel; any other word gives a group. The draft lives in the coroutine frame, so it
        // stays valid while this branch waits.
        NewGroupDraft draft(kind == QLatin1String("channel"));
        if (kind == QLatin1String("message")) {
            starter->startMessage(str(c, "to"));
        } else {
            for (const QString& m : stringList(c, "members")) draft.addMember(m);
            starter->startFromDraft(&draft, str(c, "title"));
        }
        // Any of three things ends the wait: a conversation path, a failure signal, or an error
        // text on the draft itself. If none comes within 20 seconds, "path" and "failure" are both
        // empty in the answer.
        auto waiting = waitFor([opened, failed, &draft] { return !opened->isEmpty() || !failed->isEmpty() || !draft.errorText().isEmpty(); }, 20000);
        co_await waiting;
        out["path"] = toStd(*opened);
        out["id"] = toStd(ViewingConversation::conversationIdFromPath(*opened).value_or(QString()));
        // A failure signal takes precedence; the draft's own error text is used when no signal
        // came.
        out["failure"] = toStd(!failed->isEmpty() ? *failed : draft.errorText());
    } else if (cmd == QLatin1String("screen_open")) {
        const QString id = str(c, "id");
        // Foreground state and route are set before the controller is created, so the conversation
        // already counts as the one being viewed when its screen starts loading.
        ViewingConversation::setForeground(true);
        ViewingConversation::setRoutePath(ChatListController::conversationPath(id));
        m_chats->setCurrentPath(ChatListController::conversationPath(id));
        // The previous conversation screen, if any, is destroyed by this assignment. Later
        // screen_type, screen_msg_ and screen_attach_ commands act on the new one.
        m_open = std::make_unique<ConversationController>(*m_scope, id);
        ConversationController* screen = m_open.get();
        // The composer may not exist yet when loading begins, so both conditions are awaited. The
        // wait gives up quietly after ten seconds, and a later command that needs a missing part
        // answers "no conversation open".
        auto loading = waitFor([screen] { return !screen->loading() && screen->composer() != nullptr; });
        co_await loading;
        out["messages"] = screen->messages() ? screen->messages()->rowCount() : 0;
    } else if (cmd == QLatin1String("screen_type")) {
        if (!m_open || !m_open->composer()) throw StateError(QStringLiteral("no conversation open"));
        ComposerController* composer = m_open->composer();
        // The text is appended to what the composer already holds: with "ab" there and "cd" given,
        // the edits are "abc" and "abcd". A step is one UTF-16 unit. Clearing the field is not
        // part of this command.
        const QString text = str(c, "text");
        // One edit a keystroke, as the field reports them.
        for (qsizetype i = 1; i <= text.size(); ++i) composer->edit(composer->text() + text.mid(i - 1, 1));
        // Without "send" the text stays in the composer and is reported back, which allows typing
        // to be observed without a message leaving.
        if (jsonBool(c, "send").value_or(false)) {
            auto failed = std::make_shared<QString>();
            QObject guard;
            QObject::connect(composer, &ComposerController::failed, &guard, [failed](const QString& f) { *failed = f; });
            auto sending = composer->sendNow();
            co_await sending;
            // Empty when the composer raised no failure signal by the time sendNow() finished.
            out["failure"] = toStd(*failed);
        }
        out["text"] = toStd(composer->text());
    } else if (cmd == QLatin1String("screen_typing")) {
        const QString id = str(c, "id");
        auto& typing = m_typing[id];
        if (!typing) typing = std::make_unique<ConversationTyping>(*m_scope, id);
        const QString want = str(c, "label");
        ConversationTyping* t = typing.get();
        // What counts is whether "label" is present, not what it holds. An empty label waits until
        // nobody is shown as typing, whereas leaving the field out answers with the current label
        // at once.
        if (c.contains("label")) {
            auto waiting = waitFor([t, want] { return t->label() == want; }, static_cast<int>(jsonInt(c, "timeout_ms").value_or(10000)));
            co_await waiting;
        }
        out["label"] = toStd(t->label());
    } else if (cmd == QLatin1String("screen_block") || cmd == QLatin1String("screen_unblock")) {
        BlockedUsersController& blocks = m_scope->blockedUsersController();
        // Only the selected call is made. Blocking passes the username along with the id;
        // unblocking needs the id alone.
        auto changing = cmd == QLatin1String("screen_block") ? blocks.block(str(c, "user_id"), str(c, "username"))
                                                               : blocks.unblock(str(c, "user_id"));
        co_await changing;
    } else {
        out["ok"] = false;
        out["error"] = "unknown command";
    }
    co_return out;
}

// On the open conversation screen:
// {"cmd":"screen_msg_rows", "until_text"?, "until_gone"?, "until_absent"?, "timeout_ms"?} the drawn
// messages, newest first, once a row shows that text, that message id is no longer drawn and no row
// shows the absent text;
// {"cmd":"screen_msg_menu", "id"} the menu's values; {"cmd":"screen_msg_reply", "id"} the reply
// target set from the menu; {"cmd":"screen_msg_quote", "id"} the row the quote chip of that message
// jumps to and the quoted message's own row; {"cmd":"screen_msg_edit", "id", "text"} the edit
// prompt saved; {"cmd":"screen_msg_unsend", "id"} undo send confirmed; {"cmd":"screen_msg_select",
// "ids"} select mode with those; {"cmd":"screen_msg_unsend_selected"} the bar's undo send confirmed;
// {"cmd":"screen_msg_sticker", "pack", "sticker"} a tap in the sticker sheet; {"cmd":"screen_msg_sweep"}
// the expiry sweep; {"cmd":"screen_msg_read"} the last-read id stored for the conversation.
QCoro::Task<OrderedJson> Driver::messageScreens(QString cmd, OrderedJson c) {
    OrderedJson out = OrderedJson::object();
    out["ok"] = true;
    // All four parts are checked before any pointer is taken from them, so the branches below can
    // use them without further tests. The exception becomes an "ok": false answer in
    // handleSafely().
    if (!m_open || !m_open->messages() || !m_open->actions() || !m_open->composer())
        throw StateError(QStringLiteral("no conversation open"));
    ConversationController* screen = m_open.get();
    ConversationMessagesModel* model = screen->messages();
    MessageActionsController* actions = screen->actions();
    // Failures of the menu actions and of the composer share this one string; if several arrive
    // during a command, the last one is reported. As in chatScreens(), the guard object ends the
    // connections with the command.
    auto failure = std::make_shared<QString>();
    QObject guard;
    QObject::connect(actions, &MessageActionsController::failed, &guard, [failure](const QString& f) { *failure = f; });
    QObject::connect(screen->composer(), &ComposerController::failed, &guard, [failure](const QString& f) { *failure = f; });
    using R = ConversationMessagesModel::Role;
    // Writes the selection state straight into the answer. It is called after the action, so the
    // fields show how select mode ended up and not how it began.
    const auto selection = [&] {
        out["selecting"] = actions->selecting();
        out["title"] = toStd(actions->selectionTitle());
        out["can_edit"] = actions->canEditSelection();
        out["can_unsend"] = actions->canUnsendSelection();
    };
    if (cmd == QLatin1String("screen_msg_rows")) {
        const QString text = str(c, "until_text");
        const QString gone = str(c, "until_gone");
        const QString absent = str(c, "until_absent");
        // The three conditions must hold in one and the same check, and an empty one is skipped.
        // After an edit from "A" to "B", until_text "B" with until_absent "A" waits until a row
        // shows "B" and no row shows "A". When time runs out, the rows are returned as they are.
        auto settling = waitFor(
            [model, text, gone, absent] {
                if (!gone.isEmpty() && model->rowOf(gone) >= 0) return false;
                for (int r = 0; !absent.isEmpty() && r < model->rowCount(); ++r)
                    if (model->data(model->index(r), R::TextRole).toString() == absent) return false;
                if (text.isEmpty()) return true;
                for (int r = 0; r < model->rowCount(); ++r)
                    if (model->data(model->index(r), R::TextRole).toString() == text) return true;
                return false;
            },
            static_cast<int>(jsonInt(c, "timeout_ms").value_or(15000)));
        co_await settling;
        OrderedJson rows = OrderedJson::array();
        // There is no suspension inside this loop, so the reported rows all come from the same
        // state of the model.
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex i = model->index(r);
            OrderedJson j = OrderedJson::object();
            j["id"] = toStd(model->data(i, R::IdRole).toString());
            j["kind"] = toStd(model->data(i, R::KindRole).toString());
            j["text"] = toStd(model->data(i, R::TextRole).toString());
            j["outgoing"] = model->data(i, R::OutgoingRole).toBool();
            j["edited"] = model->data(i, R::EditedRole).toBool();
            j["disappearing"] = model->data(i, R::DisappearingRole).toBool();
            j["quote_id"] = toStd(model->data(i, R::QuoteIdRole).toString());
            j["quote_label"] = toStd(model->data(i, R::QuoteLabelRole).toString());
            rows.push_back(j);
        }
        out["rows"] = rows;
    } else if (cmd == QLatin1String("screen_msg_menu")) {
        OrderedJson values = OrderedJson::array();
        // Only the value of each entry is reported, in menu order. Values are what choose() takes,
        // so a test can check that an action is offered before using it.
        for (const QVariant& e : actions->menuFor(str(c, "id"))) values.push_back(toStd(e.toMap().value(QStringLiteral("value")).toString()));
        out["values"] = values;
    } else if (cmd == QLatin1String("screen_msg_reply")) {
        actions->choose(str(c, "id"), QStringLiteral("reply"));
        // Read directly after choose(), with no wait: the reply target is expected on the composer
        // by the time that call returns.
        out["replying"] = screen->composer()->replying();
        out["label"] = toStd(screen->composer()->replyLabel());
    } else if (cmd == QLatin1String("screen_msg_quote")) {
        // Both results are -1 when the message is not drawn or quotes nothing. Otherwise the same
        // quoted id is looked up in two ways, by the jump of the quote chip and by the model, so a
        // test can compare the two rows.
        const int row = model->rowOf(str(c, "id"));
        const QString quoted = row >= 0 ? model->data(model->index(row), R::QuoteIdRole).toString() : QString();
        out["jumps_to"] = quoted.isEmpty() ? -1 : screen->quotedRow(quoted);
        out["quoted_row"] = quoted.isEmpty() ? -1 : model->rowOf(quoted);
    } else if (cmd == QLatin1String("screen_msg_edit")) {
        // The menu's "Edit" opens the prompt with the shown text; the person saves their text.
        auto initial = std::make_shared<std::optional<QString>>();
        // Connected before choose() is called, because the request has to arrive during that call:
        // the result is read on the line after it, without a wait.
        QObject::connect(actions, &MessageActionsController::editRequested, &guard,
                         [initial](const QString&, const QString& text) { *initial = text; });
        const QString id = str(c, "id");
        actions->choose(id, QStringLiteral("edit"));
        // The optional separates "no prompt was opened" from a prompt opened with an empty text.
        // Without a prompt the command fails instead of saving an edit the menu did not offer.
        if (!*initial) throw StateError(QStringLiteral("no edit offered"));
        out["initial"] = toStd(**initial);
        // The text the prompt opened with is handed over together with the new one, as the dialog
        // would do it.
        auto saving = actions->saveEditNow(id, **initial, str(c, "text"));
        co_await saving;
    } else if (cmd == QLatin1String("screen_msg_unsend")) {
        auto asked = std::make_shared<QStringList>();
        QObject::connect(actions, &MessageActionsController::unsendRequested, &guard,
                         [asked](const QStringList& ids) { *asked = ids; });
        actions->choose(str(c, "id"), QStringLiteral("unsend"));
        // As with editing, an unanswered request means that the menu did not offer the action. The
        // ids confirmed below are those named by the request, not the id from the command.
        if (asked->isEmpty()) throw StateError(QStringLiteral("no undo send offered"));
        auto unsending = actions->unsendNow(*asked);
        co_await unsending;
    } else if (cmd == QLatin1String("screen_msg_select")) {
        const QStringList ids = stringList(c, "ids");
        // The first id enters select mode through the menu and the others are toggled one by one,
        // so an id listed twice after the first place is toggled twice. An empty list changes
        // nothing and just reports the current selection.
        if (!ids.isEmpty()) actions->choose(ids.front(), QStringLiteral("select"));
        for (qsizetype i = 1; i < ids.size(); ++i) actions->toggleSelected(ids[i]);
        selection();
    } else if (cmd == QLatin1String("screen_msg_unsend_selected")) {
        // Tested up front so that a selection for which the bar would not offer undo send produces
        // an error and not a call.
        if (!actions->canUnsendSelection()) throw StateError(QStringLiteral("undo send not offered"));
        auto unsending = actions->unsendNow(actions->selectedIds());
        co_await unsending;
        selection();
    } else if (cmd == QLatin1String("screen_msg_sticker")) {
        auto sending = screen->composer()->sendStickerNow(str(c, "pack"), str(c, "sticker"));
        co_await sending;
    } else if (cmd == QLatin1String("screen_msg_sweep")) {
        // Nothing is awaited here, so the answer may come before the rows are gone.
        // screen_msg_rows with "until_gone" can wait for the effect.
        screen->sweep();
    } else if (cmd == QLatin1String("screen_msg_read")) {
        // Empty when no last-read id is recorded for this conversation.
        out["last_read"] = toStd(m_scope->conversationPrefs().state().lastRead.value(screen->conversationId()));
    } else {
        out["ok"] = false;
        out["error"] = "unknown command";
    }
    out["failure"] = toStd(*failure);
    co_return out;
}

// The id of the drawn message whose attachment is named `name`, empty when none is.
QString Driver::attachmentNamed(const QString& name) const {
    if (!m_open || !m_open->messages()) return {};
    // The first stored message with this exact file name is taken, so tests need distinct names
    // for their attachments. Messages whose payload does not parse as a media descriptor are
    // skipped.
    for (const ConversationMessage& m : m_open->messages()->stored()) {
        const std::optional<MediaDescriptor> media = MediaDescriptor::tryParse(m.payload);
        if (media && media->fileName == name) return m.id;
    }
    return {};
}

// On the open conversation screen, its attachment controller as the screen holds it:
// {"cmd":"screen_attach_send", "path", "caption"} the attach menu's "Photo or file", the picker
// choosing that file, the compose dialog's Send; {"cmd":"screen_attach_preview", "name"} the bubble
// of that attachment drawn: its preview loaded, and the picture the image source gives decoded;
// {"cmd":"screen_attach_open", "name"} a tap on its body: the viewer for a picture, else the save.
QCoro::Task<OrderedJson> Driver::attachmentScreens(QString cmd, OrderedJson c) {
    OrderedJson out = OrderedJson::object();
    out["ok"] = true;
    if (!m_open || !m_open->messages() || !m_open->composer()) throw StateError(QStringLiteral("no conversation open"));
    // The controller is kept between commands and rebuilt when another conversation screen has
    // been opened, because it is wired to that screen's composer and message model.
    if (!m_attach || m_attachFor != m_open.get() || m_attach->conversationId() != m_open->conversationId()) {
        // Released first so that the old controller is gone before the new one is constructed; a
        // plain assignment would build the new one while the old still exists.
        m_attach.reset();
        m_attach = std::make_unique<AttachmentController>(*m_scope);
        m_attach->setConversationId(m_open->conversationId());
        m_attach->setComposer(m_open->composer());
        m_attach->setMessages(m_open->messages());
        m_attach->setServices(&m_shell);
        m_attachFor = m_open.get();
    }
    AttachmentController* attach = m_attach.get();
    // Just the path is set here; this line does not create the folder.
    m_shell.documents = QDir(m_options.folder).filePath(QStringLiteral("documents"));
    m_shell.bars.clear();
    // The image source the bubbles, the dialog and the viewer draw from, decoded as the provider does.
    const auto picture = [](QString url) -> QCoro::Task<QImage> {
        const QString prefix = QStringLiteral("image://velmor/");
        const std::optional<ImageRequest> request =
            url.startsWith(prefix) ? parseImageId(url.mid(prefix.size())) : std::nullopt;
        // An id that does not parse, or that names another image source, yields a null image and
        // not an exception. A source that returns no bytes ends the same way, and describeImage()
        // reports both as not drawn.
        if (!request || request->source != QLatin1String(attachment_pictures::kSourceName)) co_return QImage();
        ImageBytesSource source = attachment_pictures::source();
        auto fetching = source(request->key);
        const std::optional<QByteArray> bytes = co_await fetching;
        QImage image;
        if (bytes) image = decodeImage(*bytes, QSize()).image;
        co_return image;
    };
    // Builds three field names from the prefix: "viewer" gives viewer_drawn, viewer_width and
    // viewer_height. For a null image the sizes are 0.
    const auto describeImage = [&out](const char* prefix, const QImage& image) {
        const std::string p(prefix);
        out[p + "_drawn"] = !image.isNull();
        out[p + "_width"] = image.width();
        out[p + "_height"] = image.height();
    };
    if (cmd == QLatin1String("screen_attach_send")) {
        // Has to be set before attachNow(), since the shell's pickFile() reads it when the
        // controller asks for a file.
        m_shell.chosen = str(c, "path");
        auto picking = attach->attachNow(false);
        co_await picking;
        out["composing"] = attach->composing();
        out["title"] = toStd(attach->composeTitle());
        out["name"] = toStd(attach->composeName());
        out["content_type"] = toStd(attach->composeContentType());
        // The compose picture is drawn while the dialog is still open, before the send below can
        // end composing.
        if (attach->composeIsImage()) {
            auto drawing = picture(attach->composePictureUrl());
            const QImage image = co_await drawing;
            describeImage("compose", image);
        }
        // If picking did not lead to an open dialog there is nothing to send. "composing" is then
        // false in the answer, and "bars" holds whatever message was shown.
        if (attach->composing()) {
            auto sending = attach->sendComposedNow(str(c, "caption"));
            co_await sending;
        }
        out["composing_after"] = attach->composing();
        out["sending"] = m_open->composer()->sending();
    } else if (cmd == QLatin1String("screen_attach_preview") || cmd == QLatin1String("screen_attach_open")) {
        const QString name = str(c, "name");
        // The limit applies separately to the arrival of the message and to the loading of its
        // preview. With the default of 15000 a preview command can therefore take about 30 seconds
        // in the worst case.
        const int timeout = static_cast<int>(jsonInt(c, "timeout_ms").value_or(15000));
        auto arriving = waitFor([this, name] { return !attachmentNamed(name).isEmpty(); }, timeout);
        co_await arriving;
        // Looked up again because waitFor() does not tell whether it succeeded. An empty id here
        // means the attachment did not appear in time.
        const QString id = attachmentNamed(name);
        if (id.isEmpty()) throw StateError(QStringLiteral("no such attachment drawn"));
        out["id"] = toStd(id);
        const QVariantMap described = attach->describe(id);
        out["is_image"] = described.value(QStringLiteral("isImage")).toBool();
        out["caption"] = toStd(described.value(QStringLiteral("caption")).toString());
        if (cmd == QLatin1String("screen_attach_preview")) {
            attach->ensurePreview(id);
            // True as well when the preview was already there, so a second command for the same
            // attachment does not look as if loading had failed to start.
            out["started"] = attach->previewStarted(id) || attach->hasPreview(id);
            auto loading = waitFor([attach, id] { return attach->hasPreview(id); }, timeout);
            co_await loading;
            // A preview that is still missing after the wait gives "loaded": false, and the
            // picture is attempted anyway, so the answer always has its thumbnail fields.
            out["loaded"] = attach->hasPreview(id);
            out["preview_width"] = attach->previewSize(id).width();
            out["preview_height"] = attach->previewSize(id).height();
            auto drawing = picture(attach->previewUrl(id));
            const QImage image = co_await drawing;
            describeImage("thumbnail", image);
        } else {
            auto opening = attach->openNow(id);
            co_await opening;
            out["viewing"] = attach->viewing();
            out["viewer_name"] = toStd(attach->viewerName());
            // The viewer's picture and name are read while it is open, and then it is closed so
            // that the next command does not start with a viewer showing.
            if (attach->viewing()) {
                auto drawing = picture(attach->viewerPictureUrl());
                const QImage image = co_await drawing;
                describeImage("viewer", image);
                attach->closeViewer();
            }
            out["opening"] = toStd(attach->openingId());
        }
    } else {
        out["ok"] = false;
        out["error"] = "unknown command";
    }
    // Added on every path that reaches the end, including an unknown command, so a reader can rely
    // on the list being there.
    out["bars"] = OrderedJson::array();
    for (const QString& b : m_shell.bars) out["bars"].push_back(toStd(b));
    co_return out;
}

QStringList stringList(const OrderedJson& c, const char* key) {
    // A missing key or a value that is not an array gives an empty list, and elements that are not
    // text are dropped: ["a", 5, "b"] becomes "a", "b".
    QStringList out;
    if (c.contains(key) && c[key].is_array())
        for (const auto& v : c[key])
            if (v.is_string()) out << fromStd(v.get<std::string>());
    return out;
}

// Routes one command and lets exceptions pass; handleSafely() turns them into answers. The names
// handled inline are tested first, then the prefixes, the longer ones first: "screen_attach_" and
// "screen_msg_" must come before "screen_", which would match them too.
QCoro::Task<OrderedJson> Driver::handle(OrderedJson c) {
    const QString cmd = str(c, "cmd");
    OrderedJson out = OrderedJson::object();
    out["ok"] = true;
    if (cmd == QLatin1String("register")) {
        const QString name = str(c, "username");
        ApiClient& api = m_scope->apiClient();
        // Registration takes three steps, each needing the result of the one before: a challenge,
        // its proof, then the account. The code is taken from the service's own reply, so this
        // works against a service that returns it there; otherwise an empty code is submitted.
        auto starting = api.authStart(QStringLiteral("email"), name + QStringLiteral("@example.org"));
        const AuthStartResult start = co_await starting;
        auto verifying = api.authVerify(start.challengeId, start.devCode.value_or(QString()));
        const AuthVerifyResult proof = co_await verifying;
        auto registering = m_scope->session().registerAccount(str(c, "display_name"), name, proof.accountProof);
        co_await registering;
        // value() throws when there is no session, which handleSafely() reports as an error, so an
        // answer with ids implies a signed-in account.
        const Session s = m_scope->session().currentSession().value();
        out["user_id"] = toStd(s.userId);
        out["username"] = toStd(s.username);
        out["device_id"] = toStd(s.deviceId);
    } else if (cmd == QLatin1String("auth")) {
        auto driving = authScreen(c);
        out = co_await driving;
    } else if (cmd == QLatin1String("link_code")) {
        // The code the settings screen shows in its "Link another device" sheet.
        SettingsPageController settings(*m_scope, SettingsShell{});
        auto making = settings.requestLinkCode();
        co_await making;
        // The request itself returns no result, so an empty payload is the sign that it failed.
        // The controller exists only inside this branch, and its texts are copied into the answer
        // before it goes.
        if (settings.linkPayload().isEmpty()) throw StateError(QStringLiteral("no link code"));
        out["qr_payload"] = toStd(settings.linkPayload());
        out["link_text"] = toStd(settings.linkText());
    } else if (cmd == QLatin1String("devices")) {
        // Counts the devices the service lists for the account, not anything stored locally.
        // Without a session the call throws.
        auto fetching = m_scope->apiClient().fetchMe(m_scope->session().currentSession().value());
        const MeProfile me = co_await fetching;
        out["count"] = static_cast<qint64>(me.devices.size());
    } else if (cmd == QLatin1String("state")) {
        out["signed_in"] = m_scope->session().currentSession().has_value();
        out["started"] = messaging().isStarted();
        out["connected"] = messaging().connected();
    } else if (cmd == QLatin1String("start_dm")) {
        auto t = messaging().startDm(str(c, "username"));
        const QString id = co_await t;
        out["id"] = toStd(id);
    } else if (cmd == QLatin1String("start_group") || cmd == QLatin1String("start_channel")) {
        auto t = cmd == QLatin1String("start_group") ? messaging().startGroup(stringList(c, "members"), str(c, "title"))
                                                     : messaging().startChannel(stringList(c, "members"), str(c, "title"));
        const QString id = co_await t;
        out["id"] = toStd(id);
    } else if (cmd == QLatin1String("send_text")) {
        std::optional<MessageQuote> quote;
        // "quote_id" decides whether there is a quote; a "quote_text" sent alone is ignored.
        if (!str(c, "quote_id").isEmpty()) {
            MessageQuote q;
            q.messageId = str(c, "quote_id");
            q.text = str(c, "quote_text");
            quote = q;
        }
        auto t = messaging().sendText(str(c, "conv"), str(c, "text"), quote);
        co_await t;
    } else if (cmd == QLatin1String("send_sticker")) {
        auto t = messaging().sendSticker(str(c, "conv"), str(c, "pack"), str(c, "sticker"));
        co_await t;
    } else if (cmd == QLatin1String("send_attachment")) {
        // Text that is not valid Base64 becomes an empty byte array and is still passed on, not
        // rejected at this point.
        const QByteArray bytes = decodeBase64Strict(str(c, "bytes").toLatin1()).value_or(QByteArray());
        auto t = messaging().sendAttachment(str(c, "conv"), bytes, str(c, "caption"), str(c, "content_type"),
                                            str(c, "name"));
        co_await t;
    } else if (cmd == QLatin1String("open_attachment")) {
        auto reading = m_scope->database().localMessages.selectByKey(str(c, "id"));
        const std::optional<LocalMessage> row = co_await reading;
        // An id with no stored row passes an empty payload on, so what comes back in that case is
        // decided by openAttachment().
        auto t = messaging().openAttachment(row ? row->payload : QByteArray());
        const OpenedAttachment opened = co_await t;
        out["bytes"] = toStd(encodeBase64(opened.bytes));
        out["name"] = toStd(opened.fileName);
    } else if (cmd == QLatin1String("edit")) {
        auto t = messaging().editMessage(str(c, "conv"), str(c, "id"), str(c, "text"));
        co_await t;
    } else if (cmd == QLatin1String("unsend")) {
        auto t = messaging().unsendMessage(str(c, "conv"), str(c, "id"));
        co_await t;
    } else if (cmd == QLatin1String("set_timer")) {
        auto t = m_scope->conversationPrefs().setDisappearAfter(str(c, "conv"), jsonInt(c, "seconds").value_or(0));
        co_await t;
    } else if (cmd == QLatin1String("sweep")) {
        auto t = messaging().sweepExpiredMessages(str(c, "conv"));
        const int n = co_await t;
        out["deleted"] = n;
    } else if (cmd == QLatin1String("shift_clock")) {
        // The value replaces the earlier offset and is not added to it: 130 followed by 10 leaves
        // 10. Leaving "seconds" out returns to real time.
        m_clock->offset = jsonInt(c, "seconds").value_or(0);
    } else if (cmd == QLatin1String("rename")) {
        auto t = messaging().renameConversation(str(c, "conv"), str(c, "title"));
        co_await t;
    } else if (cmd == QLatin1String("upload_photo")) {
        const QByteArray bytes = decodeBase64Strict(str(c, "bytes").toLatin1()).value_or(QByteArray());
        auto t = messaging().uploadConversationPhoto(str(c, "conv"), bytes, str(c, "content_type"));
        co_await t;
    } else if (cmd == QLatin1String("photo")) {
        auto t = m_scope->conversationAvatarBytes(str(c, "conv")).get();
        const std::optional<QByteArray> bytes = co_await t;
        // The field is left out when the conversation has no photo bytes, so its absence is the
        // answer.
        if (bytes) out["bytes"] = toStd(encodeBase64(*bytes));
    } else if (cmd == QLatin1String("refresh")) {
        auto t = messaging().refreshConversations();
        co_await t;
    } else if (cmd == QLatin1String("conversation")) {
        auto reading = m_scope->database().localConversations.selectByKey(str(c, "conv"));
        const std::optional<LocalConversation> row = co_await reading;
        // "type" and "title" appear only for a stored conversation, with a missing title given as
        // empty text. "exists" is set in either case.
        if (row) {
            out["type"] = toStd(row->type);
            out["title"] = toStd(row->title.value_or(QString()));
        }
        out["exists"] = row.has_value();
    } else if (cmd == QLatin1String("sync")) {
        auto t = messaging().syncThread(str(c, "conv"));
        co_await t;
    } else if (cmd == QLatin1String("flush")) {
        auto t = messaging().flushNearbyOutbox();
        co_await t;
    } else if (cmd == QLatin1String("messages") || cmd == QLatin1String("wait")) {
        // "wait": until at least "count" rows exist and none of them is pending, or "timeout_ms".
        const QString conv = str(c, "conv");
        const qint64 count = jsonInt(c, "count").value_or(0);
        // The deadline is measured on the real system clock and not on m_clock, so shift_clock can
        // neither end a wait early nor stretch it.
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + jsonInt(c, "timeout_ms").value_or(15000);
        std::vector<LocalMessage> rows;
        while (true) {
            auto t = messages(conv);
            rows = co_await t;
            // "messages" reads once and leaves. "wait" stops at the first reading with enough
            // rows, so a count of 0 ends at once, and after the deadline it returns what it has
            // without an error; the caller should check the number of rows.
            if (cmd == QLatin1String("messages") || static_cast<qint64>(rows.size()) >= count ||
                QDateTime::currentMSecsSinceEpoch() > deadline)
                break;
            auto napping = m_clock->sleep(std::chrono::milliseconds(25));
            co_await napping;
        }
        out["messages"] = OrderedJson::array();
        for (const auto& m : rows) out["messages"].push_back(messageJson(m));
    } else if (cmd == QLatin1String("wait_connected")) {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + jsonInt(c, "timeout_ms").value_or(15000);
        while (!messaging().connected() && QDateTime::currentMSecsSinceEpoch() < deadline) {
            auto napping = m_clock->sleep(std::chrono::milliseconds(25));
            co_await napping;
        }
        // Asked again after the loop, because the loop also ends when the deadline passes.
        out["connected"] = messaging().connected();
    } else if (cmd == QLatin1String("restart")) {
        // Closes and reopens within the same process. serve() awaits this command like any other,
        // so no further command can run while the scope is absent. "signed_in" then shows whether
        // the session came back from the data folder.
        auto closing = close();
        co_await closing;
        auto opening = open();
        co_await opening;
        out["signed_in"] = m_scope->session().currentSession().has_value();
    } else if (cmd.startsWith(QLatin1String("screen_attach_"))) {
        auto t = attachmentScreens(cmd, c);
        out = co_await t;
    } else if (cmd.startsWith(QLatin1String("screen_msg_"))) {
        auto t = messageScreens(cmd, c);
        out = co_await t;
    } else if (cmd.startsWith(QLatin1String("screen_"))) {
        auto t = chatScreens(cmd, c);
        out = co_await t;
    } else if (cmd.startsWith(QLatin1String("nearby_")) || cmd.startsWith(QLatin1String("forge_")) ||
               cmd == QLatin1String("safety_number") || cmd == QLatin1String("counts")) {
        auto t = handleNearby(cmd, c);
        out = co_await t;
    } else {
        out["ok"] = false;
        out["error"] = "unknown command";
    }
    co_return out;
}

// The Nearby screen and the radio, driven through the screen's own controller.
QCoro::Task<OrderedJson> Driver::handleNearby(QString cmd, OrderedJson c) {
    OrderedJson out = OrderedJson::object();
    out["ok"] = true;
    if (cmd == QLatin1String("nearby_on") || cmd == QLatin1String("nearby_off")) {
        m_bars.clear();
        auto t = m_page->switchTo(cmd == QLatin1String("nearby_on"), true);
        co_await t;
        out["enabled"] = m_page->enabled();
        out["subtitle"] = toStd(m_page->switchSubtitle());
        out["bars"] = OrderedJson::array();
        for (const QString& b : m_bars) out["bars"].push_back(toStd(b));
    } else if (cmd == QLatin1String("nearby_state")) {
        out["enabled"] = m_page->enabled();
        out["radio_running"] = m_plugin->isRunning();
        out["connected"] = static_cast<int>(m_plugin->connectedCount());
        out["beacon"] = m_scope->nearbyBleTransport().localBeacon().has_value();
    } else if (cmd == QLatin1String("nearby_announce")) {
        auto t = m_scope->nearbyBleTransport().announceIdentity();
        co_await t;
    } else if (cmd == QLatin1String("nearby_wait_peer")) {
        // Until a peer with that username is listed, announcing our own beacon meanwhile.
        const QString username = str(c, "username");
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + jsonInt(c, "timeout_ms").value_or(20000);
        while (!peerNamed(username) && QDateTime::currentMSecsSinceEpoch() < deadline) {
            auto napping = m_clock->sleep(std::chrono::milliseconds(100));
            co_await napping;
        }
        out["found"] = peerNamed(username).has_value();
        out["peers"] = OrderedJson::array();
        for (const NearbyPeer& p : m_page->peers()->peers()) {
            OrderedJson j = OrderedJson::object();
            j["id"] = toStd(p.id);
            j["display_name"] = toStd(p.displayName);
            j["username"] = toStd(p.username.value_or(QString()));
            j["user_id"] = toStd(p.userId.value_or(QString()));
            out["peers"].push_back(j);
        }
    } else if (cmd == QLatin1String("nearby_meet")) {
        // Taps the person and answers the first-meeting sheet ("match", "cancel"); reports the sheet.
        const std::optional<NearbyPeer> peer = peerNamed(str(c, "username"));
        if (!peer) throw StateError(QStringLiteral("no such peer nearby"));
        m_paths.clear();
        auto opening = m_page->openNearbyChat(*peer);
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + 15000;
        while (m_page->sheet() == NearbyPageController::SheetState::Computing &&
               QDateTime::currentMSecsSinceEpoch() < deadline) {
            auto napping = m_clock->sleep(std::chrono::milliseconds(20));
            co_await napping;
        }
        const auto sheet = m_page->sheet();
        out["sheet"] = sheet == NearbyPageController::SheetState::Number     ? "number"
                       : sheet == NearbyPageController::SheetState::NoNumber ? "no_number"
                                                                             : "none";
        out["digits"] = toStd(m_page->sheetDigits());
        out["qr"] = toStd(m_page->sheetQrText());
        out["key_warning"] = m_page->sheetKeyWarning();
        if (sheet != NearbyPageController::SheetState::Closed)
            m_page->answerSheet(str(c, "answer") == QLatin1String("match") ? NearbyPageController::AnswerMatch
                                                                           : NearbyPageController::AnswerCancel);
        co_await opening;
        out["path"] = toStd(m_paths.empty() ? QString() : m_paths.back());
    } else if (cmd == QLatin1String("nearby_verified")) {
        auto reading = m_scope->secretStore().read(m_scope->scopedKey(QStringLiteral("velmor.nearby_verified_v2")));
        const std::optional<QString> stored = co_await reading;
        out["stored"] = toStd(stored.value_or(QString()));
    } else if (cmd == QLatin1String("safety_number")) {
        // The conversation screen's way: the engine's own key and the peer's as this device trusts it.
        auto computing = computeConversationSafetyNumber(*m_scope, str(c, "user_id"), str(c, "username"));
        const crypto::SafetyNumber number = co_await computing;
        out["digits"] = toStd(number.digits);
    } else if (cmd == QLatin1String("forge_beacon")) {
        // A beacon that claims someone else's account (and any key).
        IdentityBeacon beacon;
        beacon.userId = str(c, "user_id");
        beacon.deviceId = str(c, "device_id");
        beacon.username = str(c, "username");
        beacon.displayName = str(c, "display_name");
        beacon.identityPublicKeyB64 = str(c, "key_b64");
        Envelope e;
        e.id = QStringLiteral("beacon-%1-forged-%2").arg(beacon.deviceId).arg(QDateTime::currentMSecsSinceEpoch());
        e.type = EnvelopeType::meshControl;
        e.senderDeviceId = beacon.deviceId;
        e.ciphertext = beacon.encode();
        e.createdAt = QDateTime::currentDateTimeUtc();
        e.ttl = 1;
        auto sending = m_scope->nearbyMeshEngine().sendEnvelope(e, beacon.userId, 1, std::nullopt);
        co_await sending;
    } else if (cmd == QLatin1String("forge_dm")) {
        // A direct packet that claims another sender; "count" of them, the n-th with the id and, when
        // "vary_sender", the sender user id followed by "-n".
        const qint64 count = std::max<qint64>(1, jsonInt(c, "count").value_or(1));
        const bool varySender = jsonBool(c, "vary_sender").value_or(false);
        for (qint64 n = 0; n < count; ++n) {
            const QString suffix = count > 1 ? QStringLiteral("-%1").arg(n) : QString();
            Envelope e;
            e.id = str(c, "id") + suffix;
            e.type = EnvelopeType::dm;
            e.senderDeviceId = str(c, "device_id");
            e.senderUserId = str(c, "sender_user_id") + (varySender ? suffix : QString());
            e.recipientUserIds = QStringList{str(c, "to_user_id")};
            e.conversationId = str(c, "conv");
            e.ciphertext = decodeBase64Strict(str(c, "ciphertext_b64").toLatin1()).value_or(QByteArray("forged"));
            e.createdAt = QDateTime::currentDateTimeUtc();
            e.ttl = 2;
            auto sending = m_scope->nearbyMeshEngine().sendEnvelope(e, e.senderUserId, 2, str(c, "to_user_id"));
            co_await sending;
        }
    } else if (cmd == QLatin1String("forge_seal")) {
        // A first message sealed with this program's own identity for "to_username", from the
        // bundle the service hands out: what a forger in range can make and send under any name.
        const std::optional<Session> session = m_scope->currentSession();
        if (!session) throw StateError(QStringLiteral("not signed in"));
        auto fetching = m_scope->apiClient().fetchPrekeyBundle(*session, str(c, "to_username"));
        const crypto::PeerPrekeyBundle bundle = bundleFromJson(co_await fetching);
        auto engine = m_scope->cryptoEngine().state();
        auto building = engine->ensureSessionFromBundle(bundle);
        co_await building;
        auto sealing = engine->encryptDm(str(c, "text").toUtf8(), bundle.userId);
        out["ciphertext_b64"] = toStd(encodeBase64(co_await sealing));
    } else if (cmd == QLatin1String("nearby_identity")) {
        // This program's own identity key, and whether it holds a session with "user_id".
        auto engine = m_scope->cryptoEngine().state();
        auto owning = ownIdentityPublicKey(*m_scope);
        out["key_b64"] = toStd(encodeBase64((co_await owning).value_or(QByteArray())));
        if (c.contains("user_id")) {
            auto asking = engine->hasSession(str(c, "user_id"));
            out["has_session"] = co_await asking;
            auto reading = sessionPeerIdentityKey(*m_scope, str(c, "user_id"));
            out["session_key_b64"] = toStd(encodeBase64((co_await reading).value_or(QByteArray())));
        }
    } else if (cmd == QLatin1String("counts")) {
        auto messages = m_scope->database().localMessages.select(SqlSelect());
        const std::vector<LocalMessage> m = co_await messages;
        auto conversations = m_scope->database().localConversations.select(SqlSelect());
        const std::vector<LocalConversation> cs = co_await conversations;
        out["messages"] = static_cast<int>(m.size());
        out["conversations"] = static_cast<int>(cs.size());
        out["failed"] = static_cast<int>(std::count_if(m.begin(), m.end(), [](const LocalMessage& r) { return r.decryptFailed; }));
    } else {
        out["ok"] = false;
        out["error"] = "unknown command";
    }
    co_return out;
}

// Turns every standard exception into an answer, so one failed command does not end the serve()
// loop. The most detailed handler stands first because C++ takes the first that matches; a general
// one ahead of it could swallow the status and code. Each handler starts a new object, so no
// partly filled answer gets out.
QCoro::Task<OrderedJson> handleSafely(Driver& driver, OrderedJson command) {
    OrderedJson out;
    try {
        auto handling = driver.handle(command);
        out = co_await handling;
    } catch (const ApiException& e) {
        out = OrderedJson::object();
        out["ok"] = false;
        out["error"] = toStd(e.messageText());
        out["status"] = e.statusCode();
        out["code"] = toStd(e.code());
    } catch (const VelmorError& e) {
        out = OrderedJson::object();
        out["ok"] = false;
        out["error"] = toStd(e.messageText());
    } catch (const std::exception& e) {
        out = OrderedJson::object();
        out["ok"] = false;
        out["error"] = e.what();
    }
    co_return out;
}

// Commands run one at a time, in the order they arrived.
QCoro::Task<void> serve(Driver& driver, std::deque<std::string>& inbox, bool& eof) {
    // The client is open before the ready line is printed, and lines that arrive earlier wait in
    // the inbox. Inbox and end flag are changed only by calls queued to this thread, so they need
    // no lock. Both belong to main() and outlive the event loop.
    auto opening = driver.open();
    co_await opening;
    // std::endl also flushes. The other side waits for whole lines on a pipe, and an answer left
    // in the buffer would stall it.
    std::cout << "{\"ready\":true}" << std::endl;
    while (true) {
        if (inbox.empty()) {
            // End of input counts only once the inbox is empty, so commands received before stdin
            // closed are still carried out.
            if (eof) break;
            auto napping = Clock::system()->sleep(std::chrono::milliseconds(5));
            co_await napping;
            continue;
        }
        // Copied before pop_front(), which destroys the element that front() refers to.
        const std::string line = inbox.front();
        inbox.pop_front();
        const std::optional<OrderedJson> command = parseJsonObject(QByteArray::fromStdString(line));
        // A malformed line gets its own answer and the loop goes on, which keeps answers and input
        // lines in step.
        if (!command) {
            std::cout << "{\"ok\":false,\"error\":\"not a JSON object\"}" << std::endl;
            continue;
        }
        // Leaves without an answer of its own; the closing line below serves as one. Commands
        // still in the inbox are dropped.
        if (jsonString(*command, "cmd") == QStringLiteral("quit")) break;
        auto handling = handleSafely(driver, *command);
        const OrderedJson answer = co_await handling;
        std::cout << toJsonBytes(answer).toStdString() << std::endl;
    }
    // close() must finish before the last line is printed, since it is what counts the late events
    // reported there.
    auto closing = driver.close();
    co_await closing;
    std::cout << "{\"ok\":true,\"bye\":true,\"late_events\":" << driver.lateEvents() << "}" << std::endl;
    QCoreApplication::quit();
}

}  // namespace

// Sets up the process and then leaves the work to the event loop: a reader thread feeds lines in,
// and serve() takes them out on the main thread. The folder and the Signal library are prepared
// before the Driver starts.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("api-base"), QStringLiteral("service base URL"), QStringLiteral("url")});
    parser.addOption({QStringLiteral("pin"), QStringLiteral("certificate pin"), QStringLiteral("pin")});
    parser.addOption({QStringLiteral("folder"), QStringLiteral("data folder"), QStringLiteral("dir")});
    // Prints a message and exits the process on an unknown option. Omitted options are not
    // rejected here; their values come out as empty strings.
    parser.process(app);
    Options options{parser.value(QStringLiteral("api-base")), parser.value(QStringLiteral("pin")),
                    parser.value(QStringLiteral("folder"))};
    // Done before the driver opens, because the vault, its key file and the application data are
    // placed under this folder. An existing folder is fine.
    QDir().mkpath(options.folder);
    crypto::initSignalProtocol();

    std::deque<std::string> inbox;
    bool eof = false;
    // std::getline blocks, so reading happens on its own thread; on the main thread it would stop
    // timers, network and radio between commands.
    std::thread reader([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // The line is captured by value because the loop overwrites it with the next one. The
            // queued call runs on the main thread, which is what keeps the inbox free of
            // concurrent access.
            QMetaObject::invokeMethod(&app, [&inbox, line] { inbox.push_back(line); }, Qt::QueuedConnection);
        }
        // Queued in the same way as the lines, and so delivered after the last of them.
        QMetaObject::invokeMethod(&app, [&eof] { eof = true; }, Qt::QueuedConnection);
    });
    // After "quit" the thread may still be blocked waiting for input, and joining it would hold up
    // the exit until stdin closes.
    reader.detach();

    Driver driver(options);
    // A QCoro task starts at once, so serve() runs up to its first suspension here and continues
    // once exec() turns the event loop. The task is kept in a variable until main() returns, and
    // serve() itself ends the loop through quit().
    auto serving = serve(driver, inbox, eof);
    Q_UNUSED(serving);
    return app.exec();
}
