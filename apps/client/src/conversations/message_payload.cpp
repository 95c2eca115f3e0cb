/*
 * Reads message payloads and builds them. A PayloadView decodes the bytes once and parses a JSON
 * object if there is one; the readers then look at its members, where "t" tells text, media, edit,
 * unsend and unsent forms apart. Byte overloads wrap their argument in a view and forward to the
 * view overload. Readers answer with an empty optional or false when a member is missing, and
 * display falls back to the payload's raw text. PayloadExpiryMemo keeps expiry results between
 * passes and needs begin, then expiry for the rows, then end.
 */
#include "conversations/message_payload.h"

#include "conversations/sticker_catalog.h"

#include <QTextBoundaryFinder>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velmor {

namespace {

const QString kEllipsis = QStringLiteral("\u2026");

std::optional<QString> stringMember(const OrderedJson& map, const char* key) { return jsonString(map, key); }

// A literal prefix test, so it holds only when "t" is the first member and no space stands before
// it: {"v":1,"t":"media"} does not pass. MediaDescriptor::encode must therefore go on writing "t"
// first.
bool isMediaShaped(QStringView text) { return text.startsWith(QLatin1String("{\"t\":\"media\"")); }

// Converting a double outside the range of qint64 is undefined behaviour, so both ends are tested
// before the cast. The bound is 2^63, one more than the largest qint64, hence >= and not >. The
// fraction is dropped towards zero (12.9 gives 12). NaN would pass both tests, so the caller has
// to rule it out first.
qint64 clampToInt64(double d) {
    const double t = std::trunc(d);
    if (t >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
    if (t <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(t);
}

}  // namespace

QString payloadTextTrimmedStart(const QByteArray& payload) {
    const QString text = QString::fromUtf8(payload);
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace()) ++i;
    return text.mid(i);
}

// ---- PayloadView

namespace {

// The JSON text with every number too large for a double ("exp":1e400) written as null: the reader
// refuses such numbers, and a payload must still be read with that member taken as absent.
// Nothing when the text holds no such number.
std::optional<QByteArray> withOverflowingNumbersAsNull(const QByteArray& json) {
    QByteArray out;
    bool changed = false;
    bool inString = false;
    qsizetype i = 0;
    const qsizetype n = json.size();
    out.reserve(n);
    while (i < n) {
        const char c = json.at(i);
        // Text inside strings is copied untouched, so a message body that contains 1e400 keeps it.
        if (inString) {
            out.append(c);
            // The byte after a backslash is copied along with it. Otherwise the quote in \" would
            // seem to end the string, and the rest of the body would be scanned for numbers.
            if (c == '\\' && i + 1 < n) out.append(json.at(++i));
            else if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out.append(c);
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            qsizetype j = i;
            // Takes the whole run of characters a number may contain without checking its grammar;
            // a malformed run is copied as it is and left for the parser to refuse.
            while (j < n && (std::isdigit(static_cast<unsigned char>(json.at(j))) || json.at(j) == '-' ||
                             json.at(j) == '+' || json.at(j) == '.' || json.at(j) == 'e' || json.at(j) == 'E'))
                ++j;
            const QByteArray token = json.mid(i, j - i);
            // strtod gives an infinity for a value beyond the range of double, so 1e400 and -1e400
            // become null. A value too small, such as 1e-400, comes back finite and is kept as
            // written.
            const double value = std::strtod(token.constData(), nullptr);
            if (!std::isfinite(value)) {
                out.append("null");
                changed = true;
            } else {
                out.append(token);
            }
            i = j;
            continue;
        }
        out.append(c);
        ++i;
    }
    // Nothing was replaced, so parsing again would only repeat the failure the caller has already
    // seen.
    if (!changed) return std::nullopt;
    return out;
}

}  // namespace

// Only text whose first non-blank character is '{' goes to the parser, so bare text and a
// top-level array leave the map empty. The loop stops at the end of the text at the latest, which
// keeps m_start within the bounds that textTrimmedStart slices by.
PayloadView::PayloadView(const QByteArray& payload) : m_bytes(payload), m_text(QString::fromUtf8(payload)) {
    while (m_start < m_text.size() && m_text.at(m_start).isSpace()) ++m_start;
    const QStringView rest = textTrimmedStart();
    if (!rest.startsWith(QLatin1Char('{'))) return;
    // Encoded again from the decoded text rather than cut from the raw bytes, so the parser gets
    // valid UTF-8 even where the payload was malformed.
    const QByteArray json = rest.toUtf8();
    m_map = parseJsonObject(json);
    if (m_map) return;
    // Reached only when the first parse has failed, so ordinary payloads do not pay for the extra
    // scan. If the rewritten text fails too, the map stays empty and the payload reads as bare
    // text.
    if (const auto readable = withOverflowingNumbersAsNull(json)) m_map = parseJsonObject(*readable);
}

std::optional<QString> PayloadView::stringMember(const char* key) const {
    return m_map ? jsonString(*m_map, key) : std::nullopt;
}

// ---- DisappearingPayload

std::optional<OrderedJson> DisappearingPayload::jsonMap(const QByteArray& payload) { return PayloadView(payload).map(); }

QByteArray DisappearingPayload::encodeText(const QString& text, std::optional<qint64> expireUnix,
                                           const std::optional<MessageQuote>& quote) {
    OrderedJson j;
    j["t"] = "txt";
    j["v"] = 1;
    j["b"] = text.toStdString();
    if (expireUnix) j["exp"] = *expireUnix;
    if (quote) j["q"] = quote->toJson();
    return toJsonBytes(j);
}

QByteArray DisappearingPayload::buildText(const QString& text, std::optional<qint64> expireUnix,
                                          const std::optional<MessageQuote>& quote) {
    // Text that starts with '{' has to be wrapped even without expiry or quote. Sent bare, a typed
    // {"t":"unsent"} would be read back as an unsent message; wrapped, it is only the value of
    // "b". Leading blanks are skipped here just as PayloadView skips them.
    if (!expireUnix && !quote && !payloadTextTrimmedStart(text.toUtf8()).startsWith(QLatin1Char('{')))
        return text.toUtf8();
    return encodeText(text, expireUnix, quote);
}

std::optional<qint64> DisappearingPayload::expireUnixSeconds(const QByteArray& payload) {
    return expireUnixSeconds(PayloadView(payload));
}

// Accepts "exp" in whichever number form the parser produced. Values beyond the range of qint64
// saturate instead of wrapping, and a member that is not a number counts as no expiry.
std::optional<qint64> DisappearingPayload::expireUnixSeconds(const PayloadView& payload) {
    const auto& map = payload.map();
    if (!map) return std::nullopt;
    auto it = map->find("exp");
    if (it == map->end()) return std::nullopt;
    // Must come before the integer test, which is true for unsigned numbers as well. Read as
    // signed, 18446744073709551615 would turn into -1 and the message would count as long expired.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                   : static_cast<qint64>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return clampToInt64(d);
    }
    return std::nullopt;
}

qint64 DisappearingPayload::expireUnixAfter(std::chrono::seconds duration, const QDateTime& now) {
    return now.toSecsSinceEpoch() + duration.count();
}

bool DisappearingPayload::isExpired(const QByteArray& payload, const QDateTime& now) {
    return isExpired(PayloadView(payload), now);
}

bool DisappearingPayload::isExpired(const PayloadView& payload, const QDateTime& now) {
    const auto exp = expireUnixSeconds(payload);
    // The second named by "exp" already counts as expired: with 1000 the message is gone at 1000,
    // not at 1001. Without an expiry the answer is false.
    return exp && now.toSecsSinceEpoch() >= *exp;
}

std::optional<QString> DisappearingPayload::unwrapTextBody(const QByteArray& payload) {
    return unwrapTextBody(PayloadView(payload));
}

std::optional<QString> DisappearingPayload::unwrapTextBody(const PayloadView& payload) {
    // The type is required, so a JSON object that merely has a "b" member, such as an edit
    // control, is not taken for a text message.
    if (payload.stringMember("t") != QStringLiteral("txt")) return std::nullopt;
    return payload.stringMember("b");
}

QString DisappearingPayload::labelFor(qint64 seconds) {
    switch (seconds) {
        case 0: return QStringLiteral("Off");
        case 3600: return QStringLiteral("1 hour");
        case 86400: return QStringLiteral("24 hours");
        case 604800: return QStringLiteral("7 days");
        default: break;
    }
    // Durations without a label of their own are rounded down to one unit: 90 gives "90s", 5400
    // gives "1h" and 90000 gives "1d". Negative values read as "Off", like zero.
    if (seconds <= 0) return QStringLiteral("Off");
    if (seconds < 3600) return QString::number(seconds) + QLatin1Char('s');
    if (seconds < 86400) return QString::number(seconds / 3600) + QLatin1Char('h');
    return QString::number(seconds / 86400) + QLatin1Char('d');
}

// ---- MessageActions

std::optional<QString> MessageActions::controlType(const QByteArray& payload) { return controlType(PayloadView(payload)); }

std::optional<QString> MessageActions::controlType(const PayloadView& payload) { return payload.stringMember("t"); }

bool MessageActions::isControl(const QByteArray& payload) { return isControl(PayloadView(payload)); }

// A local notice counts whatever its "t" says. An edit or unsend needs an id that is not blank,
// since without one it names no message to act on; such a payload is not a control.
bool MessageActions::isControl(const PayloadView& payload) {
    if (LocalNotice::isNotice(payload)) return true;
    const auto t = payload.stringMember("t");
    if (t != QStringLiteral("edit") && t != QStringLiteral("unsend")) return false;
    const auto id = payload.stringMember("id");
    return id && !id->trimmed().isEmpty();
}

std::optional<QString> MessageActions::controlTargetId(const QByteArray& payload) {
    return controlTargetId(PayloadView(payload));
}

// The id is trimmed the same way isControl tests it. A blank id comes back as an empty string
// rather than as none, so ask isControl first.
std::optional<QString> MessageActions::controlTargetId(const PayloadView& payload) {
    const auto id = payload.stringMember("id");
    return id ? std::optional<QString>(id->trimmed()) : std::nullopt;
}

std::optional<QString> MessageActions::controlBody(const QByteArray& payload) { return controlBody(PayloadView(payload)); }

std::optional<QString> MessageActions::controlBody(const PayloadView& payload) { return payload.stringMember("b"); }

bool MessageActions::isUnsent(const QByteArray& payload) { return isUnsent(PayloadView(payload)); }

// "unsent" is the tombstone written by encodeUnsentTombstone; "unsend" is the control that names a
// target. They differ by one letter and must not be mixed up.
bool MessageActions::isUnsent(const PayloadView& payload) { return payload.stringMember("t") == QStringLiteral("unsent"); }

bool MessageActions::isEdited(const QByteArray& payload) { return isEdited(PayloadView(payload)); }

// Accepts true as well as the number 1, which is what encodeEditedBody writes. Other numbers and
// strings mean not edited.
bool MessageActions::isEdited(const PayloadView& payload) {
    const auto& map = payload.map();
    if (!map) return false;
    auto it = map->find("ed");
    if (it == map->end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() == 1.0;
    return false;
}

QByteArray MessageActions::encodeEditControl(const QString& newText, const QString& messageId) {
    OrderedJson j;
    j["t"] = "edit";
    j["v"] = 1;
    j["id"] = messageId.toStdString();
    j["b"] = newText.toStdString();
    return toJsonBytes(j);
}

QByteArray MessageActions::encodeUnsendControl(const QString& messageId) {
    OrderedJson j;
    j["t"] = "unsend";
    j["v"] = 1;
    j["id"] = messageId.toStdString();
    return toJsonBytes(j);
}

QByteArray MessageActions::encodeUnsentTombstone() {
    OrderedJson j;
    j["t"] = "unsent";
    j["v"] = 1;
    return toJsonBytes(j);
}

QByteArray MessageActions::encodeEditedBody(const QByteArray& oldPayload, const QString& newText) {
    return encodeEditedBody(PayloadView(oldPayload), newText);
}

// Builds the new body from scratch, so only the expiry and the quote survive from the old payload.
// Losing "exp" here would turn a disappearing message into a permanent one. The quote object is
// copied whole, including members that MessageQuote does not read.
QByteArray MessageActions::encodeEditedBody(const PayloadView& oldPayload, const QString& newText) {
    OrderedJson j;
    j["t"] = "txt";
    j["v"] = 1;
    j["b"] = newText.toStdString();
    if (const auto exp = DisappearingPayload::expireUnixSeconds(oldPayload)) j["exp"] = *exp;
    if (const auto& map = oldPayload.map()) {
        auto q = map->find("q");
        if (q != map->end() && q->is_object()) j["q"] = *q;
    }
    j["ed"] = 1;
    return toJsonBytes(j);
}

bool MessageActions::withinMutateWindow(const QDateTime& createdAt, const QDateTime& now) {
    // The absolute distance is taken, so a message stamped slightly ahead of this clock still
    // qualifies. The limit is inclusive: 120000 ms either way passes, 120001 does not.
    return std::llabs(createdAt.msecsTo(now)) <= kMutateWindowMs;
}

bool MessageActions::canEdit(const QDateTime& createdAt, bool decryptFailed, bool isOutgoing, const QByteArray& payload,
                             const QDateTime& now) {
    return canEdit(createdAt, decryptFailed, isOutgoing, PayloadView(payload), now);
}

// Only the person's own text can be edited, because encodeEditedBody always writes a "txt" payload
// and would replace an attachment or sticker with plain text.
bool MessageActions::canEdit(const QDateTime& createdAt, bool decryptFailed, bool isOutgoing, const PayloadView& payload,
                             const QDateTime& now) {
    return isOutgoing && !decryptFailed && !isUnsent(payload) && !MediaDescriptor::tryParse(payload) &&
           !StickerPayload::tryParse(payload) && !isControl(payload) && withinMutateWindow(createdAt, now);
}

bool MessageActions::canUnsend(const QDateTime& createdAt, bool isOutgoing, const QByteArray& payload,
                               const QDateTime& now) {
    return canUnsend(createdAt, isOutgoing, PayloadView(payload), now);
}

bool MessageActions::canUnsend(const QDateTime& createdAt, bool isOutgoing, const PayloadView& payload,
                               const QDateTime& now) {
    // Wider than canEdit: attachments, stickers and messages that failed to decrypt may be unsent
    // too, as the unsend control carries an id and no content.
    return isOutgoing && !isUnsent(payload) && !isControl(payload) && withinMutateWindow(createdAt, now);
}

// ---- MessageQuote

std::optional<MessageQuote> MessageQuote::fromMessage(bool decryptFailed, const QString& messageId, bool isOutgoing,
                                                      const QByteArray& payload) {
    return fromMessage(decryptFailed, messageId, isOutgoing, PayloadView(payload));
}

std::optional<MessageQuote> MessageQuote::fromMessage(bool decryptFailed, const QString& messageId, bool isOutgoing,
                                                      const PayloadView& payload) {
    if (decryptFailed || MessageActions::isUnsent(payload) || MessageActions::isControl(payload)) return std::nullopt;
    // The quote takes the text shown in the bubble, so an attachment is quoted as "[attachment:
    // a.pdf]" and not as its JSON. Empty text gives no quote, in line with tryParse, which refuses
    // a blank "b".
    const QString text = clip(messageBubbleText(payload, false, isOutgoing));
    if (text.isEmpty()) return std::nullopt;
    return MessageQuote{messageId, text, isOutgoing};
}

QString MessageQuote::clip(const QString& text) {
    const QString t = text.trimmed();
    if (t.size() <= 140) return t;
    // The last character boundary at or before 139 units, so no surrogate pair or combining
    // sequence is cut apart.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, t);
    finder.setPosition(139);
    qsizetype cut = finder.isAtBoundary() ? 139 : finder.toPreviousBoundary();
    // A single character sequence longer than 139 units has no boundary to stop at except the
    // start. It is cut at 139 anyway, so that the result is not a lone ellipsis.
    if (cut <= 0) cut = 139;
    return t.left(cut) + kEllipsis;
}

OrderedJson MessageQuote::toJson() const {
    OrderedJson j;
    j["id"] = messageId.toStdString();
    j["b"] = text.toStdString();
    // Written only when true; tryParse reads a missing "you" as false.
    if (quotedIsMine) j["you"] = true;
    return j;
}

std::optional<MessageQuote> MessageQuote::tryParse(const QByteArray& payload) { return tryParse(PayloadView(payload)); }

std::optional<MessageQuote> MessageQuote::tryParse(const PayloadView& payload) {
    const auto& map = payload.map();
    if (!map) return std::nullopt;
    auto q = map->find("q");
    if (q == map->end() || !q->is_object()) return std::nullopt;
    const auto id = stringMember(*q, "id");
    const auto b = stringMember(*q, "b");
    // Both parts are required, so a damaged quote is dropped as a whole while the message carrying
    // it can still be read.
    if (!id || !b || id->trimmed().isEmpty() || b->trimmed().isEmpty()) return std::nullopt;
    bool mine = false;
    auto you = q->find("you");
    if (you != q->end()) mine = (you->is_boolean() && you->get<bool>()) || (you->is_number() && you->get<double>() == 1.0);
    return MessageQuote{id->trimmed(), *b, mine};
}

// ---- MediaDescriptor

std::optional<MediaDescriptor> MediaDescriptor::tryParse(const QByteArray& payload) {
    return tryParse(PayloadView(payload));
}

// All or nothing: a descriptor is returned only with an id, a key and a nonce of the right sizes.
// The prefix test comes first and turns away most other payloads cheaply.
std::optional<MediaDescriptor> MediaDescriptor::tryParse(const PayloadView& payload) {
    if (!isMediaShaped(payload.textTrimmedStart())) return std::nullopt;
    const auto& map = payload.map();
    if (!map || stringMember(*map, "t") != QStringLiteral("media")) return std::nullopt;
    // A member may be absent at this point, but one of the wrong type refuses the payload: "cap":5
    // gives no descriptor rather than one without a caption.
    for (const char* key : {"id", "k", "n", "name", "ct", "cap"}) {
        auto it = map->find(key);
        if (it != map->end() && !it->is_string()) return std::nullopt;
    }
    const QString id = stringMember(*map, "id").value_or(QString()).trimmed();
    if (id.isEmpty()) return std::nullopt;
    const auto k = stringMember(*map, "k");
    const auto n = stringMember(*map, "n");
    if (!k || !n) return std::nullopt;
    const auto key = decodeBase64Strict(k->toLatin1());
    const auto nonce = decodeBase64Strict(n->toLatin1());
    // Keeps the sizes the struct promises, so code that holds a parsed descriptor need not check
    // the key and nonce lengths again.
    if (!key || !nonce || key->size() != 32 || nonce->size() != 12) return std::nullopt;
    // Non-Latin-1 characters cannot be Base64; toLatin1 would map them to '?', which the strict
    // decoder refuses anyway.
    MediaDescriptor d;
    d.mediaId = id;
    d.contentType = stringMember(*map, "ct").value_or(QString()).trimmed();
    if (d.contentType.isEmpty()) d.contentType = QStringLiteral("application/octet-stream");
    d.fileName = stringMember(*map, "name").value_or(QString()).trimmed();
    if (d.fileName.isEmpty()) d.fileName = QStringLiteral("attachment.bin");
    d.mediaKey = *key;
    d.mediaNonce = *nonce;
    const QString cap = stringMember(*map, "cap").value_or(QString()).trimmed();
    if (!cap.isEmpty()) d.caption = cap;
    return d;
}

// Writes the members that tryParse reads. The key and nonce sizes are not checked here, so a
// descriptor filled in by hand with other lengths would encode but not parse back.
QByteArray MediaDescriptor::encode(std::optional<qint64> expireUnix) const {
    OrderedJson j;
    j["t"] = "media";
    j["v"] = 1;
    j["id"] = mediaId.toStdString();
    j["ct"] = contentType.toStdString();
    j["name"] = fileName.toStdString();
    j["k"] = mediaKey.toBase64().toStdString();
    j["n"] = mediaNonce.toBase64().toStdString();
    if (caption && !caption->trimmed().isEmpty()) j["cap"] = caption->trimmed().toStdString();
    if (expireUnix) j["exp"] = *expireUnix;
    return toJsonBytes(j);
}

bool MediaDescriptor::isGif() const {
    // Either sign is enough, so "cat.GIF" sent as application/octet-stream is a GIF here although
    // isImage, which looks at the type alone, says no.
    return contentType.toLower() == QStringLiteral("image/gif") || fileName.toLower().endsWith(QStringLiteral(".gif"));
}

bool MediaDescriptor::isImage() const { return contentType.toLower().startsWith(QStringLiteral("image/")); }
bool OpenedAttachment::isImage() const { return contentType.toLower().startsWith(QStringLiteral("image/")); }

// ---- display text

QString messageBubbleText(const QByteArray& payload, bool decryptFailed, bool isOutgoing) {
    // Answered before a view is built, so bytes that failed to decrypt are not decoded or parsed.
    if (decryptFailed) return kEllipsis;
    return messageBubbleText(PayloadView(payload), decryptFailed, isOutgoing);
}

// The order of the tests matters: specific forms come first and the raw text last, so recognised
// JSON is not shown to the person as JSON.
QString messageBubbleText(const PayloadView& payload, bool decryptFailed, bool isOutgoing) {
    if (decryptFailed) return kEllipsis;
    if (MessageActions::isUnsent(payload))
        return isOutgoing ? QStringLiteral("You unsent a message") : QStringLiteral("Unsent a message");
    if (const auto media = MediaDescriptor::tryParse(payload)) {
        if (media->isGif()) return media->caption ? QStringLiteral("[GIF] ") + *media->caption : QStringLiteral("[GIF]");
        const QString head = QStringLiteral("[attachment: ") + media->fileName + QLatin1Char(']');
        return media->caption ? head + QLatin1Char(' ') + *media->caption : head;
    }
    if (const auto sticker = StickerPayload::recognise(payload)) {
        const auto item = StickerCatalog::lookup(sticker->pack, sticker->id);
        // A sticker this catalog does not hold still gets a placeholder.
        return item ? item->emoji : QStringLiteral("[sticker]");
    }
    // Catches media that tryParse refused, for instance because of a short nonce. Without this
    // line the bubble would show the raw JSON, key member included.
    if (isMediaShaped(payload.textTrimmedStart())) return QStringLiteral("[attachment]");
    if (const auto body = DisappearingPayload::unwrapTextBody(payload)) return *body;
    // Bare text ends up here, and so does a JSON object that matched none of the forms above; both
    // are shown as they were written.
    return payload.text();
}

// ---- LocalNotice

namespace {
constexpr auto kLocalNoticeKey = "local";
constexpr auto kSafetyNumberChanged = "safety_number_changed";
}  // namespace

QByteArray LocalNotice::encodeSafetyNumberChanged() {
    OrderedJson j;
    j[kLocalNoticeKey] = kSafetyNumberChanged;
    return toJsonBytes(j);
}

bool LocalNotice::isSafetyNumberChanged(const QByteArray& payload) { return isSafetyNumberChanged(PayloadView(payload)); }

bool LocalNotice::isSafetyNumberChanged(const PayloadView& payload) {
    return payload.stringMember(kLocalNoticeKey) == QLatin1String(kSafetyNumberChanged);
}

// The value is not compared, so a notice of a kind this code does not know is still kept out of
// the ordinary messages.
bool LocalNotice::isNotice(const PayloadView& payload) { return payload.stringMember(kLocalNoticeKey).has_value(); }

QString LocalNotice::safetyNumberChangedText(const QString& name) {
    return QStringLiteral("Your safety number with ") + name + QStringLiteral(" changed");
}

// ---- PayloadExpiryMemo

void PayloadExpiryMemo::begin(const QString& conversationId) {
    m_conversation = conversationId;
    m_previous.clear();
    m_current.clear();
    for (qsizetype i = 0; i < m_kept.size(); ++i) {
        if (m_kept[i].first == conversationId) {
            m_previous = std::move(m_kept[i].second);
            m_kept.removeAt(i);
            break;
        }
    }
}

std::optional<qint64> PayloadExpiryMemo::expiry(const QString& messageId, const QByteArray& payload) {
    // A hash of the bytes notices an edit or an unsend; hashing is far cheaper than reading JSON.
    const std::size_t hash = qHash(QByteArrayView(payload));
    auto known = m_previous.constFind(messageId);
    // Size and hash must both match, and the entry is then carried over to this pass. A message
    // without expiry is remembered as well, so its JSON is not read again just to find nothing.
    if (known != m_previous.constEnd() && known->size == payload.size() && known->hash == hash) {
        m_current.insert(messageId, *known);
        return known->expiry;
    }
    const Entry entry{payload.size(), hash, DisappearingPayload::expireUnixSeconds(payload)};
    m_current.insert(messageId, entry);
    return entry.expiry;
}

void PayloadExpiryMemo::end() {
    m_previous.clear();
    // The rows not asked about in this pass are left behind with m_previous, so entries of deleted
    // messages do not pile up. With eight conversations kept, ending a pass for a ninth drops the
    // one whose pass ended longest ago.
    m_kept.append({m_conversation, std::move(m_current)});
    m_current.clear();
    while (m_kept.size() > kConversations) m_kept.removeFirst();
}

}  // namespace velmor
