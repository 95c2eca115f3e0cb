#include "app_entry.h"

#include "config/run_config.h"
#include "ui/app_startup.h"

#include <QCborMap>
#include <QQuickView>

namespace velmor {

PlatformChannelError::PlatformChannelError(QString code, QString message)
    : VelmorError(message.isEmpty() ? code : code + QStringLiteral(": ") + message),
      m_code(std::move(code)),
      m_message(std::move(message)) {}

namespace channel {

DecodedCall decodeCall(const QByteArray& bytes) {
    QCborParserError error;
    const QCborValue v = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !v.isMap() || !v.toMap().value(QStringLiteral("method")).isString())
        throw PlatformChannelError(QStringLiteral("bad_args"), QStringLiteral("not a method call"));
    const QCborMap m = v.toMap();
    return {m.value(QStringLiteral("method")).toString(), m.value(QStringLiteral("args"))};
}

QCborValue decodeReply(const QByteArray& envelope) {
    QCborParserError error;
    const QCborValue v = QCborValue::fromCbor(envelope, &error);
    if (error.error != QCborError::NoError || !v.isMap())
        throw PlatformChannelError(QStringLiteral("bad_reply"), QStringLiteral("not a channel reply"));
    const QCborMap m = v.toMap();
    if (m.contains(QStringLiteral("ok"))) return m.value(QStringLiteral("ok"));
    throw PlatformChannelError(m.value(QStringLiteral("code")).toString(QStringLiteral("error")),
                               m.value(QStringLiteral("message")).toString());
}

}  // namespace channel

namespace {

// The objects of one run. The session state is the signed-out stand-in until the provider graph
// supplies the session controller's.
struct AppRun {
    SettableSessionStateSource session{SessionStateSource::Form::SignedOut};
    std::unique_ptr<ShellScope> scope;
};

}  // namespace

}  // namespace velmor

extern "C" VELMOR_APP_EXPORT void velmorAppMain(velmor::AppHost* host) {
    using namespace velmor;
    if (!host || !host->view) throw StateError(QStringLiteral("no window"));
    auto run = std::make_shared<AppRun>();
    StartupSteps steps;
    steps.apiBase = kApiBase();
    auto makeContext = [run]() -> ShellContext* {
        ShellScope::Options options;
        options.session = &run->session;
        run->scope = std::make_unique<ShellScope>(std::move(options));
        return run->scope->context();
    };
    startApplication(*host->view, steps, makeContext);
    host->shutdown = [run]() mutable { run->scope.reset(); };
}
