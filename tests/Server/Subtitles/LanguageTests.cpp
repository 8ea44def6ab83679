/*
 * Tests the lookup of languages by code and audits the whole language table against the ISO 639-2
 * list of the iso-codes package. The lookup test also pins object identity: an unmatched code
 * gives the static undetermined language, while "und" gives the last table row. The audit indexes
 * the JSON file by two-letter code, then compares the table row by row, with sets of permitted
 * departures. It is skipped where the package is not installed.
 */
#include "Server/Subtitles/Language.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

using Ombrik::Foundation::String;
using Ombrik::Talveen::Subtitles::Language;

TEST(LanguageTest, LookUpByCode)
{
    // Codes match whole and without regard to ASCII case: "Ger" is found, but "eng " with a blank
    // and "en-US" are not. A row answers just to the codes it lists, so "ger" is German while
    // "deu" is unknown.
    const struct
    {
        const char* code;
        const char* name;
    } cases[] = {
        {"de", "German"},     {"DE", "German"},       {"ger", "German"},     {"Ger", "German"},
        {"deu", "Unknown"},   {"kr", "Kanuri"},       {"KAU", "Kanuri"},     {"kor", "Korean"},
        {"ko", "Korean"},     {"rom", "Romanian"},    {"ron", "Unknown"},    {"gre", "Greek"},
        {"ell", "Greek"},     {"scc", "Serbian"},     {"srp", "Unknown"},    {"", "Unknown"},
        {"en-US", "Unknown"}, {"eng ", "Unknown"},    {"english", "Unknown"}, {"zho", "Chinese"},
        {"chi", "Chinese"},   {"zt", "Chinese (traditional)"}, {"pb", "Brazilian"}, {"vo", "Volap\xC3\xBCk"},
        {"\xC3\x89N", "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, Language::forCode(c.code).getName().str()) << '"' << c.code << '"';

    // Anything unmatched is the static undetermined language itself; "und" is the table's copy.
    EXPECT_EQ(&Language::undetermined, &Language::forCode("xx"));
    EXPECT_TRUE(Language::undetermined.isUndefined());
    EXPECT_EQ(std::vector<String>{"UND"}, std::vector<String>(Language::undetermined.getCodes().begin(),
                                                              Language::undetermined.getCodes().end()));
    const Language& und = Language::forCode("und");
    EXPECT_NE(&Language::undetermined, &und);
    EXPECT_EQ(&und, &Language::forCode("UND"));
    EXPECT_EQ(&und, &Language::allLanguages()->back());
    EXPECT_TRUE(und.isUndefined());
    EXPECT_EQ("Unknown", und.getName());
    EXPECT_FALSE(Language::forCode("en").isUndefined());
    // isUndefined() looks for the code "UND" exactly as written, so a language built with "und"
    // does not count.
    EXPECT_FALSE(Language("x", "und").isUndefined()) << "case-sensitive";

    // A copy keeps name and codes, in the table's order: two-letter code first, then the
    // three-letter ones.
    const Language copy = Language::forCode("fr");
    EXPECT_EQ("French", copy.getName());
    EXPECT_EQ((std::vector<String>{"FR", "FRE", "FRA"}), std::vector<String>(copy.getCodes().begin(), copy.getCodes().end()));
}

namespace {

const char* const kIsoFile = "/usr/share/iso-codes/json/iso_639-2.json";

std::string upper(std::string text)
{
    // toupper() is undefined for negative values, which a plain char can hold for bytes above
    // 0x7F, hence the cast.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// Every row against ISO 639-2 as Debian's iso-codes gives it, allowing only the documented
// departures, so that a mistyped code shows.
TEST(LanguageTest, TableAgreesWithIso639)
{
    if (!std::filesystem::exists(kIsoFile))
        GTEST_SKIP() << kIsoFile << " is missing: the package iso-codes is not installed";
    std::ifstream stream(kIsoFile);
    Json::Value iso;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(stream, iso, false));

    std::map<std::string, std::pair<std::string, std::string>> byAlpha2; // terminology, bibliographic
    std::set<std::string> iso639_2;
    for (const Json::Value& entry : iso["639-2"])
    {
        const std::string terminology = upper(entry["alpha_3"].asString());
        // Entries without a bibliographic code fall back to alpha_3, so both codes are then equal.
        // German has two, DEU and GER.
        const std::string bibliographic = upper(entry.get("bibliographic", entry["alpha_3"]).asString());
        iso639_2.insert(terminology);
        iso639_2.insert(bibliographic);
        if (entry.isMember("alpha_2"))
            byAlpha2[upper(entry["alpha_2"].asString())] = {terminology, bibliographic};
    }
    // Guards against a file that parses but has another layout, which would otherwise fail row
    // after row below.
    ASSERT_GT(byAlpha2.size(), 150u);

    // Rows may carry one of these as third code, after the bibliographic one: French is FR, FRE,
    // FRA.
    const std::set<std::string> terminologyThird = {"ZHO", "NLD", "FRA", "ISL"};
    // Third codes that are accepted although they are not the row's ISO 639-2 code, such as ROM
    // for Romanian.
    const std::set<std::string> aliases = {"CZ", "DK", "JP", "KR", "ROM"};
    const std::map<std::string, bool> outsideIso639_1 = {
        // code -> whether its second code is an ISO 639-2 code
        {"ZT", false}, {"ZE", false}, {"MA", true}, {"SY", true}, {"PB", false}, {"ME", false},
        {"MO", false}, // withdrawn from ISO 639-1, its MOL from ISO 639-2
    };

    const auto& languages = Language::allLanguages();
    ASSERT_EQ(192u, languages.size());
    std::set<std::string> twoLetter;
    std::size_t row = 0;
    for (const Language& language : languages)
    {
        // Counting before the comparison makes row 192, the undetermined language, end the loop
        // unchecked. Its lone code would fail the size check below.
        if (++row == languages.size())
            break;
        const std::vector<String> codes(language.getCodes().begin(), language.getCodes().end());
        const std::string name = language.getName().str();
        ASSERT_GE(codes.size(), 2u) << name;
        ASSERT_LE(codes.size(), 3u) << name;
        const std::string code = codes[0].str();
        const std::string second = codes[1].str();
        const std::string third = codes.size() == 3 ? codes[2].str() : std::string();
        EXPECT_EQ(2u, code.size()) << name;
        EXPECT_EQ(3u, second.size()) << name;
        EXPECT_TRUE(twoLetter.insert(code).second) << "two-letter code twice: " << code;
        EXPECT_FALSE(name.empty());

        const auto iso1 = byAlpha2.find(code);
        if (iso1 == byAlpha2.end())
        {
            const auto exception = outsideIso639_1.find(code);
            ASSERT_NE(outsideIso639_1.end(), exception) << code << " (" << name << ") is not ISO 639-1";
            // The flag must match in both directions: a second code marked false must be absent
            // from ISO 639-2, so a needless exception shows too.
            EXPECT_EQ(exception->second, iso639_2.count(second) == 1) << code << " " << second;
            EXPECT_TRUE(third.empty()) << name;
            continue;
        }
        const auto& [terminology, bibliographic] = iso1->second;
        // Greek is the one row with the terminology code second and the bibliographic code third:
        // EL, ELL, GRE.
        if (code == "EL")
        {
            EXPECT_EQ(terminology, second);
            EXPECT_EQ(bibliographic, third);
            continue;
        }
        // Serbian is listed under SCC where the file has SRP, so the general comparison below
        // would fail for it.
        if (code == "SR")
        {
            EXPECT_EQ("SRP", bibliographic);
            EXPECT_EQ("SCC", second);
            continue;
        }
        EXPECT_EQ(bibliographic, second) << code << " (" << name << ")";
        // Being in the set is not enough: the code must be this row's own terminology code, so FRA
        // in the Dutch row would fail.
        if (terminologyThird.count(third))
        {
            EXPECT_EQ(terminology, third) << name;
        }
        else if (!third.empty())
        {
            EXPECT_EQ(1u, aliases.count(third)) << third << " (" << name << ")";
        }
        // Where the two codes differ and the terminology one is not in the set, the lookup must
        // not know it, as with DEU. Greek and Serbian have already left the loop body.
        if (terminology != bibliographic && !terminologyThird.count(terminology))
        {
            EXPECT_EQ("Unknown", Language::forCode(terminology.c_str()).getName()) << terminology;
        }
    }
    EXPECT_EQ(191u, twoLetter.size());
}
