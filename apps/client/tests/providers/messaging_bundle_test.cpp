// A peer's pre-key bundle as the service hands it out: numbers are read as numbers, whole or not,
// and a member of the wrong type is refused rather than read as absent or 0.

#include "providers/messaging_bundle.h"
#include "velmor/domain/errors.h"

#include <gtest/gtest.h>

using namespace velmor;

namespace {

OrderedJson bundleWith(const char* numbers) {
    // Key material as Base64 of a few bytes; its meaning is the engine's, not the reader's.
    std::string text = R"({"user": {"id": "u1", "username": "ann", "display_name": "Ann"},
        "device": {"id": "d1"}, "identity_key": "BQECAw==")";
    text += numbers;
    text += "}";
    return OrderedJson::parse(text);
}

constexpr const char* kKeys = R"(, "signed_prekey": {"key_id": %SK%, "public_key": "BQE=", "signature": "AAE="},
    "kyber_prekey": {"key_id": %KK%, "public_key": "CAE=", "signature": "AAI="},
    "one_time_prekey": {"key_id": %OK%, "public_key": "BQI="})";

std::string keys(const std::string& signedId, const std::string& kyberId, const std::string& oneTimeId) {
    std::string text = kKeys;
    auto put = [&](const std::string& mark, const std::string& value) { text.replace(text.find(mark), mark.size(), value); };
    put("%SK%", signedId);
    put("%KK%", kyberId);
    put("%OK%", oneTimeId);
    return text;
}

TEST(PrekeyBundleReading, NumbersWrittenWithAFractionTakeTheirIntegerPart) {
    const std::string members = R"(, "registration_id": 4711.0)" + keys("1.0", "2.0", "3.9");
    const crypto::PeerPrekeyBundle b = bundleFromJson(bundleWith(members.c_str()));
    EXPECT_EQ(b.registrationId, 4711);
    EXPECT_EQ(b.signedPrekeyId, 1);
    EXPECT_EQ(b.kyberPrekeyId, 2);
    EXPECT_EQ(b.oneTimePrekeyId, 3);
    EXPECT_TRUE(b.isCompleteForPqxdh());
}

TEST(PrekeyBundleReading, AbsentOrNullNumbersStayAbsentAndTheRegistrationIdIsZero) {
    const std::string members = R"(, "registration_id": null)" + keys("null", "7", "null");
    const crypto::PeerPrekeyBundle b = bundleFromJson(bundleWith(members.c_str()));
    EXPECT_EQ(b.registrationId, 0);
    EXPECT_FALSE(b.signedPrekeyId.has_value());
    EXPECT_EQ(b.kyberPrekeyId, 7);
    EXPECT_FALSE(b.oneTimePrekeyId.has_value());
    EXPECT_EQ(bundleFromJson(bundleWith("")).registrationId, 0);
}

TEST(PrekeyBundleReading, ANumberOfTheWrongTypeIsATypeError) {
    const std::vector<std::string> cases = {
        R"(, "registration_id": "4711")",
        R"(, "registration_id": true)",
        R"(, "registration_id": [1])",
        keys(R"("1")", "1", "1"),
        keys("1", R"("1")", "1"),
        keys("1", "1", R"("1")"),
        keys("1", "1", "{}"),
    };
    for (const std::string& members : cases) {
        EXPECT_THROW(bundleFromJson(bundleWith(members.c_str())), FormatError) << members;
    }
}

}  // namespace
