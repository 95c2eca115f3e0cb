// The sign-in screen's controller, driven without QML against the local service.
#include "features/auth/auth_page_controller.h"
#include "network/api_exception.h"
#include "providers/messaging_controller.h"
#include "test_device.h"
#include "velmor/crypto/signal_material.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using Step = AuthPageController::Step;
using Channel = AuthPageController::Channel;

namespace {

class AuthPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }
    void TearDown() override {
        service.devCall("DELETE", "/_dev/fail");
        service.devCall("DELETE", "/_dev/stall");
        service.devCall("DELETE", "/_dev/oauth");
    }

    DevService& service = DevService::get();
    TempAppData appData;
    static inline int counter = 0;

    std::unique_ptr<TestDevice> makeDevice(const QString& name, bool google = true) {
        auto d = std::make_unique<TestDevice>(service, QDir(appData.path()).filePath(name), google);
        runTask(d->session().whenRestored());
        return d;
    }
    static QString uniqueName(const QString& prefix) {
        return QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
    }
    std::unique_ptr<AuthPageController> open(TestDevice& d) {
        auto c = std::make_unique<AuthPageController>(*d.scope);
        EXPECT_TRUE(spinUntil([&] { return c->configLoaded(); }));
        return c;
    }
    static void settle(AuthPageController& c) { ASSERT_TRUE(spinUntil([&] { return !c.busy(); }, std::chrono::seconds(30))); }

    // The code the service sent to a destination (normalised as the service does).
    QString codeFor(const QString& destination) {
        const auto answer = parseJsonObject(service.devCall("GET", "/_dev/codes"));
        if (!answer || !(*answer)["codes"].is_object()) return {};
        return jsonString((*answer)["codes"], destination.toUtf8().constData()).value_or(QString());
    }
    int calls(const QString& path) { return service.logged(path).size(); }

    // Destination → code → profile on `c`, for the e-mail `name`@example.org.
    void throughCode(AuthPageController& c, const QString& name) {
        c.setDestination(QStringLiteral("  ") + name + QStringLiteral("@example.org "));
        c.submitDestination();
        settle(c);
        ASSERT_EQ(c.step(), Step::Code) << c.errorText().toStdString();
        c.setCode(codeFor(name + QStringLiteral("@example.org")));
        c.submitCode();
        settle(c);
        ASSERT_EQ(c.step(), Step::Profile) << c.errorText().toStdString();
    }

    void scriptGoogle(const QString& email, const QString& error = {}) {
        OrderedJson rule = OrderedJson::object();
        if (!email.isEmpty()) rule["email"] = email.toStdString();
        if (!error.isEmpty()) rule["error"] = error.toStdString();
        service.devCall("POST", "/_dev/oauth", rule);
    }
};

}  // namespace

TEST_F(AuthPage, NewAccountByEmailCodeEndsSignedInAtChats) {
    auto device = makeDevice("one");
    auto page = open(*device);
    QSignalSpy navigated(page.get(), &AuthPageController::navigate);
    EXPECT_EQ(page->step(), Step::Destination);
    EXPECT_EQ(page->title(), QStringLiteral("What\u2019s your email or phone?"));
    EXPECT_TRUE(page->phoneCodesOffered());

    const QString name = uniqueName("new");
    const int starts = calls("/v1/auth/start");
    page->setDestination(name + QStringLiteral("@example.org "));
    page->submitDestination();
    EXPECT_TRUE(page->busy());
    page->submitDestination();  // Enter again while busy: ignored
    page->showLinkCode();
    page->back();
    settle(*page);
    EXPECT_EQ(calls("/v1/auth/start"), starts + 1);
    EXPECT_EQ(page->step(), Step::Code);
    EXPECT_EQ(page->stepIndex(), 1);
    EXPECT_EQ(page->subtitle(), QStringLiteral("Sent to ") + name + QStringLiteral("@example.org. It expires in a few minutes."));

    page->setCode(QStringLiteral(" ") + codeFor(name + QStringLiteral("@example.org")) + QStringLiteral(" "));
    page->submitCode();
    settle(*page);
    EXPECT_EQ(page->step(), Step::Profile);
    EXPECT_TRUE(page->code().isEmpty());
    EXPECT_TRUE(page->hasAccountProof());

    page->setUsername(QStringLiteral(" ") + name + QStringLiteral(" "));
    page->setDisplayName(QStringLiteral(" Ada Lovelace "));
    page->createAccount();  // the age box first
    EXPECT_EQ(page->errorText(), QStringLiteral("Confirm you are at least 13 to create an account"));
    EXPECT_FALSE(page->busy());
    page->setAgeConfirmed(true);

    bool restoringSeen = false;
    QObject::connect(page.get(), &AuthPageController::sessionChanged, [&] { restoringSeen |= page->restoring(); });
    page->createAccount();
    EXPECT_TRUE(page->errorText().isEmpty());
    page->setAgeConfirmed(false);  // ignored while busy
    EXPECT_TRUE(page->ageConfirmed());
    settle(*page);
    EXPECT_TRUE(restoringSeen);
    EXPECT_FALSE(page->restoring());
    ASSERT_EQ(navigated.size(), 1);
    EXPECT_EQ(navigated[0][0].toString(), QStringLiteral("/chats"));
    const auto s = device->current();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->username, name.toLower());
    EXPECT_EQ(s->displayName, QStringLiteral("Ada Lovelace"));
    EXPECT_TRUE(device->scope->messaging().isStarted());
}

TEST_F(AuthPage, ExistingAccountByCodeOnASecondDevice) {
    auto first = makeDevice("one");
    auto a = open(*first);
    const QString name = uniqueName("two");
    throughCode(*a, name);
    a->setUsername(name);
    a->setDisplayName(QStringLiteral("Two"));
    a->setAgeConfirmed(true);
    a->createAccount();
    settle(*a);
    ASSERT_TRUE(first->current().has_value());

    auto second = makeDevice("two");
    auto b = open(*second);
    QSignalSpy navigated(b.get(), &AuthPageController::navigate);
    throughCode(*b, name);
    EXPECT_FALSE(b->ageConfirmed());  // not needed for an existing account
    b->useExistingAccount();
    settle(*b);
    ASSERT_EQ(navigated.size(), 1);
    ASSERT_TRUE(second->current().has_value());
    EXPECT_EQ(second->current()->userId, first->current()->userId);
    EXPECT_NE(second->current()->deviceId, first->current()->deviceId);
}

TEST_F(AuthPage, RegisteringAnAddressThatHasAnAccountShowsTheConflictWithItsHint) {
    auto first = makeDevice("one");
    auto a = open(*first);
    const QString name = uniqueName("dup");
    throughCode(*a, name);
    a->setUsername(name);
    a->setDisplayName(QStringLiteral("Dup"));
    a->setAgeConfirmed(true);
    a->createAccount();
    settle(*a);

    auto second = makeDevice("two");
    auto b = open(*second);
    throughCode(*b, name);
    b->setUsername(uniqueName("other"));
    b->setDisplayName(QStringLiteral("Other"));
    b->setAgeConfirmed(true);
    b->createAccount();
    settle(*b);
    EXPECT_EQ(b->errorText(), QStringLiteral("An account already uses this email. Pick a new username, or verify "
                                             "email/phone and use Link this device if the account already exists."));
    // The form keeps its step and proof for a retry, and the session is no longer loading.
    EXPECT_EQ(b->step(), Step::Profile);
    EXPECT_TRUE(b->hasAccountProof());
    EXPECT_FALSE(b->restoring());
    EXPECT_FALSE(second->current().has_value());
}

TEST_F(AuthPage, DeviceCodeFromAnotherDeviceLinksAsTheSameUser) {
    auto deviceA = makeDevice("a");
    auto a = open(*deviceA);
    const QString name = uniqueName("lnk");
    throughCode(*a, name);
    a->setUsername(name);
    a->setDisplayName(QStringLiteral("Linker"));
    a->setAgeConfirmed(true);
    a->createAccount();
    settle(*a);
    const Session sa = *deviceA->current();
    const DeviceLinkCode code = runTask(deviceA->api().createDeviceLinkCode(sa));
    ASSERT_TRUE(code.qrPayload.startsWith(QStringLiteral("velmor:link:")));

    auto deviceB = makeDevice("b");
    auto b = open(*deviceB);
    QSignalSpy navigated(b.get(), &AuthPageController::navigate);
    b->showLinkCode();
    EXPECT_EQ(b->step(), Step::LinkCode);
    EXPECT_EQ(b->title(), QStringLiteral("Link this device"));
    const int before = calls("/v1/auth/devices/link-code");
    b->linkByCode();
    EXPECT_EQ(b->errorText(), QStringLiteral("Paste the link code or QR text from your other device"));
    EXPECT_EQ(calls("/v1/auth/devices/link-code"), before);
    // Pasted as the QR text, with the line break a copy brings along.
    b->setDeviceCode(code.qrPayload + QStringLiteral("\n"));
    b->linkByCode();
    settle(*b);
    ASSERT_EQ(navigated.size(), 1) << b->errorText().toStdString();
    ASSERT_TRUE(deviceB->current().has_value());
    EXPECT_EQ(deviceB->current()->userId, sa.userId);
    EXPECT_EQ(runTask(deviceA->api().fetchMe(sa)).devices.size(), 2);

    // The code was spent: a third device pasting it again gets the service's sentence.
    auto deviceC = makeDevice("c");
    auto c = open(*deviceC);
    c->showLinkCode();
    c->setDeviceCode(code.qrPayload);
    c->linkByCode();
    settle(*c);
    EXPECT_EQ(c->errorText(), QStringLiteral("That link code expired. Make a new one."));
    EXPECT_EQ(c->step(), Step::LinkCode);
}

TEST_F(AuthPage, GoogleSignInOfAKnownAccount) {
    auto deviceA = makeDevice("a");
    const QString email = uniqueName("g") + QStringLiteral("@gmail.test");
    scriptGoogle(email);
    auto a = open(*deviceA);
    ASSERT_TRUE(a->googleShown());
    a->continueWithGoogle();
    settle(*a);
    // Unknown to the service: the profile step, holding the Google proof, no error.
    EXPECT_EQ(a->step(), Step::Profile);
    EXPECT_TRUE(a->errorText().isEmpty());
    EXPECT_TRUE(a->hasAccountProof());
    EXPECT_FALSE(a->hasChallenge());
    a->setUsername(uniqueName("goo"));
    a->setDisplayName(QStringLiteral("Goo"));
    a->setAgeConfirmed(true);
    a->createAccount();
    settle(*a);
    ASSERT_TRUE(deviceA->current().has_value()) << a->errorText().toStdString();

    // The same Google account on another device goes straight in.
    auto deviceB = makeDevice("b");
    auto b = open(*deviceB);
    QSignalSpy navigated(b.get(), &AuthPageController::navigate);
    b->continueWithGoogle();
    settle(*b);
    ASSERT_EQ(navigated.size(), 1) << b->errorText().toStdString();
    EXPECT_EQ(deviceB->current()->userId, deviceA->current()->userId);
    EXPECT_EQ(deviceB->browser.page, QByteArray("<html><body>You can close this window and return to Velmor.</body></html>"));
}

TEST_F(AuthPage, GoogleProfileStepBackGoesToACodeStepWithoutAChallenge) {
    auto device = makeDevice("a");
    scriptGoogle(uniqueName("gb") + QStringLiteral("@gmail.test"));
    auto page = open(*device);
    page->continueWithGoogle();
    settle(*page);
    ASSERT_EQ(page->step(), Step::Profile);
    page->back();
    EXPECT_EQ(page->step(), Step::Code);
    EXPECT_FALSE(page->hasAccountProof());
    page->setCode(QStringLiteral("123456"));
    page->submitCode();
    EXPECT_EQ(page->errorText(), QStringLiteral("Enter the verification code"));
    page->back();
    EXPECT_EQ(page->step(), Step::Destination);
}

TEST_F(AuthPage, GoogleAccessDeniedIsQuiet) {
    auto device = makeDevice("a");
    scriptGoogle({}, QStringLiteral("access_denied"));
    auto page = open(*device);
    page->continueWithGoogle();
    EXPECT_TRUE(page->busy());
    settle(*page);
    EXPECT_TRUE(page->errorText().isEmpty());
    EXPECT_EQ(page->step(), Step::Destination);
    EXPECT_FALSE(device->current().has_value());
    EXPECT_EQ(device->browser.opened, 1);
}

TEST_F(AuthPage, GoogleRefusalsAreSentences) {
    auto device = makeDevice("a");
    scriptGoogle({}, QStringLiteral("server_error"));
    auto page = open(*device);
    page->continueWithGoogle();
    settle(*page);
    EXPECT_EQ(page->errorText(), QStringLiteral("Couldn\u2019t sign in with google. Google sign-in was refused."));

    // The service refusing the ID token.
    service.devCall("DELETE", "/_dev/oauth");
    OrderedJson rule = OrderedJson::object();
    rule["status"] = 401;
    rule["path"] = "/v1/auth/oauth";
    rule["body"] = OrderedJson::parse(R"({"error":{"code":"invalid_token","message":"The sign-in token is not valid"}})");
    service.devCall("POST", "/_dev/fail", rule);
    page->continueWithGoogle();
    settle(*page);
    EXPECT_EQ(page->errorText(), QStringLiteral("Couldn\u2019t sign in with google. That sign-in expired. Try Apple or Google again."));
}

TEST_F(AuthPage, WithoutAGoogleClientTheButtonIsHiddenAndTheActionSaysSo) {
    auto device = makeDevice("a", false);
    auto page = open(*device);
    EXPECT_FALSE(page->googleShown());
    page->continueWithGoogle();
    settle(*page);
    EXPECT_EQ(page->errorText(), QStringLiteral("Sign in with google isn\u2019t set up on this device yet."));
}

TEST_F(AuthPage, ServiceErrorsAreShownAsTheirSentencesAndKeepTheStep) {
    auto device = makeDevice("a");
    auto page = open(*device);
    page->setDestination(QStringLiteral("a@b"));  // passes the local check, not the service's
    page->submitDestination();
    settle(*page);
    EXPECT_EQ(page->errorText(), QStringLiteral("Enter a valid email address"));
    EXPECT_EQ(page->step(), Step::Destination);

    const QString name = uniqueName("wrong");
    page->setDestination(name + QStringLiteral("@example.org"));
    page->submitDestination();
    settle(*page);
    ASSERT_EQ(page->step(), Step::Code);
    EXPECT_TRUE(page->errorText().isEmpty());
    page->setCode(QStringLiteral("not-it"));
    page->submitCode();
    settle(*page);
    EXPECT_EQ(page->errorText(), QStringLiteral("That code is not right."));
    EXPECT_EQ(page->step(), Step::Code);
    EXPECT_EQ(page->code(), QStringLiteral("not-it"));
}

TEST_F(AuthPage, LocalRules) {
    struct Case {
        Channel channel;
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {Channel::Email, "a@", true},
        {Channel::Email, "  a@b.c  ", true},
        {Channel::Email, "ab.c", false},
        {Channel::Email, "    ", false},
        {Channel::Email, "", false},
        {Channel::Phone, "+1 (555) 123-4567", true},
        {Channel::Phone, "12345678", true},
        {Channel::Phone, "123456789012345", true},
        {Channel::Phone, "1234567", false},
        {Channel::Phone, "1234567890123456", false},
        {Channel::Phone, "+1 555 abc 12", false},
        {Channel::Phone, "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", false},  // digits of another script
    };
    for (const Case& c : cases)
        EXPECT_EQ(AuthPageController::destinationLooksValid(c.channel, QString::fromUtf8(c.text)), c.valid) << c.text;

    auto device = makeDevice("a");
    auto page = open(*device);
    const int starts = calls("/v1/auth/start");
    page->submitDestination();
    EXPECT_EQ(page->errorText(), QStringLiteral("Enter a valid email address"));
    page->setChannel(Channel::Phone);
    EXPECT_TRUE(page->errorText().isEmpty());
    EXPECT_EQ(page->destinationLabel(), QStringLiteral("Phone"));
    page->setDestination(QStringLiteral("1234567"));
    page->submitDestination();
    EXPECT_EQ(page->errorText(), QStringLiteral("Enter a phone number with 8\u201315 digits"));
    EXPECT_EQ(calls("/v1/auth/start"), starts);

    // The trimmed original is what is sent.
    service.devCall("DELETE", "/_dev/requests");
    page->setDestination(QStringLiteral("  +1 (555) 987-6543 "));
    page->submitDestination();
    settle(*page);
    EXPECT_EQ(page->step(), Step::Code);
    EXPECT_EQ(page->subtitle(), QStringLiteral("Sent to +1 (555) 987-6543. It expires in a few minutes."));
    EXPECT_FALSE(codeFor(QStringLiteral("+15559876543")).isEmpty());
}

TEST_F(AuthPage, ModeAndChannelSwitchesKeepWhatTheyShould) {
    auto device = makeDevice("a");
    auto page = open(*device);
    page->setDestination(QStringLiteral("keep@example.org"));
    page->submitDestination();
    settle(*page);
    ASSERT_EQ(page->step(), Step::Code);
    page->setCode(QStringLiteral("12"));
    page->back();
    EXPECT_EQ(page->step(), Step::Destination);
    EXPECT_FALSE(page->hasChallenge());
    EXPECT_TRUE(page->code().isEmpty());
    EXPECT_EQ(page->destination(), QStringLiteral("keep@example.org"));

    page->showLinkCode();
    page->setDeviceCode(QStringLiteral("velmor:link:abc"));
    page->showVerify();
    EXPECT_EQ(page->step(), Step::Destination);
    EXPECT_EQ(page->destination(), QStringLiteral("keep@example.org"));
    EXPECT_EQ(page->deviceCode(), QStringLiteral("velmor:link:abc"));

    page->setChannel(Channel::Phone);
    EXPECT_EQ(page->channel(), Channel::Phone);
    EXPECT_TRUE(page->destination().isEmpty());
}

TEST_F(AuthPage, AFailedConfigurationLoadLeavesEmailOnlyAndNoGoogle) {
    auto device = makeDevice("a");
    OrderedJson rule = OrderedJson::object();
    rule["status"] = 500;
    rule["path"] = "/v1/auth/config";
    service.devCall("POST", "/_dev/fail", rule);
    auto page = open(*device);
    EXPECT_TRUE(page->errorText().isEmpty());
    EXPECT_FALSE(page->googleShown());
    EXPECT_FALSE(page->phoneCodesOffered());
    EXPECT_EQ(page->title(), QStringLiteral("What\u2019s your email?"));
    page->setChannel(Channel::Phone);
    EXPECT_EQ(page->channel(), Channel::Email);
}

TEST_F(AuthPage, NothingIsWrittenAfterTheScreenHasGone) {
    auto device = makeDevice("a");
    auto page = open(*device);
    OrderedJson stall = OrderedJson::object();
    stall["path"] = "/v1/auth/start";
    service.devCall("POST", "/_dev/stall", stall);
    page->setDestination(QStringLiteral("gone@example.org"));
    page->submitDestination();
    QSignalSpy changed(page.get(), &AuthPageController::changed);
    page->dismiss();
    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return !codeFor(QStringLiteral("gone@example.org")).isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(page->step(), Step::Destination);

    // Destroyed while waiting: the late answer touches nothing.
    auto other = open(*device);
    service.devCall("POST", "/_dev/stall", stall);
    other->setDestination(QStringLiteral("gone2@example.org"));
    other->submitDestination();
    other.reset();
    service.devCall("DELETE", "/_dev/stall");
    ASSERT_TRUE(spinUntil([&] { return !codeFor(QStringLiteral("gone2@example.org")).isEmpty(); }));
    QCoreApplication::processEvents();
}

TEST_F(AuthPage, TheRestoringViewAndTheUnreachableView) {
    auto device = makeDevice("a");
    auto page = open(*device);
    const QString name = uniqueName("rv");
    throughCode(*page, name);
    page->setUsername(name);
    page->setDisplayName(QStringLiteral("Rv"));
    page->setAgeConfirmed(true);
    page->createAccount();
    EXPECT_TRUE(page->restoring());
    settle(*page);
    EXPECT_FALSE(page->restoring());
    page.reset();

    // Started while the service fails: the saved session waits, the screen says so, then it comes back.
    OrderedJson rule = OrderedJson::object();
    rule["status"] = 503;
    rule["path"] = "/v1/me";
    service.devCall("POST", "/_dev/fail", rule);
    device->restart();
    auto again = open(*device);
    EXPECT_FALSE(again->restoring());
    EXPECT_TRUE(again->unreachable());
    service.devCall("DELETE", "/_dev/fail");
    again->retryRestore();
    ASSERT_TRUE(spinUntil([&] { return device->session().isSignedIn() && device->scope->messaging().isStarted(); }));
    EXPECT_FALSE(again->unreachable());
}
