#include "features/auth/auth_page_controller.h"

#include "auth/native_oauth.h"
#include "features/common/screen_scope.h"
#include "network/api_client.h"
#include "network/api_exception.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "common/error_sentences.h"
#include "velmor/domain/text.h"

#include <QMetaEnum>
#include <QQmlEngine>

namespace velmor {

namespace {

const QString kGoogle = QStringLiteral("google");
const QString kChats = QStringLiteral("/chats");

// The code calls pass the HTTP client's own failure on; its sentence is the service's words.
QString sentenceFor(std::exception_ptr error) {
    try {
        rethrowMapped(error);
    } catch (...) {
        return friendlyError(std::current_exception());
    }
}

bool isAccountNotFound(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiException& e) {
        return e.code() == QLatin1String("account_not_found");
    } catch (...) {
        return false;
    }
}

}  // namespace

AuthPageController::AuthPageController(QObject* parent) : QObject(parent) {}

AuthPageController::AuthPageController(ProviderScope& scope, QObject* parent) : QObject(parent) { attach(scope); }

AuthPageController::~AuthPageController() = default;

void AuthPageController::componentComplete() {
    if (m_scope) return;
    if (ProviderScope* scope = screenScopeOf(this)) attach(*scope);
}

void AuthPageController::attach(ProviderScope& scope) {
    m_scope = &scope;
    connect(&scope.session(), &SessionController::stateChanged, this, &AuthPageController::sessionChanged);
    emit sessionChanged();
    loadAuthConfig();
}

QString AuthPageController::stepName() const {
    return QString::fromLatin1(QMetaEnum::fromType<Step>().valueToKey(static_cast<int>(m_step)));
}

int AuthPageController::stepIndex() const {
    switch (m_step) {
        case Step::Destination: return 0;
        case Step::Code: return 1;
        case Step::Profile: return 2;
        case Step::LinkCode: return 0;
    }
    return 0;
}

bool AuthPageController::googleShown() const {
    return m_scope && m_oauthEnabled && m_oauthProviders.contains(kGoogle) && m_scope->nativeOAuth().available(kGoogle);
}

void AuthPageController::setAgeConfirmed(bool on) {
    if (m_busy || m_ageConfirmed == on) return;
    m_ageConfirmed = on;
    emit changed();
}

bool AuthPageController::restoring() const { return m_scope && m_scope->session().isLoading(); }

bool AuthPageController::unreachable() const { return m_scope && m_scope->session().restoreRetrying(); }

QString AuthPageController::title() const {
    switch (m_step) {
        case Step::Destination:
            return m_phoneCodesOffered ? QStringLiteral("What\u2019s your email or phone?")
                                       : QStringLiteral("What\u2019s your email?");
        case Step::Code: return QStringLiteral("Enter the code");
        case Step::Profile: return QStringLiteral("Choose how people find you");
        case Step::LinkCode: return QStringLiteral("Link this device");
    }
    return {};
}

QString AuthPageController::subtitle() const {
    switch (m_step) {
        case Step::Destination:
            return QStringLiteral("We\u2019ll send a one-time code. That\u2019s how people know it\u2019s you \u2014 not a password.");
        case Step::Code:
            return QStringLiteral("Sent to ") + m_destination.trimmed() + QStringLiteral(". It expires in a few minutes.");
        case Step::Profile:
            return QStringLiteral("Your username is public. Pick a display name too \u2014 you can change that later.");
        case Step::LinkCode:
            return QStringLiteral("On your other signed-in device open Settings \u2192 Devices, then paste the code here. "
                                  "Codes expire in about 5 minutes.");
    }
    return {};
}

QString AuthPageController::destinationLabel() const {
    return m_channel == Channel::Phone ? QStringLiteral("Phone") : QStringLiteral("Email");
}

QString AuthPageController::destinationHint() const {
    return m_channel == Channel::Phone ? QStringLiteral("+1 555 123 4567") : QStringLiteral("you@example.com");
}

bool AuthPageController::setField(QString& field, const QString& v) {
    if (v == field) return false;
    field = v;
    emit fieldsChanged();
    return true;
}

void AuthPageController::setDestination(const QString& v) {
    if (setField(m_destination, v)) emit changed();  // the code step's line names it
}

void AuthPageController::setCode(const QString& v) { setField(m_code, v); }
void AuthPageController::setUsername(const QString& v) { setField(m_username, v); }
void AuthPageController::setDisplayName(const QString& v) { setField(m_displayName, v); }
void AuthPageController::setDeviceCode(const QString& v) { setField(m_deviceCode, v); }

bool AuthPageController::destinationLooksValid(Channel channel, const QString& text) {
    const QString trimmed = text.trimmed();
    if (channel == Channel::Email) return !trimmed.isEmpty() && trimmed.contains(QLatin1Char('@'));
    int digits = 0;
    for (const QChar c : trimmed) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ++digits;
    }
    return digits >= 8 && digits <= 15;
}

void AuthPageController::setBusy(bool on) {
    if (m_busy == on) return;
    m_busy = on;
    emit changed();
}

void AuthPageController::setError(const QString& text) {
    if (m_errorText == text) return;
    m_errorText = text;
    emit changed();
}

QCoro::Task<void> AuthPageController::loadAuthConfig() {
    const auto alive = m_lifetime.ticket();
    std::optional<AuthConfig> config;
    try {
        auto loading = m_scope->apiClient().authConfig();
        config.emplace(co_await loading);
    } catch (...) {
    }
    if (!alive) co_return;
    if (config) {
        m_oauthEnabled = config->oauthEnabled;
        m_oauthProviders = config->oauthProviders;
        m_phoneCodesOffered = config->phoneOtp;
        if (!m_phoneCodesOffered) m_channel = Channel::Email;
    } else {
        // Silently: e-mail codes only and no Google button.
        m_oauthEnabled = false;
        m_oauthProviders.clear();
        m_phoneCodesOffered = false;
        m_channel = Channel::Email;
        if (m_step == Step::LinkCode && !m_busy) m_step = Step::Destination;
    }
    m_configLoaded = true;
    emit changed();
}

QCoro::Task<void> AuthPageController::runAction(std::function<QString()> precondition,
                                                std::function<QCoro::Task<void>(ScreenLifetime::Ticket)> call) {
    if (m_busy || !m_scope) co_return;
    const QString refusal = precondition();
    if (!refusal.isEmpty()) {
        setError(refusal);
        co_return;
    }
    const auto alive = m_lifetime.ticket();
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        auto running = call(alive);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    if (failure) setError(sentenceFor(failure));
    setBusy(false);
}

QCoro::Task<void> AuthPageController::startChallenge(ScreenLifetime::Ticket alive) {
    const QString channel = m_channel == Channel::Phone ? QStringLiteral("phone") : QStringLiteral("email");
    auto starting = m_scope->apiClient().authStart(channel, m_destination.trimmed());
    const AuthStartResult started = co_await starting;
    if (!alive) co_return;
    m_challengeId = started.challengeId;
    m_step = Step::Code;
    emit changed();
}

QCoro::Task<void> AuthPageController::verifyCode(ScreenLifetime::Ticket alive) {
    auto verifying = m_scope->apiClient().authVerify(*m_challengeId, m_code.trimmed());
    const AuthVerifyResult verified = co_await verifying;
    if (!alive) co_return;
    m_accountProof = verified.accountProof;
    m_step = Step::Profile;
    m_code.clear();
    emit fieldsChanged();
    emit changed();
}

QCoro::Task<void> AuthPageController::registerAccount(ScreenLifetime::Ticket alive) {
    auto registering = m_scope->session().registerAccount(m_displayName.trimmed(), m_username.trimmed(), *m_accountProof);
    co_await registering;
    if (alive) emit navigate(kChats);
}

QCoro::Task<void> AuthPageController::linkDevice(ScreenLifetime::Ticket alive) {
    auto linking = m_scope->session().linkDevice(*m_accountProof);
    co_await linking;
    if (alive) emit navigate(kChats);
}

QCoro::Task<void> AuthPageController::linkDeviceByCode(ScreenLifetime::Ticket alive) {
    auto linking = m_scope->session().linkDeviceByCode(m_deviceCode.trimmed());
    co_await linking;
    if (alive) emit navigate(kChats);
}

void AuthPageController::submitDestination() {
    runAction(
        [this] {
            if (destinationLooksValid(m_channel, m_destination)) return QString();
            return m_channel == Channel::Email ? QStringLiteral("Enter a valid email address")
                                               : QStringLiteral("Enter a phone number with 8\u201315 digits");
        },
        [this](ScreenLifetime::Ticket alive) { return startChallenge(alive); });
}

void AuthPageController::submitCode() {
    runAction(
        [this] {
            if (m_challengeId && !m_code.trimmed().isEmpty()) return QString();
            return QStringLiteral("Enter the verification code");
        },
        [this](ScreenLifetime::Ticket alive) { return verifyCode(alive); });
}

void AuthPageController::createAccount() {
    runAction(
        [this] {
            if (!m_ageConfirmed) return QStringLiteral("Confirm you are at least 13 to create an account");
            if (!m_accountProof || m_accountProof->isEmpty()) return QStringLiteral("Identity not verified yet");
            return QString();
        },
        [this](ScreenLifetime::Ticket alive) { return registerAccount(alive); });
}

void AuthPageController::useExistingAccount() {
    runAction(
        [this] {
            if (!m_accountProof || m_accountProof->isEmpty()) return QStringLiteral("Identity not verified yet");
            return QString();
        },
        [this](ScreenLifetime::Ticket alive) { return linkDevice(alive); });
}

void AuthPageController::linkByCode() {
    runAction(
        [this] {
            if (!m_deviceCode.trimmed().isEmpty()) return QString();
            return QStringLiteral("Paste the link code or QR text from your other device");
        },
        [this](ScreenLifetime::Ticket alive) { return linkDeviceByCode(alive); });
}

void AuthPageController::continueWithGoogle() { tryOAuth(kGoogle); }

QCoro::Task<void> AuthPageController::tryOAuth(QString provider) {
    if (m_busy || !m_scope) co_return;
    const auto alive = m_lifetime.ticket();
    m_busy = true;
    m_errorText.clear();
    emit changed();
    std::exception_ptr failure;
    try {
        QString idToken;
        QString nonce;
        NativeOAuth& oauth = m_scope->nativeOAuth();
        if (oauth.available(provider)) {
            auto signing = oauth.signIn(provider);
            const OAuthIdToken token = co_await signing;
            idToken = token.idToken;
            nonce = token.nonce.value_or(QString());
        }
        if (!alive) co_return;
        if (idToken.isEmpty()) {
            setError(QStringLiteral("Sign in with ") + provider + QStringLiteral(" isn\u2019t set up on this device yet."));
            setBusy(false);
            co_return;
        }
        auto asking = m_scope->apiClient().authOAuth(idToken, nonce, provider);
        const OrderedJson answer = co_await asking;
        if (!alive) co_return;
        const std::optional<QString> proof = jsonString(answer, "account_proof");
        if (!proof || proof->isEmpty()) {
            setError(QStringLiteral("OAuth response missing account_proof"));
            setBusy(false);
            co_return;
        }
        std::exception_ptr linkFailure;
        try {
            auto linking = m_scope->session().linkDevice(*proof);
            co_await linking;
        } catch (...) {
            linkFailure = std::current_exception();
        }
        if (!alive) co_return;
        if (!linkFailure) {
            emit navigate(kChats);
            if (!alive) co_return;
        } else if (isAccountNotFound(linkFailure)) {
            // No account yet: the person picks a name and creates one with this proof.
            m_step = Step::Profile;
            m_challengeId.reset();
            m_accountProof = *proof;
            m_errorText.clear();
            m_code.clear();
            emit fieldsChanged();
            emit changed();
        } else {
            std::rethrow_exception(linkFailure);
        }
    } catch (const OAuthCanceled&) {
        // The person gave up in the browser: nothing to say.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    if (failure)
        setError(QStringLiteral("Couldn\u2019t sign in with ") + provider + QStringLiteral(". ") + sentenceFor(failure));
    setBusy(false);
}

void AuthPageController::setMode(bool linkCode) {
    if (m_busy || linkMode() == linkCode) return;
    m_step = linkCode ? Step::LinkCode : Step::Destination;
    m_errorText.clear();
    m_challengeId.reset();
    m_accountProof.reset();
    m_code.clear();
    emit fieldsChanged();
    emit changed();
}

void AuthPageController::showLinkCode() { setMode(true); }

void AuthPageController::showVerify() { setMode(false); }

void AuthPageController::setChannel(Channel channel) {
    if (m_busy || m_channel == channel || m_step != Step::Destination) return;
    if (channel == Channel::Phone && !m_phoneCodesOffered) return;
    m_channel = channel;
    m_errorText.clear();
    m_destination.clear();
    emit fieldsChanged();
    emit changed();
}

void AuthPageController::back() {
    if (m_busy) return;
    if (m_step == Step::Code) {
        m_step = Step::Destination;
        m_challengeId.reset();
        m_code.clear();
    } else if (m_step == Step::Profile) {
        m_step = Step::Code;
        m_accountProof.reset();
    } else {
        return;
    }
    m_errorText.clear();
    emit fieldsChanged();
    emit changed();
}

void AuthPageController::openPrivacy() {
    if (!m_busy) emit navigate(QStringLiteral("/settings/privacy"));
}

void AuthPageController::openTerms() {
    if (!m_busy) emit navigate(QStringLiteral("/settings/terms"));
}

void AuthPageController::retryRestore() {
    if (m_scope) m_scope->session().retryRestoreNow();
}

}  // namespace velmor
