// The linear JSON reader against nlohmann's own: within the nesting limit both read the same value,
// keys in the same order, and refuse the same texts. Beyond it, ours refuses with tooDeep.
#include "velmor/domain/text.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// nlohmann's reader inserts keys by linear search: only small texts are compared with it.
constexpr std::size_t kCompareUpTo = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    velmor::JsonReadError error = velmor::JsonReadError::none;
    const auto ours = velmor::parseJson(QByteArrayView(text, static_cast<qsizetype>(size)), &error);
    check(ours.has_value() == (error == velmor::JsonReadError::none));
    if (ours) {
        // Whatever is read is written again and reads back the same.
        const QByteArray again = velmor::toJsonBytes(*ours);
        const auto back = velmor::parseJson(again);
        check(back && *back == *ours);
    }
    if (size > kCompareUpTo) return 0;
    const auto theirs = velmor::OrderedJson::parse(text, text + size, nullptr, /*allow_exceptions=*/false);
    if (error == velmor::JsonReadError::tooDeep) return 0;  // either a fault further on, or too deep
    check(ours.has_value() == !theirs.is_discarded());
    if (ours) check(*ours == theirs);
    return 0;
}
