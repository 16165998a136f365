// The folding that index keys and terms share, the keys a user's names
// add, and the spellings one typing error away.
#include "store/name_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::string Fold(const std::string &text, int german = 0) {
    char out[FOLDED_TEXT_SIZE];
    FoldName(text.c_str(), german, out, sizeof out);
    return out;
}

TEST(NameKeys, FoldingTable) {
    struct Case {
        const char *text;
        const char *folded;
        const char *german;
    } cases[] = {
        {"Müller", "muller", "mueller"},
        {"MÜLLER", "muller", "mueller"},
        {"Ångström", "angstrom", "angstroem"},
        {"Øystein", "oystein", "oystein"},
        {"José García", "jose garcia", "jose garcia"},
        {"Ren\xe9", "rene", "rene"},  // Latin-1, as the entries show it
        {"Łukasz", "lukasz", "lukasz"},
        {"Straße", "strasse", "strasse"},
        {"Þór", "thor", "thor"},
        {"Æsir Œuvre Đorđe", "aesir oeuvre dorde", "aesir oeuvre dorde"},
        {"O\xe2\x80\x99"
         "Brien",
         "o'brien", "o'brien"},   // the right single quote
        {"ﬁnn", "finn", "finn"},  // a compatibility ligature
        {"Smith", "smith", "smith"},
        {"Čapek-Nováková", "capek-novakova", "capek-novakova"},
        {"Ἀθηνᾶ", "αθηνα", "αθηνα"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(Fold(k.text), k.folded);
        EXPECT_EQ(Fold(k.text, 1), k.german);
    }
    // A buffer too small takes whole characters only.
    char small[4];
    EXPECT_EQ(FoldName("aaß", 0, small, sizeof small), 3u);
    EXPECT_STREQ(small, "aas");
    EXPECT_EQ(FoldName("aé", 0, small, 2), 1u);
}

std::set<std::string> Keys(const char *S, const char *G, const char *F, const char *full,
                           const char *mail, const char *shown = nullptr) {
    NameKeys keys;
    BuildNameKeys(S, G, F, full, mail, shown, &keys);
    std::set<std::string> out;
    for (int i = 0; i < keys.count; i++) {
        EXPECT_TRUE(IsAddedNameKey(keys.names[i]));
        EXPECT_EQ(keys.names[i][UID_NAME_SIZE - 2], 0);
        out.insert(keys.names[i]);
    }
    return out;
}

TEST(NameKeys, KeysAddedForWordsAndFoldedNames) {
    using Set = std::set<std::string>;
    // An ASCII user with a full name adds only the address: its words
    // start stored names already.
    EXPECT_EQ(Keys("jsmith", "John", "Smith", "John Smith", "john.smith@acme.example"),
              Set({"john.smith@acme.example"}));
    EXPECT_EQ(Keys("amdm", "Anne-Marie", "Dupont-Moretti", "Anne-Marie Dupont-Moretti",
                   "amdm@acme.example"),
              Set({"marie dupont-moretti", "moretti", "amdm@acme.example"}));
    EXPECT_EQ(Keys("lobrien", "Liam", "O'Brien", nullptr, "liam.obrien@acme.example"),
              Set({"brien", "obrien", "liam.obrien@acme.example"}));
    EXPECT_EQ(Keys("mm", "Max", "Müller", nullptr, ""), Set({"muller", "mueller"}));
    EXPECT_EQ(Keys("rlf", "Ren\xe9", nullptr, nullptr, nullptr), Set({"rene"}));
    // The address an entry shows, where the stored one is another, and the
    // words of its local part; the same address adds nothing.
    EXPECT_EQ(Keys("kb", "Karl", "Braun", nullptr, "kb@acme.example", "sales.desk@acme.example"),
              Set({"kb@acme.example", "sales.desk@acme.example", "desk"}));
    EXPECT_EQ(Keys("kb", "Karl", "Braun", nullptr, "kb@acme.example", "KB@acme.example"),
              Set({"kb@acme.example"}));
    EXPECT_EQ(Keys("kb", "Karl", "Braun", nullptr, nullptr, "karl.braun@acme.example"),
              Set({"karl.braun@acme.example"}));
    // A name longer than an added key is cut at a character's start.
    std::string longName = std::string(37, 'a') + "é";
    std::set<std::string> cut = Keys("x", longName.c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(cut, Set({std::string(37, 'a') + "e"}));
    std::string longer = std::string(37, 'b') + "ø";
    // "z bbb..." starts the stored given name: only the second word adds.
    EXPECT_EQ(Keys("x", ("Z " + longer).c_str(), nullptr, nullptr, nullptr),
              Set({std::string(37, 'b') + "o"}));
}

TEST(NameKeys, TypoVariantsAreOneEditAwayInKeyOrder) {
    static char variants[TYPO_VARIANTS_MAX][UID_NAME_SIZE];
    int n = TypoVariants("jhon", variants, TYPO_VARIANTS_MAX);
    std::set<std::string> all;
    for (int i = 0; i < n; i++) {
        all.insert(variants[i]);
        if (i > 0) {
            EXPECT_LT(CompareKeyOrder(variants[i - 1], variants[i]), 0);
        }
    }
    EXPECT_EQ((int)all.size(), n);
    for (const char *near : {"john", "jon", "jhn", "jhoon", "jhan", "ajhon", "hjon"}) {
        EXPECT_TRUE(all.count(near)) << near;
    }
    for (const char *far : {"jhon", "joan", "johnn", "nohj"}) {
        EXPECT_FALSE(all.count(far)) << far;
    }
    // Characters beyond ASCII are taken out or swapped whole.
    n = TypoVariants("møl", variants, TYPO_VARIANTS_MAX);
    all.clear();
    for (int i = 0; i < n; i++) all.insert(variants[i]);
    EXPECT_TRUE(all.count("ml"));
    EXPECT_TRUE(all.count("mlø"));
    EXPECT_TRUE(all.count("mol"));
}

TEST(NameKeys, WordsOfNamesAndTerms) {
    EXPECT_TRUE(NameStartsWithWord("John Smith", "john"));
    EXPECT_TRUE(NameStartsWithWord("john.smith@acme", "john.smith"));
    EXPECT_TRUE(NameStartsWithWord("smith", "SMITH"));
    EXPECT_FALSE(NameStartsWithWord("Johnson", "john"));
    size_t at = 0;
    EXPECT_TRUE(FindWordStart("anne-marie dupont", "dup", 0, &at));
    EXPECT_EQ(at, 11u);
    EXPECT_FALSE(FindWordStart("anne-marie dupont", "arie", 0, &at));
    char term[] = "  john   sm ";
    char *words[TERM_WORDS_MAX];
    ASSERT_EQ(SplitTermWords(term, words, TERM_WORDS_MAX), 2);
    EXPECT_STREQ(words[0], "john");
    EXPECT_STREQ(words[1], "sm");
    // A whole word one edit away: not a longer word, nor one two away.
    for (const auto &k : std::vector<std::pair<const char *, size_t>>{
             {"john smith", 0}, {"anne-marie dupont", 5}, {"jon.snow@x", 0}}) {
        EXPECT_TRUE(FindWordOneEditAway(k.first, k.first[0] == 'a' ? "maire" : "jhon", 0, &at))
            << k.first;
        EXPECT_EQ(at, k.second);
    }
    EXPECT_FALSE(FindWordOneEditAway("johnny smith", "jhon", 0, &at));
    EXPECT_FALSE(FindWordOneEditAway("john smith", "jnoh", 0, &at));
    EXPECT_FALSE(FindWordOneEditAway("john smith", "john", 0, &at));  // no edit
    EXPECT_TRUE(FindWordOneEditAway("x smiht@acme", "smith", 0, &at));
    EXPECT_EQ(CountLetters("u003"), 1);
    EXPECT_EQ(CountLetters("møller"), 6);
}

}  // namespace
