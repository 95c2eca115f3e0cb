#include "velmor/domain/security_policy.h"

#include <gtest/gtest.h>

using velmor::SecurityPolicy;

TEST(SecurityPolicy, ParsePins) {
    EXPECT_EQ(SecurityPolicy::parsePins(QStringLiteral(",  , pinA ,, ")), QStringList{QStringLiteral("pinA")});
    EXPECT_TRUE(SecurityPolicy::parsePins(QString()).isEmpty());
    EXPECT_EQ(SecurityPolicy::parsePins(QStringLiteral("b,a")), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
}
