#pragma once

#include "velmor/domain/clock.h"
#include "velmor/domain/errors.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velmor {

struct OAuthIdToken {
    QString idToken;
    std::optional<QString> nonce;  // the loopback flow sets none
};

// The person cancelled the provider's sign-in.
class OAuthCanceled : public VelmorError {
public:
    OAuthCanceled() : VelmorError(QStringLiteral("Sign-in canceled")) {}
};

// No redirect reached the loopback listener in time.
class OAuthTimeout : public VelmorError {
public:
    OAuthTimeout() : VelmorError(QStringLiteral("Google sign-in timed out.")) {}
};

struct NativeOAuthConfig {
    // Comma-separated client identifiers of an installed application; the first non-blank one is used.
    QString googleClientIds;
    // Takes precedence in the loopback flow when not blank.
    QString loopbackClientId;
    QUrl authorizationEndpoint{QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")};
    QUrl tokenEndpoint{QStringLiteral("https://oauth2.googleapis.com/token")};
    // Opens a URL in the person's browser; false when it could not.
    std::function<bool(const QUrl&)> openBrowser;
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds redirectWait{std::chrono::seconds(180)};
    // The whole token exchange, request to last byte of the answer.
    std::chrono::milliseconds tokenExchangeDeadline{std::chrono::seconds(60)};

    // The build's client identifier, Google's endpoints, the system browser and clock.
    static NativeOAuthConfig defaults();
};

// Google sign-in in the person's own browser: authorization code with PKCE, received on a loopback
// listener that takes only the redirect carrying this sign-in's state, exchanged for an ID token.
// No client secret.
class NativeOAuth {
public:
    explicit NativeOAuth(NativeOAuthConfig config = NativeOAuthConfig::defaults());

    bool available(const QString& provider) const;
    bool googleAvailable() const { return available(QStringLiteral("google")); }
    QCoro::Task<OAuthIdToken> signIn(QString provider);
    // Nothing to sign out of on the desktop; never fails.
    QCoro::Task<void> disconnectQuietly();

    // The first non-blank entry of a comma-separated list, trimmed; empty when none.
    static QString firstDefine(const QString& list);
    // `n` characters drawn with the secure random source from a 64-symbol alphabet.
    static QString randomNonce(int n = 32);
    static const QString& nonceAlphabet();
    // URL-safe Base64 of SHA-256 of the verifier, without "=".
    static QString codeChallenge(const QString& verifier);

private:
    QString clientId() const;
    QCoro::Task<OAuthIdToken> googleLoopback();

    NativeOAuthConfig m_config;
};

}  // namespace velmor
