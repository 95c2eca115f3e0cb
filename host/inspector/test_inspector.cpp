/*
 * Answers JSON requests about a live QQuickWindow and feeds it mouse and key input. A line read
 * from the local socket goes to handle(), which picks the command by its "cmd" text and returns
 * the object that is written back. Requests that name an object pass through matching(), which
 * walks the tree and filters it; target() then takes one result by index, and describe() turns
 * objects into JSON. Input commands stamp their events from one shared counter and run the event
 * loop between steps, so application code may run, and the window may close, halfway through a
 * command. Rectangles in answers are in scene coordinates.
 */
#include "test_inspector.h"

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointF>
#include <QQuickItem>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <QUrl>

// QtGui's own entry points for input as the window system hands it over (the ones QtTest uses):
// the event goes through QGuiApplication's processing, so focus, grabs, popups and hit-testing
// decide where it lands, exactly as for a person's mouse and keyboard.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow* window, const QPointF& local, const QPointF& global,
                                      Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                                      Qt::KeyboardModifiers mods, int timestamp);
Q_GUI_EXPORT void qt_handleKeyEvent(QWindow* w, QEvent::Type t, int k, Qt::KeyboardModifiers mods,
                                    const QString& text = QString(), bool autorep = false, ushort count = 1);
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false,
                                               ushort count = 1);
QT_END_NAMESPACE

namespace velmor::host {

namespace {

// 1 << 20 is 1,048,576 bytes. It bounds a single readLine() and also the unread data a connection
// may pile up without a line end.
constexpr qsizetype kMaxLine = 1 << 20;

// Far enough apart that two clicks never make a double click; a click's release follows its
// press as a finger's does (`step`), so a tap is never taken for a long press.
int nextTimestamp(int step = 1000) {
    // One counter for the whole process, so stamps keep rising across commands and inspectors. A
    // first click with a hold of 80 is stamped move 1000, press 2000, release 2080; the next
    // click's press then comes at 4080.
    static int timestamp = 0;
    timestamp += step;
    return timestamp;
}

QJsonObject rectJson(const QRectF& r) {
    return {{QStringLiteral("x"), r.x()}, {QStringLiteral("y"), r.y()}, {QStringLiteral("w"), r.width()},
            {QStringLiteral("h"), r.height()}};
}

QJsonObject failure(const QString& error) {
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// "ok" is inserted last, so it replaces a field of that name in the caller's object.
QJsonObject success(QJsonObject fields = {}) {
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

// Walks depth first, adding an object before its descendants. An item's QObject parent and its
// visual parent can differ, so both child lists are followed; `seen` keeps an object reachable
// both ways from being listed twice. tree() relies on the parent-first order when it looks up
// parent ids.
void collect(QObject* object, QSet<QObject*>& seen, QList<QObject*>& out) {
    if (!object || seen.contains(object)) return;
    seen.insert(object);
    out.append(object);
    for (QObject* child : object->children()) collect(child, seen, out);
    if (auto* item = qobject_cast<QQuickItem*>(object))
        for (QQuickItem* child : item->childItems()) collect(child, seen, out);
}

// Compares by class name, so the popup type's header is not needed. A Qt Quick Controls popup is a
// QObject and not a QQuickItem, hence the separate path through popupItem().
bool isPopup(const QObject* object) { return object->inherits("QQuickPopup"); }

// The item a popup draws in (its content item's parent).
QQuickItem* popupItem(const QObject* popup) {
    auto* content = popup->property("contentItem").value<QQuickItem*>();
    return content ? content->parentItem() : nullptr;
}

// Gives null for objects with no place on screen, such as input handlers. Callers pass the result
// through shown(), which accepts null, or test it before use.
QQuickItem* visualItem(QObject* object) {
    if (auto* item = qobject_cast<QQuickItem*>(object)) return item;
    if (isPopup(object)) return popupItem(object);
    return nullptr;
}

// opacity() holds just the item's own value, while drawing multiplies it down the parent chain:
// 0.5 inside a parent at 0.5 comes out as 0.25.
double effectiveOpacity(const QQuickItem* item) {
    double opacity = 1.0;
    for (const QQuickItem* i = item; i; i = i->parentItem()) opacity *= i->opacity();
    return opacity;
}

// The part of the item a person can see: its scene rectangle cut by every clipping ancestor.
QRectF visibleRect(const QQuickItem* item, const QRectF& local) {
    QRectF r = item->mapRectToScene(local);
    // Starts at the parent because an item's own clip does not enter its own result. Siblings
    // drawn on top are not considered either, so a fully covered item keeps its rectangle.
    for (const QQuickItem* a = item->parentItem(); a; a = a->parentItem()) {
        // An item from y 180 to 220 inside a clipping ancestor that ends at 200 is cut to 180 to
        // 200.
        if (a->clip()) r = r.intersected(a->mapRectToScene(QRectF(0, 0, a->width(), a->height())));
        if (r.isEmpty()) break;
    }
    return r;
}

// isVisible() already takes hidden parents into account, but opacity does not, so it is worked out
// over the chain. An item faded to 0.01 or less counts as not shown. Position is not checked here:
// an item scrolled out of view still passes, which is why callers combine this with visibleRect().
bool shown(const QQuickItem* item) {
    return item && item->isVisible() && effectiveOpacity(item) > 0.01 && item->width() > 0 && item->height() > 0;
}

// inherits() follows the class chain, so controls built on these three types count as text too.
bool isTextItem(const QObject* object) {
    return object->inherits("QQuickText") || object->inherits("QQuickTextInput") || object->inherits("QQuickTextEdit");
}

// Where the text's glyphs are drawn, in the item's coordinates.
QRectF paintedTextRect(const QQuickItem* item) {
    const double w = item->width(), h = item->height();
    // A plain Text may draw past its own width, and that overflow has to be reported, so its width
    // is in effect not capped. Input fields scroll their content inside themselves and are capped:
    // with contentWidth 300 in an item 200 wide, a Text gives 300 and a TextInput 200.
    const double cw = qMin(item->property("contentWidth").toDouble(), item->inherits("QQuickText") ? 1e9 : w);
    const double ch = item->property("contentHeight").toDouble();
    const double left = item->property("leftPadding").toDouble();
    const double right = item->property("rightPadding").toDouble();
    const double top = item->property("topPadding").toDouble();
    const double bottom = item->property("bottomPadding").toDouble();
    // The effective alignment takes right-to-left mirroring into account; the plain one is the
    // fallback for types without that property.
    const int h_align = item->property("effectiveHorizontalAlignment").isValid()
                            ? item->property("effectiveHorizontalAlignment").toInt()
                            : item->property("horizontalAlignment").toInt();
    const int v_align = item->property("verticalAlignment").toInt();
    // Left and justified text keep this value. With width 100, padding 10 on both sides and
    // content 40, left gives 10, right 100 - 10 - 40 = 50, and centre 10 + (100 - 20 - 40) / 2 =
    // 30. Centred content wider than the item gives a negative x, as it sticks out on both sides.
    double x = left;
    if (h_align & Qt::AlignRight) x = w - right - cw;
    else if (h_align & Qt::AlignHCenter) x = left + (w - left - right - cw) / 2;
    double y = top;
    if (v_align & Qt::AlignBottom) y = h - bottom - ch;
    else if (v_align & Qt::AlignVCenter) y = top + (h - top - bottom - ch) / 2;
    return QRectF(x, y, cw, ch);
}

QJsonValue toJson(const QVariant& value) {
    if (!value.isValid()) return QJsonValue(QJsonValue::Undefined);
    // Geometry types are taken apart here so that a test reads named numbers, with integer and
    // floating variants answered in the same form.
    switch (value.metaType().id()) {
    case QMetaType::QPointF:
    case QMetaType::QPoint: {
        const QPointF p = value.toPointF();
        return QJsonObject{{QStringLiteral("x"), p.x()}, {QStringLiteral("y"), p.y()}};
    }
    case QMetaType::QSizeF:
    case QMetaType::QSize: {
        const QSizeF s = value.toSizeF();
        return QJsonObject{{QStringLiteral("w"), s.width()}, {QStringLiteral("h"), s.height()}};
    }
    case QMetaType::QRectF:
    case QMetaType::QRect: return rectJson(value.toRectF());
    // HexArgb puts alpha first: opaque red reads "#ffff0000".
    case QMetaType::QColor: return value.value<QColor>().name(QColor::HexArgb);
    case QMetaType::QUrl: return value.toUrl().toString();
    default: break;
    }
    // Object pointers are reduced to name and class. Their properties are not followed, so objects
    // that refer to each other cannot cause endless recursion.
    if (value.metaType().flags() & QMetaType::PointerToQObject) {
        const QObject* o = value.value<QObject*>();
        if (!o) return QJsonValue(QJsonValue::Null);
        return QJsonObject{{QStringLiteral("name"), o->objectName()},
                           {QStringLiteral("class"), QString::fromLatin1(o->metaObject()->className())}};
    }
    const QJsonValue json = QJsonValue::fromVariant(value);
    // A null here can mean that the type has no JSON form of its own, so its text is answered
    // where one exists.
    if (json.isNull() && value.canConvert<QString>()) return value.toString();
    return json;
}

// A few named keys; any other single character is typed as itself.
std::optional<int> namedKey(const QString& name) {
    // Lookup is case-sensitive: "return" is not found and gives nullopt, which key() turns into an
    // error. Return and Enter are separate keys in Qt.
    static const QHash<QString, int> keys = {
        {QStringLiteral("Return"), Qt::Key_Return}, {QStringLiteral("Enter"), Qt::Key_Enter},
        {QStringLiteral("Escape"), Qt::Key_Escape}, {QStringLiteral("Tab"), Qt::Key_Tab},
        {QStringLiteral("Backspace"), Qt::Key_Backspace}, {QStringLiteral("Delete"), Qt::Key_Delete},
        {QStringLiteral("Space"), Qt::Key_Space}, {QStringLiteral("Up"), Qt::Key_Up},
        {QStringLiteral("Down"), Qt::Key_Down}, {QStringLiteral("Left"), Qt::Key_Left},
        {QStringLiteral("Right"), Qt::Key_Right}, {QStringLiteral("Home"), Qt::Key_Home},
        {QStringLiteral("End"), Qt::Key_End},
    };
    const auto it = keys.constFind(name);
    if (it == keys.cend()) return std::nullopt;
    return *it;
}

void sendKey(QWindow* window, int key, Qt::KeyboardModifiers mods, const QString& text) {
    // Handlers run by these events may destroy the window. The QPointer then turns null, and the
    // later sends are skipped.
    QPointer<QWindow> w(window);
    // A true result means a shortcut took the key, so no press follows; sending one would make the
    // same key act twice. The release is sent in both cases.
    if (!qt_sendShortcutOverrideEvent(w, nextTimestamp(), key, mods, text)) {
        if (w) qt_handleKeyEvent(w, QEvent::KeyPress, key, mods, text);
        QCoreApplication::processEvents();
    }
    if (w) qt_handleKeyEvent(w, QEvent::KeyRelease, key, mods, text);
    QCoreApplication::processEvents();
}

}  // namespace

// The window is not owned: m_window is a QPointer that turns null when the window is destroyed. No
// socket is open until listen() is called.
TestInspector::TestInspector(QQuickWindow* window, QObject* parent) : QObject(parent), m_window(window) {
    connect(&m_server, &QLocalServer::newConnection, this, &TestInspector::onConnection);
}

TestInspector::~TestInspector() = default;

bool TestInspector::listen(const QString& name) {
    // Must come before listen(), since the option applies when the socket is created. It limits
    // access to the user who runs the program.
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server.listen(name)) return true;
    // A socket file left behind by a program that stopped.
    QLocalServer::removeServer(name);
    return m_server.listen(name);
}

QString TestInspector::serverPath() const { return m_server.fullServerName(); }

void TestInspector::onConnection() {
    // One newConnection signal may stand for several waiting clients, so the queue is emptied
    // until it gives null.
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        // Pending sockets are children of the server and would otherwise stay until it is
        // destroyed. Deletion is deferred because `disconnected` can be emitted from within a call
        // on the socket itself.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // readyRead can bring half a line or several lines. Complete ones are answered in
            // order; a partial one stays in the socket's buffer until more data arrives.
            while (socket->canReadLine()) {
                const QByteArray line = socket->readLine(kMaxLine).trimmed();
                if (line.isEmpty()) continue;
                QJsonParseError error{};
                const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
                QJsonObject answer;
                // Text that does not parse gives a null document, so broken JSON and a valid array
                // end up in the same answer. That answer carries no id, as there is no request
                // object to take it from.
                if (!doc.isObject()) {
                    answer = failure(QStringLiteral("not a JSON object"));
                } else {
                    const QJsonObject request = doc.object();
                    answer = handle(request);
                    // The id is copied back as whatever JSON value it was, so a client can pair
                    // answers with requests. Without one in the request, none is added.
                    if (request.contains(QStringLiteral("id"))) answer.insert(QStringLiteral("id"), request.value(QStringLiteral("id")));
                }
                // Compact output contains no raw line breaks, which keeps one answer to one line;
                // the added '\n' marks its end.
                socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
                socket->flush();
            }
            // A line longer than any request is refused rather than buffered without end.
            if (socket->bytesAvailable() > kMaxLine) socket->disconnectFromServer();
        });
    }
}

// Commands rely on this check for a window at their start. A request without "cmd" reads as empty
// text and falls through to "unknown command".
QJsonObject TestInspector::handle(const QJsonObject& request) {
    if (!m_window) return failure(QStringLiteral("no window"));
    const QString cmd = request.value(QStringLiteral("cmd")).toString();
    if (cmd == QLatin1String("hello"))
        return success({{QStringLiteral("pid"), QCoreApplication::applicationPid()},
                        {QStringLiteral("title"), m_window->title()},
                        {QStringLiteral("exposed"), m_window->isExposed()},
                        {QStringLiteral("size"), QJsonObject{{QStringLiteral("w"), m_window->width()},
                                                             {QStringLiteral("h"), m_window->height()}}}});
    if (cmd == QLatin1String("find")) return find(request);
    if (cmd == QLatin1String("get")) return get(request);
    if (cmd == QLatin1String("click")) return click(request);
    if (cmd == QLatin1String("drag")) return drag(request);
    if (cmd == QLatin1String("type")) return type(request);
    if (cmd == QLatin1String("key")) return key(request);
    if (cmd == QLatin1String("tree")) return tree();
    if (cmd == QLatin1String("shot")) return shot(request);
    if (cmd == QLatin1String("resize")) return resize(request);
    // What a window manager does for the window a person brings to the front.
    if (cmd == QLatin1String("activate")) {
        // This asks the window system and does not wait for its decision. "active" is the state
        // after one round of events and may still be false, so a caller that needs focus has to
        // poll.
        m_window->requestActivate();
        QCoreApplication::processEvents();
        return success({{QStringLiteral("active"), m_window->isActive()}});
    }
    if (cmd == QLatin1String("focus")) {
        QQuickItem* item = m_window->activeFocusItem();
        return success({{QStringLiteral("active"), m_window->isActive()},
                        {QStringLiteral("item"), item ? describe(item) : QJsonValue(QJsonValue::Null)}});
    }
    return failure(QStringLiteral("unknown command"));
}

// Every object under the window with the request's objectName ("prefix*" for names that start so;
// and, with "where", those whose
// named properties read as the given texts), in tree order; with "visible": true only those shown.
QList<QObject*> TestInspector::matching(const QJsonObject& request) const {
    // "lab*" becomes the prefix "lab", and a lone "*" matches every object. A request without a
    // name matches objects whose objectName is empty.
    QString name = request.value(QStringLiteral("name")).toString();
    const bool prefix = name.endsWith(QLatin1Char('*'));
    if (prefix) name.chop(1);
    const QJsonObject where = request.value(QStringLiteral("where")).toObject();
    const bool onlyVisible = request.value(QStringLiteral("visible")).toBool(false);
    // "within": only under the first object of that name.
    QObject* root = m_window->contentItem();
    const QString within = request.value(QStringLiteral("within")).toString();
    if (!within.isEmpty()) {
        QSet<QObject*> seenAll;
        QList<QObject*> everything;
        collect(root, seenAll, everything);
        // Reset so that null after the loop means the name was not found; the result is then an
        // empty list, the same as for no match. A found root is itself among the candidates.
        root = nullptr;
        for (QObject* o : everything)
            if (o->objectName() == within) {
                root = o;
                break;
            }
        if (!root) return {};
    }
    QSet<QObject*> seen;
    QList<QObject*> all;
    collect(root, seen, all);
    QList<QObject*> out;
    for (QObject* o : all) {
        if (prefix ? !o->objectName().startsWith(name) : o->objectName() != name) continue;
        bool ok = true;
        for (auto it = where.begin(); it != where.end() && ok; ++it) {
            const QVariant v = o->property(it.key().toUtf8().constData());
            // Both sides are compared as text, so the JSON number 3 matches an int property that
            // reads "3", and true matches "true". An object without the property does not match,
            // and all pairs given must hold.
            ok = v.isValid() && v.toString() == it.value().toVariant().toString();
        }
        if (!ok) continue;
        if (onlyVisible) {
            const QQuickItem* item = visualItem(o);
            // shown() has to come first: it rejects null, and the second half dereferences the
            // item. The rectangle test drops items that a clipping ancestor hides completely, such
            // as list rows scrolled out of view.
            if (!shown(item) || visibleRect(item, QRectF(0, 0, item->width(), item->height())).isEmpty()) continue;
        }
        out.append(o);
    }
    return out;
}

// The index counts from 0 in tree order and defaults to 0, so the first match is taken when a name
// is used more than once. `error` must not be null and is written only on failure: with two
// labels, index 2 gives "index 2 of 2".
QObject* TestInspector::target(const QJsonObject& request, QString* error) const {
    const QList<QObject*> found = matching(request);
    const int index = request.value(QStringLiteral("index")).toInt(0);
    if (index < 0 || index >= found.size()) {
        *error = QStringLiteral("no item \"%1\" (index %2 of %3)")
                     .arg(request.value(QStringLiteral("name")).toString())
                     .arg(index)
                     .arg(found.size());
        return nullptr;
    }
    return found.at(index);
}

QJsonObject TestInspector::describe(QObject* object) const {
    QJsonObject out{{QStringLiteral("name"), object->objectName()},
                    {QStringLiteral("class"), QString::fromLatin1(object->metaObject()->className())}};
    if (QQuickItem* item = visualItem(object)) {
        // "opened" is true only once a popup is fully open, so one still running its enter or exit
        // transition is reported as not visible.
        const bool visible = isPopup(object) ? object->property("opened").toBool() && shown(item) : shown(item);
        out.insert(QStringLiteral("visible"), visible);
        // This is the full rectangle, not cut by clipping ancestors; tree() gives both forms.
        out.insert(QStringLiteral("rect"), rectJson(item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))));
        out.insert(QStringLiteral("activeFocus"), item->hasActiveFocus());
    } else {
        out.insert(QStringLiteral("visible"), false);
    }
    const QVariant text = object->property("text");
    if (text.isValid()) out.insert(QStringLiteral("text"), text.toString());
    return out;
}

QJsonObject TestInspector::find(const QJsonObject& request) {
    QJsonArray items;
    // No match is not an error here: the answer is ok with an empty list, so a test can check that
    // something is absent.
    for (QObject* o : matching(request)) items.append(describe(o));
    return success({{QStringLiteral("items"), items}});
}

QJsonObject TestInspector::get(const QJsonObject& request) {
    QString error;
    QObject* o = target(request, &error);
    if (!o) return failure(error);
    const QString property = request.value(QStringLiteral("property")).toString();
    const QVariant value = o->property(property.toUtf8().constData());
    // property() gives an invalid variant for an unknown name. That is an error, while a property
    // that exists and holds null is answered.
    if (!value.isValid()) return failure(QStringLiteral("no property \"%1\"").arg(property));
    return success({{QStringLiteral("value"), toJson(value)}, {QStringLiteral("item"), describe(o)}});
}

// A left click where a person would put the pointer: the item's centre, or (x, y) inside it.
QJsonObject TestInspector::click(const QJsonObject& request) {
    QString error;
    QObject* o = target(request, &error);
    if (!o) return failure(error);
    QQuickItem* item = visualItem(o);
    if (!shown(item)) return failure(QStringLiteral("\"%1\" is not shown").arg(o->objectName()));
    // x and y are in the item's own coordinates, and each falls back to the centre separately.
    const QPointF local(request.contains(QStringLiteral("x")) ? request.value(QStringLiteral("x")).toDouble() : item->width() / 2,
                        request.contains(QStringLiteral("y")) ? request.value(QStringLiteral("y")).toDouble() : item->height() / 2);
    const QPointF point = item->mapToScene(local);
    // The point must lie in the unclipped part of the item and inside the window. Being covered by
    // another item is no reason to refuse: the event then goes to whatever is on top.
    if (!visibleRect(item, QRectF(0, 0, item->width(), item->height())).contains(point) ||
        !QRectF(0, 0, m_window->width(), m_window->height()).contains(point))
        return failure(QStringLiteral("\"%1\" is not on screen at that point").arg(o->objectName()));
    QPointer<QWindow> w(m_window.data());
    const QPointF global = m_window->mapToGlobal(point);
    // The pointer arrives before the button goes down, so hover state is up to date when the press
    // is handled.
    qt_handleMouseEvent(w, point, global, Qt::NoButton, Qt::NoButton, QEvent::MouseMove, Qt::NoModifier, nextTimestamp());
    // The first button argument is what is held after the event, the second is the button that
    // changed. That is why the press passes LeftButton twice and the release passes NoButton
    // first.
    if (w) qt_handleMouseEvent(w, point, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, Qt::NoModifier, nextTimestamp());
    QCoreApplication::processEvents();
    // How long the button is held, in the events' own time: "hold_ms" (a tap handler takes a short
    // one for a tap; a second apart by default).
    const int hold = request.contains(QStringLiteral("hold_ms")) ? request.value(QStringLiteral("hold_ms")).toInt() : 1000;
    // The hold exists in the stamps alone; nothing sleeps. After a press stamped 2000, a hold of
    // 80 stamps the release 2080.
    if (w) qt_handleMouseEvent(w, point, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease, Qt::NoModifier, nextTimestamp(hold));
    QCoreApplication::processEvents();
    // Built from the local point, as the window may be gone by now if the click closed it.
    return success({{QStringLiteral("at"), QJsonObject{{QStringLiteral("x"), point.x()}, {QStringLiteral("y"), point.y()}}}});
}

// A press on the item, a move by (dx, dy) in steps with the button held, and a release: how a
// person drags a list or a page. The steps are slow enough that nothing flings on.
QJsonObject TestInspector::drag(const QJsonObject& request) {
    QString error;
    QObject* o = target(request, &error);
    if (!o) return failure(error);
    QQuickItem* item = visualItem(o);
    if (!shown(item)) return failure(QStringLiteral("\"%1\" is not shown").arg(o->objectName()));
    const QPointF start = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // A missing dx or dy reads as 0, which keeps the drag on one axis.
    const QPointF by(request.value(QStringLiteral("dx")).toDouble(), request.value(QStringLiteral("dy")).toDouble());
    constexpr int kSteps = 12;
    QPointer<QWindow> w(m_window.data());
    qt_handleMouseEvent(w, start, m_window->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                        Qt::NoModifier, nextTimestamp());
    QCoreApplication::processEvents();
    QPointF at = start;
    for (int i = 1; i <= kSteps && w; ++i) {
        // Each position is worked out from the start, so rounding does not add up and step 12
        // lands exactly on start + by. For dy = -120 the steps are 10 apart. The cast matters:
        // integer division would give 0 until the last step.
        at = start + by * (double(i) / kSteps);
        qt_handleMouseEvent(w, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, QEvent::MouseMove, Qt::NoModifier,
                            nextTimestamp());
        QCoreApplication::processEvents();
    }
    // Held still before letting go, so the release carries no speed.
    if (w) qt_handleMouseEvent(w, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, QEvent::MouseMove, Qt::NoModifier, nextTimestamp());
    if (w) qt_handleMouseEvent(w, at, w->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease, Qt::NoModifier, nextTimestamp());
    QCoreApplication::processEvents();
    // Says that the events were sent, not that something moved; the test has to read the position
    // to know.
    return success();
}

// Text typed one key at a time into whatever has the keyboard focus.
QJsonObject TestInspector::type(const QJsonObject& request) {
    const QString text = request.value(QStringLiteral("text")).toString();
    for (const QChar c : text) {
        // The previous key may have closed the window.
        if (!m_window) break;
        const ushort u = c.toUpper().unicode();
        // Qt's codes for printable ASCII equal the upper-case character, so 'i' is sent as 0x49.
        // Characters outside that range go as Key_unknown, and the text argument carries them.
        const int code = (u >= 0x20 && u < 0x7f) ? int(u) : int(Qt::Key_unknown);
        const Qt::KeyboardModifiers mods = c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier;
        sendKey(m_window, code, mods, QString(c));
    }
    return success();
}

QJsonObject TestInspector::key(const QJsonObject& request) {
    const QString name = request.value(QStringLiteral("key")).toString();
    const std::optional<int> code = namedKey(name);
    if (!code) return failure(QStringLiteral("unknown key \"%1\"").arg(name));
    Qt::KeyboardModifiers mods;
    // Modifiers add up, so ["ctrl", "shift"] sets both; names other than these three are ignored.
    for (const QJsonValue& m : request.value(QStringLiteral("modifiers")).toArray()) {
        if (m.toString() == QLatin1String("ctrl")) mods |= Qt::ControlModifier;
        if (m.toString() == QLatin1String("shift")) mods |= Qt::ShiftModifier;
        if (m.toString() == QLatin1String("alt")) mods |= Qt::AltModifier;
    }
    // These keys produce a character on a real keyboard, and handlers may look at the event's text
    // instead of its code. Keys such as the arrows keep it empty.
    QString text;
    if (*code == Qt::Key_Return || *code == Qt::Key_Enter) text = QStringLiteral("\r");
    else if (*code == Qt::Key_Tab) text = QStringLiteral("\t");
    else if (*code == Qt::Key_Space) text = QStringLiteral(" ");
    else if (*code == Qt::Key_Escape) text = QString(QChar(0x1b));
    else if (*code == Qt::Key_Backspace) text = QString(QChar(0x08));
    sendKey(m_window, *code, mods, text);
    return success();
}

// Every item a person can see, for the layout check: where it is (cut by its clipping
// ancestors), which layer it is drawn in (the page, or one open popup), and for text where its
// glyphs are and whether it elides.
QJsonObject TestInspector::tree() {
    QSet<QObject*> seen;
    QList<QObject*> all;
    collect(m_window->contentItem(), seen, all);
    QHash<const QQuickItem*, int> ids;
    QJsonArray items;
    for (QObject* o : all) {
        auto* item = qobject_cast<QQuickItem*>(o);
        // Skipping an item does not skip its children: they come up in the list on their own.
        // Items belonging to another window are left out, as their coordinates refer to that
        // window.
        if (!item || !shown(item) || item->window() != m_window) continue;
        const QRectF bounds(0, 0, item->width(), item->height());
        const QRectF seenRect = visibleRect(item, bounds);
        if (seenRect.isEmpty()) continue;
        // Ids are 0, 1, 2 and so on over the listed items, and hold for this answer alone.
        const int id = int(ids.size());
        ids.insert(item, id);
        // The layer: the outermost popup item it sits in, or the page.
        QString layer = QStringLiteral("page");
        const QQuickItem* clipper = nullptr;
        bool inFlickable = false;
        for (const QQuickItem* a = item->parentItem(); a; a = a->parentItem()) {
            // The loop climbs to the root and overwrites the layer at each popup item, so the
            // outermost one wins. The address serves just to tell popups apart.
            if (a->inherits("QQuickPopupItem")) layer = QStringLiteral("popup:%1").arg(quintptr(a), 0, 16);
            // Keeps the first hit, which is the nearest clipping ancestor.
            if (!clipper && a->clip()) clipper = a;
            if (a->inherits("QQuickFlickable")) inFlickable = true;
        }
        // "parent" is -1 when the direct parent was not listed, for example a wrapper of zero
        // size; no grandparent is put in its place.
        QJsonObject entry{{QStringLiteral("id"), id},
                          {QStringLiteral("parent"), item->parentItem() && ids.contains(item->parentItem()) ? ids.value(item->parentItem()) : -1},
                          {QStringLiteral("name"), item->objectName()},
                          {QStringLiteral("class"), QString::fromLatin1(item->metaObject()->className())},
                          {QStringLiteral("rect"), rectJson(item->mapRectToScene(bounds))},
                          {QStringLiteral("seen"), rectJson(seenRect)},
                          {QStringLiteral("layer"), layer},
                          {QStringLiteral("inFlickable"), inFlickable},
                          {QStringLiteral("z"), item->z()}};
        if (isTextItem(item)) {
            const QString text = item->property("text").toString();
            entry.insert(QStringLiteral("text"), text);
            const QRectF glyphs = paintedTextRect(item);
            entry.insert(QStringLiteral("glyphs"), rectJson(item->mapRectToScene(glyphs)));
            // Comparing this with "glyphs" shows whether an ancestor cuts the text off.
            entry.insert(QStringLiteral("glyphsSeen"), rectJson(visibleRect(item, glyphs)));
            entry.insert(QStringLiteral("elide"), item->property("elide").toInt());
            entry.insert(QStringLiteral("scrolls"), !item->inherits("QQuickText"));
            if (clipper) {
                entry.insert(QStringLiteral("clipper"), rectJson(clipper->mapRectToScene(QRectF(0, 0, clipper->width(), clipper->height()))));
                entry.insert(QStringLiteral("clipperName"), clipper->objectName());
                // True also when the clipping item sits directly inside a Flickable.
                entry.insert(QStringLiteral("clipperFlickable"), clipper->inherits("QQuickFlickable") ||
                                                                     (clipper->parentItem() && clipper->parentItem()->inherits("QQuickFlickable")));
            }
        }
        items.append(entry);
    }
    return success({{QStringLiteral("window"), QJsonObject{{QStringLiteral("w"), m_window->width()},
                                                          {QStringLiteral("h"), m_window->height()}}},
                    {QStringLiteral("items"), items}});
}

QJsonObject TestInspector::shot(const QJsonObject& request) {
    const QString path = request.value(QStringLiteral("path")).toString();
    if (path.isEmpty()) return failure(QStringLiteral("no path"));
    const QImage image = m_window->grabWindow();
    // The format is fixed to PNG whatever the file's ending. The picture is written by this
    // process, so a relative path counts from its working directory.
    if (image.isNull() || !image.save(path, "PNG")) return failure(QStringLiteral("could not save the picture"));
    return success({{QStringLiteral("path"), path}});
}

QJsonObject TestInspector::resize(const QJsonObject& request) {
    const int w = request.value(QStringLiteral("w")).toInt(), h = request.value(QStringLiteral("h")).toInt();
    // Missing or non-numeric sizes read as 0 and are refused here too. Both 100 and 10000 are
    // accepted.
    if (w < 100 || h < 100 || w > 10000 || h > 10000) return failure(QStringLiteral("bad size"));
    m_window->resize(w, h);
    QCoreApplication::processEvents();
    // Reports the size the window now has, which may differ from the one asked for.
    return success({{QStringLiteral("size"), QJsonObject{{QStringLiteral("w"), m_window->width()},
                                                         {QStringLiteral("h"), m_window->height()}}}});
}

}  // namespace velmor::host
