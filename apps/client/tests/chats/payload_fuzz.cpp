// Every payload reader over arbitrary bytes: none may crash, hang or read out of bounds.
#include "conversations/message_payload.h"
#include "conversations/sticker_catalog.h"
#include "conversations/conversation_prefs.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray p(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    using namespace velmor;
    (void)messageBubbleText(p, false, true);
    (void)DisappearingPayload::expireUnixSeconds(p);
    (void)DisappearingPayload::unwrapTextBody(p);
    (void)MessageActions::isControl(p);
    (void)MessageActions::controlTargetId(p);
    (void)MessageActions::isEdited(p);
    (void)MessageActions::encodeEditedBody(p, QStringLiteral("x"));
    (void)MessageQuote::tryParse(p);
    (void)MessageQuote::fromMessage(false, QStringLiteral("id"), false, p);
    (void)MediaDescriptor::tryParse(p);
    (void)StickerPayload::tryParse(p);
    (void)ConversationPrefs::fromJson(p);

    // One view answers as the byte forms do, and the sweep's memo as the expiry reader does.
    const PayloadView view(p);
    if (messageBubbleText(view, false, true) != messageBubbleText(p, false, true)) __builtin_trap();
    if (MessageActions::isControl(view) != MessageActions::isControl(p)) __builtin_trap();
    if (MessageQuote::tryParse(view) != MessageQuote::tryParse(p)) __builtin_trap();
    static PayloadExpiryMemo memo;
    memo.begin(QStringLiteral("c"));
    const auto once = memo.expiry(QStringLiteral("m"), p);
    memo.end();
    memo.begin(QStringLiteral("c"));
    const auto again = memo.expiry(QStringLiteral("m"), p);
    memo.end();
    if (once != DisappearingPayload::expireUnixSeconds(p) || again != once) __builtin_trap();
    return 0;
}
