#include "auth/native_oauth.h"

#include "config/run_config.h"
#include "network/http_client.h"
#include "velmor/domain/text.h"

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace velmor {

namespace {

const QString kGoogle = QStringLiteral("google");
const QByteArray kDonePage = "<html><body>You can close this window and return to Velmor.</body></html>";
const QByteArray kFailedPage = "<html><body>Sign-in did not complete. You can close this window.</body></html>";
constexpr qsizetype kMaxRequestHead = 16 * 1024;
// A token answer is a few kilobytes.
constexpr qint64 kMaxTokenAnswerBytes = 1024 * 1024;

QByteArray pct(const QString& value) { return QUrl::toPercentEncoding(value); }

QByteArray encodeForm(const QList<QPair<QString, QString>>& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty()) out += '&';
        out += pct(name) + '=' + pct(value);
    }
    return out;
}

// The loopback listener waits for the one redirect of this sign-in: a GET of "/" carrying the
// state that was sent. Any other request (another local program, a stale tab, a favicon) is answered
// and dropped, and the wait goes on. Connections that stay silent (a browser's preconnect) or send
// too much are dropped too.
class LoopbackListener : public QObject {
    Q_OBJECT
public:
    explicit LoopbackListener(QString state, QObject* parent = nullptr) : QObject(parent), m_state(std::move(state)) {
        connect(&m_server, &QTcpServer::newConnection, this, &LoopbackListener::accept);
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    bool isDone() const { return m_done; }
    QTcpSocket* socket() const { return m_socket; }
    const QByteArray& target() const { return m_target; }

    void timeOut() {
        if (m_done) return;
        m_timedOut = true;
        finish();
    }
    bool timedOut() const { return m_timedOut; }
    // Forcibly: the listening port and every open connection.
    void closeAll() {
        m_server.close();
        for (QTcpSocket* s : m_server.findChildren<QTcpSocket*>()) s->abort();
    }

signals:
    void done();

private:
    void accept() {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    }
    void read(QTcpSocket* s) {
        if (m_done || s->property("answered").toBool()) {
            s->readAll();
            return;
        }
        QByteArray buffer = s->property("head").toByteArray() + s->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer.size() > kMaxRequestHead) s->abort();
            else s->setProperty("head", buffer);
            return;
        }
        const QByteArray requestLine = buffer.left(buffer.indexOf("\r\n"));
        const QList<QByteArray> parts = requestLine.split(' ');
        if (parts.size() != 3 || !parts.at(2).startsWith("HTTP/")) {
            s->abort();
            return;
        }
        const QUrl url(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(parts.at(1)));
        if (parts.at(0) != "GET" || !url.isValid() || url.path() != QLatin1String("/")) {
            dismiss(s, "404 Not Found", QByteArray());
            return;
        }
        const QUrlQuery query(url);
        if (!query.hasQueryItem(QStringLiteral("state")) ||
            query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != m_state) {
            dismiss(s, "200 OK", kFailedPage);
            return;
        }
        m_socket = s;
        m_target = parts.at(1);
        finish();
    }
    // Answers a request that is not this sign-in's redirect and closes its connection.
    static void dismiss(QTcpSocket* s, const QByteArray& status, const QByteArray& page) {
        s->setProperty("answered", true);
        s->setProperty("head", QByteArray());
        s->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 QByteArray::number(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
        s->disconnectFromHost();
    }
    void finish() {
        if (m_done) return;
        m_done = true;
        emit done();
    }

    QTcpServer m_server;
    QString m_state;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_target;
    bool m_done = false;
    bool m_timedOut = false;
};

QCoro::Task<void> answer(QTcpSocket* socket, const QByteArray& page) {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) co_return;
    QPointer<QTcpSocket> guard(socket);
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
    while (guard && guard->bytesToWrite() > 0 && guard->state() == QAbstractSocket::ConnectedState) {
        if (!co_await qCoro(static_cast<QAbstractSocket*>(guard.data())).waitForBytesWritten(std::chrono::seconds(5))) break;
    }
    if (guard) guard->disconnectFromHost();
}

}  // namespace

NativeOAuthConfig NativeOAuthConfig::defaults() {
    NativeOAuthConfig config;
    config.googleClientIds = kOAuthClientId();
    config.openBrowser = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    config.clock = Clock::system();
    return config;
}

NativeOAuth::NativeOAuth(NativeOAuthConfig config) : m_config(std::move(config)) {
    if (!m_config.clock) m_config.clock = Clock::system();
}

QString NativeOAuth::firstDefine(const QString& list) {
    for (const QString& piece : list.split(QLatin1Char(','))) {
        const QString t = piece.trimmed();
        if (!t.isEmpty()) return t;
    }
    return QString();
}

const QString& NativeOAuth::nonceAlphabet() {
    static const QString alphabet =
        QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._");
    return alphabet;
}

QString NativeOAuth::randomNonce(int n) {
    const QString& alphabet = nonceAlphabet();
    QString out;
    out.reserve(n);
    // 64 symbols: the low six bits of a uniform byte pick one without bias.
    for (int i = 0; i < n; ++i) out.append(alphabet.at(QRandomGenerator::system()->generate() & 63));
    return out;
}

QString NativeOAuth::codeChallenge(const QString& verifier) {
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString NativeOAuth::clientId() const {
    if (!m_config.loopbackClientId.trimmed().isEmpty()) return m_config.loopbackClientId.trimmed();
    return firstDefine(m_config.googleClientIds);
}

bool NativeOAuth::available(const QString& provider) const {
    return provider == kGoogle && !firstDefine(m_config.googleClientIds).isEmpty();
}

QCoro::Task<OAuthIdToken> NativeOAuth::signIn(QString provider) {
    if (provider != kGoogle) throw UnsupportedError(QStringLiteral("Sign-in with ") + provider + QStringLiteral(" is not supported."));
    co_return co_await googleLoopback();
}

QCoro::Task<void> NativeOAuth::disconnectQuietly() { co_return; }

QCoro::Task<OAuthIdToken> NativeOAuth::googleLoopback() {
    const QString client = clientId();
    if (client.isEmpty()) throw StateError(QStringLiteral("Google sign-in is not configured on this build."));

    const QString verifier = randomNonce(48);
    const QString challenge = codeChallenge(verifier);
    const QString state = randomNonce(24);

    auto listener = std::make_unique<LoopbackListener>(state);
    struct CloseOnExit {
        LoopbackListener* l;
        ~CloseOnExit() { l->closeAll(); }
    } closeOnExit{listener.get()};
    if (!listener->listen()) throw StateError(QStringLiteral("Could not start the sign-in listener."));
    const QString redirectUri = QStringLiteral("http://127.0.0.1:%1/").arg(listener->port());

    QUrl authorize = m_config.authorizationEndpoint;
    const QByteArray query = encodeForm({{QStringLiteral("client_id"), client},
                                         {QStringLiteral("redirect_uri"), redirectUri},
                                         {QStringLiteral("response_type"), QStringLiteral("code")},
                                         {QStringLiteral("scope"), QStringLiteral("openid email profile")},
                                         {QStringLiteral("code_challenge"), challenge},
                                         {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                                         {QStringLiteral("state"), state}});
    authorize.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!m_config.openBrowser || !m_config.openBrowser(authorize))
        throw StateError(QStringLiteral("Could not open Google sign-in in a browser."));

    // The timer may outlive this frame when the caller drops the sign-in.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    LoopbackListener* l = listener.get();
    const Clock::TimerId timer = m_config.clock->schedule(m_config.redirectWait, [alive, l] {
        if (!alive.expired()) l->timeOut();
    });
    if (!listener->isDone()) co_await qCoro(listener.get(), &LoopbackListener::done);
    m_config.clock->cancel(timer);
    token.reset();

    if (listener->timedOut()) throw OAuthTimeout();

    const QUrlQuery params(QUrl(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(listener->target())));
    const bool hasError = params.hasQueryItem(QStringLiteral("error"));
    const QString error = params.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    const bool hasCode = params.hasQueryItem(QStringLiteral("code"));
    const QString code = params.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const bool stateMatches = params.hasQueryItem(QStringLiteral("state")) &&
                              params.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) == state;
    const bool good = !hasError && hasCode && !code.isEmpty() && stateMatches;

    const QByteArray& page = good ? kDonePage : kFailedPage;
    co_await answer(listener->socket(), page);

    if (hasError) {
        if (error == QLatin1String("access_denied")) throw OAuthCanceled();
        throw StateError(QStringLiteral("Google sign-in was refused."));
    }
    if (!good) throw StateError(QStringLiteral("Google sign-in did not return a code."));

    HttpRequest exchange;
    exchange.method = "POST";
    exchange.url = m_config.tokenEndpoint;
    exchange.headers.append({QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")});
    exchange.body = encodeForm({{QStringLiteral("client_id"), client},
                                {QStringLiteral("code"), code},
                                {QStringLiteral("code_verifier"), verifier},
                                {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                {QStringLiteral("redirect_uri"), redirectUri}});
    exchange.timeouts = {std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(20),
                         m_config.tokenExchangeDeadline};
    exchange.maxResponseBytes = kMaxTokenAnswerBytes;
    auto http = std::make_unique<HttpClient>(m_config.clock);
    HttpResponse response;
    bool refused = false;
    try {
        response = co_await http->send(std::move(exchange));
    } catch (const HttpClientError& e) {
        if (e.kind() != HttpClientError::Kind::badResponse) throw;
        refused = true;
    }
    http.reset();
    if (refused) throw StateError(QStringLiteral("Google token exchange failed."));
    const std::optional<QString> text = decodeUtf8Strict(response.body);
    const std::optional<OrderedJson> body = text ? parseJsonObject(text->toUtf8()) : std::nullopt;
    if (!body) throw StateError(QStringLiteral("Google token exchange failed."));
    const std::optional<QString> idToken = jsonString(*body, "id_token");
    if (!idToken || idToken->isEmpty()) throw StateError(QStringLiteral("Google did not return an ID token."));
    co_return OAuthIdToken{*idToken, std::nullopt};
}

}  // namespace velmor

#include "native_oauth.moc"
