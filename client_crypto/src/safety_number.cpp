#include "velmor/crypto/safety_number.h"

#include "primitives.h"

#include <algorithm>

namespace velmor::crypto {

SafetyNumber SafetyNumber::fromIdentityKeys(const QByteArray& keyA, const QByteArray& keyB) {
    // Unsigned byte order, a prefix first; equal keys keep the given order.
    const auto less = [](const QByteArray& x, const QByteArray& y) {
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
            return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
        });
    };
    const bool swap = less(keyB, keyA);
    const QByteArray& first = swap ? keyB : keyA;
    const QByteArray& second = swap ? keyA : keyB;
    const QByteArray digest = detail::sha512(first + second);

    SafetyNumber out;
    for (int i = 0; i < 12; ++i) {
        const int value = static_cast<unsigned char>(digest[2 * i]) * 256 + static_cast<unsigned char>(digest[2 * i + 1]);
        if (i == 4 || i == 8)
            out.digits += QLatin1Char('\n');
        else if (i > 0)
            out.digits += QLatin1Char(' ');
        out.digits += QStringLiteral("%1").arg(value, 5, 10, QLatin1Char('0'));
    }
    out.fingerprint = QString::fromLatin1(digest.first(32).toHex());
    return out;
}

}  // namespace velmor::crypto
