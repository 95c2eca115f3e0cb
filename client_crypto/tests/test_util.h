#pragma once

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "velmor/test/support.h"  // printers for Qt text and bytes

namespace velmor::test {

// Runs `fn` and checks that it throws exactly `E` with the message `text`.
template <typename E, typename F>
void expectFailure(F&& fn, const std::string& text) {
    try {
        fn();
        ADD_FAILURE() << "expected a failure: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure type: " << e.what();
    }
}

inline QByteArray bytes(const char* s) { return QByteArray(s); }

}  // namespace velmor::test
