// The person directory: labels, sort keys, letter sections, the merge of contacts and search hits,
// and the clamp of nicknames and notes.

#include "conversations/person_directory.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

using namespace velmor;

namespace {

PersonHit person(QString id, QString username, QString displayName = {}, QString nickname = {}, QString note = {},
                 bool saved = true) {
    return PersonHit{std::move(id), std::move(username), std::move(displayName), std::move(nickname), std::move(note), saved};
}

QStringList ids(const std::vector<PersonHit>& people) {
    QStringList out;
    for (const auto& p : people) out << p.userId;
    return out;
}

}  // namespace

TEST(PersonHit, LabelSubtitleSortKeyAndSection) {
    struct Case {
        PersonHit hit;
        const char* label;
        const char* subtitle;
        const char* sortKey;
        const char* letter;
    };
    const Case cases[] = {
        {person("1", "jo_doe", "Jo Doe", "Coach"), "Coach", "Jo Doe · @jo_doe", "coach", "C"},
        {person("1", "jo_doe", "Jo Doe"), "Jo Doe", "@jo_doe", "jo doe", "J"},
        {person("1", "jo_doe"), "@jo_doe", "@jo_doe", "jo_doe", "J"},
        {person("1", "jo_doe", "  Jo Doe ", "  Jo Doe  "), "Jo Doe", "@jo_doe", "jo doe", "J"},
        {person("1", "jo_doe", "   ", "  "), "@jo_doe", "@jo_doe", "jo_doe", "J"},
        {person("1", "jo_doe", "Jo", "7th floor"), "7th floor", "Jo · @jo_doe", "7th floor", "#"},
        {person("1", "jo_doe", "Émile"), "Émile", "@jo_doe", "émile", "#"},
        {person("1", "jo_doe", "😀 smile"), "😀 smile", "@jo_doe", "😀 smile", "#"},
        {person("1", "zed", "zed"), "zed", "@zed", "zed", "Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hit.label().toStdString());
        EXPECT_EQ(c.hit.label(), QString::fromUtf8(c.label));
        EXPECT_EQ(c.hit.listSubtitle(), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(c.hit.sortKey(), QString::fromUtf8(c.sortKey));
        EXPECT_EQ(c.hit.sectionLetter(), QString::fromUtf8(c.letter));
    }
}

TEST(PersonHit, PublicNameIsTheTrimmedDisplayNameOrTheHandle) {
    EXPECT_EQ(person("1", "ann", " Ann Lee ").publicName(), "Ann Lee");
    EXPECT_EQ(person("1", "ann", " ", "Boss").publicName(), "@ann");
}

TEST(ContactSections, LettersInOrderWithHashLast) {
    const std::vector<PersonHit> people = {
        person("d", "dora", "Dora"),     person("z", "zack", "Zack"),  person("n", "nine", "Nine", "9 lives"),
        person("a2", "amy", "amy"),      person("a1", "abe", "Abe"),  person("e", "eve", "Ève"),
        person("b", "bo", "", "bob"),    person("a3", "amy2", "Amy"),
    };
    const auto sections = groupContactSections(people);
    QStringList letters;
    for (const auto& s : sections) letters << s.letter;
    EXPECT_EQ(letters, (QStringList{"A", "B", "D", "Z", "#"}));
    // Within a letter: by sort key, then username, compared by code units ("amy" twice).
    EXPECT_EQ(ids(sections[0].people), (QStringList{"a1", "a2", "a3"}));
    EXPECT_EQ(ids(sections.back().people), (QStringList{"n", "e"}));
}

TEST(SortContacts, IsAStrictOrder) {
    const std::vector<PersonHit> people = {
        person("1", "b_user", "Amy"), person("2", "a_user", "Amy"), person("3", "amy", ""),
        person("4", "c", "", "amy"),  person("5", "zz", "Émile"),  person("6", "yy", "emile"),
    };
    const auto sorted = sortContacts(people);
    ASSERT_EQ(sorted.size(), people.size());
    auto less = [](const PersonHit& a, const PersonHit& b) {
        const int k = QString::compare(a.sortKey(), b.sortKey());
        return k != 0 ? k < 0 : a.username < b.username;
    };
    for (const auto& a : sorted)
        for (const auto& b : sorted) {
            EXPECT_FALSE(less(a, a));
            EXPECT_FALSE(less(a, b) && less(b, a));
        }
    for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_FALSE(less(sorted[i], sorted[i - 1]));
    EXPECT_EQ(ids(sorted), (QStringList{"2", "3", "1", "4", "6", "5"}));
}

TEST(MergePersonDirectory, ContactsFirstThenHitsOnceAndNeverTheExcluded) {
    const std::vector<PersonHit> contacts = {
        person("u1", "jo_doe", "Jo Doe", "Coach", "met at the gym"),
        person("u2", "maria", "Maria", "", ""),
        person("u3", "joanna", "Joanna", "", ""),
    };
    const std::vector<PersonHit> hits = {
        person("u9", "jo_x", "Jo X", "", "", false),
        person("u3", "joanna", "Joanna (new)", "", "", false),  // a listed contact: dropped
        person("me", "jo_me", "Me", "", "", false),             // the own id: excluded
        person("u8", " @Jo_Blocked ", "Blocked", "", "", false),
        person("", "jo_noid", "", "", "", false),
    };
    const auto merged = mergePersonDirectory(QStringLiteral(" @JO"), contacts, hits, {QStringLiteral(" me "), QString()},
                                             {QStringLiteral(" @Jo_Blocked")});
    EXPECT_EQ(ids(merged), (QStringList{"u1", "u3", "u9"}));
    EXPECT_TRUE(merged[0].saved);
    EXPECT_TRUE(merged[1].saved);
    EXPECT_EQ(merged[1].displayName, "Joanna");
    EXPECT_FALSE(merged[2].saved);
}

TEST(MergePersonDirectory, MatchesUsernameDisplayNameNicknameAndNote) {
    const std::vector<PersonHit> contacts = {
        person("u1", "alpha", "Zed Person", "", ""),  person("u2", "beta", "", "Gym Buddy", ""),
        person("u3", "gamma", "", "", "From the GYM"), person("u4", "gymnast", "", "", ""),
        person("u5", "delta", "", "", ""),
    };
    EXPECT_EQ(ids(mergePersonDirectory(QStringLiteral("gym"), contacts, {})), (QStringList{"u3", "u2", "u4"}));
    EXPECT_EQ(ids(mergePersonDirectory(QStringLiteral("zed p"), contacts, {})), (QStringList{"u1"}));
}

TEST(MergePersonDirectory, EmptyQueryListsEveryContactAndNoHit) {
    const std::vector<PersonHit> contacts = {person("u2", "bb", "B"), person("u1", "aa", "A")};
    const std::vector<PersonHit> hits = {person("u9", "cc", "C", "", "", false)};
    EXPECT_EQ(ids(mergePersonDirectory(QStringLiteral("  "), contacts, hits)), (QStringList{"u1", "u2"}));
}

TEST(OverlayContactLabel, OnlyANonEmptySavedLabelReplacesTheName) {
    const QHash<QString, QString> labels = {{"u1", "Coach"}, {"u2", ""}};
    EXPECT_EQ(overlayContactLabel("Jo Doe", labels, "u1"), "Coach");
    EXPECT_EQ(overlayContactLabel("Jo Doe", labels, "u2"), "Jo Doe");
    EXPECT_EQ(overlayContactLabel("Jo Doe", labels, "u3"), "Jo Doe");
    EXPECT_EQ(overlayContactLabel("Jo Doe", labels, ""), "Jo Doe");
}

TEST(ClampContactText, TrimsCutsAndTrimsAgain) {
    const QString nickname45 = QStringLiteral("abcdefghij") + QStringLiteral("klmnopqrs ") + QStringLiteral("tuvwxyzabc") +
                               QStringLiteral("defghijkl ") + QStringLiteral("mnopq");
    ASSERT_EQ(nickname45.size(), 45);
    EXPECT_EQ(clampContactText(nickname45, 40), nickname45.left(39));  // the trailing space goes
    EXPECT_EQ(clampContactText(QStringLiteral("  short  "), 40), "short");
    EXPECT_EQ(clampContactText(QString(40, QLatin1Char('x')), 40), QString(40, QLatin1Char('x')));
}

// A cut at the limit would leave half a surrogate pair or a letter without its accent.
TEST(ClampContactText, NeverSplitsACharacter) {
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const QString emoji = QString::fromUtf8("😀");                 // two code units
    const QString accented = QStringLiteral("e") + QChar(0x0301);  // e and a combining acute
    const QString family = QString::fromUtf8("👨‍👩‍👧");               // one cluster of eight code units
    const Case cases[] = {
        {"surrogate pair across the limit", QString(39, QLatin1Char('a')) + emoji + QStringLiteral("b"),
         QString(39, QLatin1Char('a'))},
        {"surrogate pair ending at the limit", QString(38, QLatin1Char('a')) + emoji + QStringLiteral("b"),
         QString(38, QLatin1Char('a')) + emoji},
        {"combining mark across the limit", QString(39, QLatin1Char('a')) + accented + QStringLiteral("b"),
         QString(39, QLatin1Char('a'))},
        {"joined emoji across the limit", QString(36, QLatin1Char('a')) + family, QString(36, QLatin1Char('a'))},
        {"space before a cut pair is trimmed", QString(38, QLatin1Char('a')) + QStringLiteral(" ") + emoji,
         QString(38, QLatin1Char('a'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString clamped = clampContactText(c.text, 40);
        EXPECT_EQ(clamped, c.expected);
        EXPECT_LE(clamped.size(), 40);
        EXPECT_FALSE(!clamped.isEmpty() && clamped.back().isHighSurrogate());
        // The result is valid UTF-16 and survives a round trip through UTF-8 unchanged.
        EXPECT_EQ(QString::fromUtf8(clamped.toUtf8()), clamped);
    }
}
