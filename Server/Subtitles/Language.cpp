/*
 * Maps language codes to language records. Static rows are turned into a process-wide list on the
 * first request, under a mutex, with the undetermined language appended last; from then on the
 * list is only read. Look-ups walk that list in row order, compare codes without case and fall
 * back to the undetermined language, so a caller needs no check for a missing result. Row order is
 * part of the behaviour, because a code can occur in more than one row, as KR does.
 */
#include "Server/Subtitles/Language.h"

#include <Poco/Mutex.h>

namespace Ombrik::Talveen::Subtitles {

using Foundation::String;

namespace {

// The last two fields must not be null, since allLanguages reads their first character to see
// whether they hold a code.
struct Row
{
    const char* name;
    const char* code;
    // Greek has ELL here and GRE as its further code; look-ups treat the codes of a row alike, so
    // both find it.
    const char* bibliographic;
    // An empty string means that the row has no further code.
    const char* third;
};

// Two-letter code, three-letter code (the ISO 639-2 bibliographic one where there is one)
// and an optional further code, in the order in which look-ups try them.
const Row kRows[] = {
        {"Afar, afar", "AA", "AAR", ""},
        {"Abkhazian", "AB", "ABK", ""},
        {"Afrikaans", "AF", "AFR", ""},
        {"Akan", "AK", "AKA", ""},
        {"Albanian", "SQ", "ALB", ""},
        {"Amharic", "AM", "AMH", ""},
        {"Arabic", "AR", "ARA", ""},
        {"Aragonese", "AN", "ARG", ""},
        {"Armenian", "HY", "ARM", ""},
        {"Assamese", "AS", "ASM", ""},
        {"Avaric", "AV", "AVA", ""},
        {"Avestan", "AE", "AVE", ""},
        {"Aymara", "AY", "AYM", ""},
        {"Azerbaijani", "AZ", "AZE", ""},
        {"Bashkir", "BA", "BAK", ""},
        {"Bambara", "BM", "BAM", ""},
        {"Basque", "EU", "BAQ", ""},
        {"Belarusian", "BE", "BEL", ""},
        {"Bengali", "BN", "BEN", ""},
        {"Bihari", "BH", "BIH", ""},
        {"Bislama", "BI", "BIS", ""},
        {"Bosnian", "BS", "BOS", ""},
        {"Breton", "BR", "BRE", ""},
        {"Bulgarian", "BG", "BUL", ""},
        {"Burmese", "MY", "BUR", ""},
        {"Catalan", "CA", "CAT", ""},
        {"Chamorro", "CH", "CHA", ""},
        {"Chechen", "CE", "CHE", ""},
        {"Chinese", "ZH", "CHI", "ZHO"},
        {"Chinese (traditional)", "ZT", "ZHT", ""},
        {"Chinese (bilingual)", "ZE", "ZHE", ""},
        {"Church Slavic", "CU", "CHU", ""},
        {"Chuvash", "CV", "CHV", ""},
        {"Cornish", "KW", "COR", ""},
        {"Corsican", "CO", "COS", ""},
        {"Cree", "CR", "CRE", ""},
        {"Czech", "CS", "CZE", "CZ"},
        {"Danish", "DA", "DAN", "DK"},
        {"Divehi", "DV", "DIV", ""},
        {"Dutch", "NL", "DUT", "NLD"},
        {"Dzongkha", "DZ", "DZO", ""},
        {"English", "EN", "ENG", ""},
        {"Esperanto", "EO", "EPO", ""},
        {"Estonian", "ET", "EST", ""},
        {"Ewe", "EE", "EWE", ""},
        {"Faroese", "FO", "FAO", ""},
        {"Fijian", "FJ", "FIJ", ""},
        {"Finnish", "FI", "FIN", ""},
        {"French", "FR", "FRE", "FRA"},
        {"Frisian", "FY", "FRY", ""},
        {"Fulah", "FF", "FUL", ""},
        {"Georgian", "KA", "GEO", ""},
        {"German", "DE", "GER", ""},
        {"Gaelic", "GD", "GLA", ""},
        {"Irish", "GA", "GLE", ""},
        {"Galician", "GL", "GLG", ""},
        {"Manx", "GV", "GLV", ""},
        {"Greek", "EL", "ELL", "GRE"},
        {"Guarani", "GN", "GRN", ""},
        {"Gujarati", "GU", "GUJ", ""},
        {"Haitian", "HT", "HAT", ""},
        {"Hausa", "HA", "HAU", ""},
        {"Hebrew", "HE", "HEB", ""},
        {"Herero", "HZ", "HER", ""},
        {"Hindi", "HI", "HIN", ""},
        {"Hiri Motu", "HO", "HMO", ""},
        {"Croatian", "HR", "HRV", ""},
        {"Hungarian", "HU", "HUN", ""},
        {"Igbo", "IG", "IBO", ""},
        {"Icelandic", "IS", "ICE", "ISL"},
        {"Ido", "IO", "IDO", ""},
        {"Sichuan Yi", "II", "III", ""},
        {"Inuktitut", "IU", "IKU", ""},
        {"Interlingue", "IE", "ILE", ""},
        {"Interlingua (Asso)", "IA", "INA", ""},
        {"Indonesian", "ID", "IND", ""},
        {"Inupiaq", "IK", "IPK", ""},
        {"Italian", "IT", "ITA", ""},
        {"Javanese", "JV", "JAV", ""},
        {"Japanese", "JA", "JPN", "JP"},
        {"Kalaallisut", "KL", "KAL", ""},
        {"Kannada", "KN", "KAN", ""},
        {"Kashmiri", "KS", "KAS", ""},
        {"Kanuri", "KR", "KAU", ""},
        {"Kazakh", "KK", "KAZ", ""},
        {"Khmer", "KM", "KHM", ""},
        {"Kikuyu", "KI", "KIK", ""},
        {"Kinyarwanda", "RW", "KIN", ""},
        {"Kirghiz", "KY", "KIR", ""},
        {"Komi", "KV", "KOM", ""},
        {"Kongo", "KG", "KON", ""},
        {"Korean", "KO", "KOR", "KR"},
        {"Kuanyama", "KJ", "KUA", ""},
        {"Kurdish", "KU", "KUR", ""},
        {"Lao", "LO", "LAO", ""},
        {"Latin", "LA", "LAT", ""},
        {"Latvian", "LV", "LAV", ""},
        {"Limburgan", "LI", "LIM", ""},
        {"Lingala", "LN", "LIN", ""},
        {"Lithuanian", "LT", "LIT", ""},
        {"Luxembourgish", "LB", "LTZ", ""},
        {"Luba-Katanga", "LU", "LUB", ""},
        {"Ganda", "LG", "LUG", ""},
        {"Macedonian", "MK", "MAC", ""},
        {"Marshallese", "MH", "MAH", ""},
        {"Malayalam", "ML", "MAL", ""},
        {"Maori", "MI", "MAO", ""},
        {"Marathi", "MR", "MAR", ""},
        {"Malay", "MS", "MAY", ""},
        {"Malagasy", "MG", "MLG", ""},
        {"Maltese", "MT", "MLT", ""},
        {"Manipuri", "MA", "MNI", ""},
        {"Moldavian", "MO", "MOL", ""},
        {"Mongolian", "MN", "MON", ""},
        {"Nauru", "NA", "NAU", ""},
        {"Navajo", "NV", "NAV", ""},
        {"Ndebele, South", "NR", "NBL", ""},
        {"Ndebele, North", "ND", "NDE", ""},
        {"Ndonga", "NG", "NDO", ""},
        {"Nepali", "NE", "NEP", ""},
        {"Norwegian Nynorsk", "NN", "NNO", ""},
        {"Norwegian Bokmal", "NB", "NOB", ""},
        {"Norwegian", "NO", "NOR", ""},
        {"Chichewa", "NY", "NYA", ""},
        {"Occitan", "OC", "OCI", ""},
        {"Ojibwa", "OJ", "OJI", ""},
        {"Oriya", "OR", "ORI", ""},
        {"Oromo", "OM", "ORM", ""},
        {"Ossetian", "OS", "OSS", ""},
        {"Panjabi", "PA", "PAN", ""},
        {"Persian", "FA", "PER", ""},
        {"Pali", "PI", "PLI", ""},
        {"Polish", "PL", "POL", ""},
        {"Portuguese", "PT", "POR", ""},
        {"Pushto", "PS", "PUS", ""},
        {"Quechua", "QU", "QUE", ""},
        {"Raeto-Romance", "RM", "ROH", ""},
        {"Rundi", "RN", "RUN", ""},
        {"Russian", "RU", "RUS", ""},
        {"Sango", "SG", "SAG", ""},
        {"Sanskrit", "SA", "SAN", ""},
        {"Serbian", "SR", "SCC", ""},
        {"Sinhalese", "SI", "SIN", ""},
        {"Slovak", "SK", "SLO", ""},
        {"Slovenian", "SL", "SLV", ""},
        {"Northern Sami", "SE", "SME", ""},
        {"Samoan", "SM", "SMO", ""},
        {"Shona", "SN", "SNA", ""},
        {"Sindhi", "SD", "SND", ""},
        {"Somali", "SO", "SOM", ""},
        {"Sotho, Southern", "ST", "SOT", ""},
        {"Spanish", "ES", "SPA", ""},
        {"Sardinian", "SC", "SRD", ""},
        {"Swati", "SS", "SSW", ""},
        {"Sundanese", "SU", "SUN", ""},
        {"Swahili", "SW", "SWA", ""},
        {"Swedish", "SV", "SWE", ""},
        {"Syriac", "SY", "SYR", ""},
        {"Tahitian", "TY", "TAH", ""},
        {"Tamil", "TA", "TAM", ""},
        {"Tatar", "TT", "TAT", ""},
        {"Telugu", "TE", "TEL", ""},
        {"Tajik", "TG", "TGK", ""},
        {"Tagalog", "TL", "TGL", ""},
        {"Thai", "TH", "THA", ""},
        {"Tibetan", "BO", "TIB", ""},
        {"Tigrinya", "TI", "TIR", ""},
        {"Tonga", "TO", "TON", ""},
        {"Tswana", "TN", "TSN", ""},
        {"Tsonga", "TS", "TSO", ""},
        {"Turkmen", "TK", "TUK", ""},
        {"Turkish", "TR", "TUR", ""},
        {"Twi", "TW", "TWI", ""},
        {"Uighur", "UG", "UIG", ""},
        {"Ukrainian", "UK", "UKR", ""},
        {"Urdu", "UR", "URD", ""},
        {"Uzbek", "UZ", "UZB", ""},
        {"Venda", "VE", "VEN", ""},
        {"Vietnamese", "VI", "VIE", ""},
        {"Volap\xC3\xBCk", "VO", "VOL", ""},
        {"Welsh", "CY", "WEL", ""},
        {"Walloon", "WA", "WLN", ""},
        {"Wolof", "WO", "WOL", ""},
        {"Xhosa", "XH", "XHO", ""},
        {"Yiddish", "YI", "YID", ""},
        {"Yoruba", "YO", "YOR", ""},
        {"Zhuang", "ZA", "ZHA", ""},
        {"Zulu", "ZU", "ZUL", ""},
        {"Romanian", "RO", "RUM", "ROM"},
        {"Brazilian", "PB", "POB", ""},
        {"Montenegrin", "ME", "MNE", ""},};

// The mutex is a function-local static, built on the first call and guarded by the language
// against two threads building it at once. It is therefore ready even when a constructor of
// another static object asks for it.
Poco::FastMutex& tableMutex()
{
    static Poco::FastMutex mutex;
    return mutex;
}

// Takes no lock itself, so call it with tableMutex held, as allLanguages does.
Foundation::List<Language>& table()
{
    // The list is never deleted, so references into it stay valid while static objects are
    // destroyed at exit.
    static Foundation::List<Language>* languages = new Foundation::List<Language>;
    return *languages;
}

} // namespace

// allLanguages appends this object to the list, so it must be constructed before the first call.
// The upper-case "UND" is the spelling that isUndefined looks for.
const Language Language::undetermined("Unknown", "UND");

Language::Language(const String& name, const String& code) : name(name)
{
    codes->push_back(code);
}

// An empty vector is accepted; isUndefined is then false.
Language::Language(const String& name, const Foundation::Vector<String>& codes) : name(name), codes(codes) {}

// Looks through the whole code list, not just its first entry. The comparison is exact, unlike the
// one in forCode, so a language built with "und" in lower case does not count as undefined.
bool Language::isUndefined() const
{
    for (const String& code : codes)
    {
        if (code == "UND")
            return true;
    }
    return false;
}

// Callers read the returned list without the lock. That works because the list does not change
// once it is filled, and each caller has passed through the mutex before getting it. Code that
// altered the list later would break those readers and could invalidate the references that
// forCode returns.
const Foundation::List<Language>& Language::allLanguages()
{
    // Taken before the list is looked at, so two first callers cannot both fill it. FastMutex is
    // not recursive, so code run under this lock must not call allLanguages or forCode.
    Poco::FastMutex::ScopedLock lock(tableMutex());
    Foundation::List<Language>& languages = table();
    // Being non-empty serves as the mark for "already built", which holds because the filling
    // below always appends at least the undetermined language.
    if (!languages.isEmpty())
        return languages;
    for (const Row& row : kRows)
    {
        // Codes go in from the two-letter one to the further one: Czech gets CS, CZE and CZ, Afar
        // only AA and AAR.
        Foundation::Vector<String> codes;
        codes->push_back(row.code);
        if (*row.bibliographic)
            codes->push_back(row.bibliographic);
        // Skipping an absent code keeps empty strings out of the list, where an empty query to
        // forCode would match them.
        if (*row.third)
            codes->push_back(row.third);
        languages.append(Language(row.name, codes));
    }
    // Goes in last, so the rows are tried first and a list shown to a user ends with it.
    languages.append(undetermined);
    return languages;
}

// Scans the list from the front, and the first language with the code wins. For "kr" that is
// Kanuri, whose two-letter code is KR, because its row stands before Korean, which has KR as its
// further code; Korean is found by "ko" or "kor". Moving rows can thus change results.
const Language& Language::forCode(const String& code)
{
    // The query is folded once here and each candidate in the loop, so "GER", "ger" and "Ger" all
    // find German.
    const String query = code.toLowerCaseAscii();
    for (const Language& language : allLanguages())
    {
        for (const String& candidate : language.codes)
        {
            // The result refers to the entry in the shared list, which outlives the caller, so it
            // may be kept.
            if (candidate.toLowerCaseAscii() == query)
                return language;
        }
    }
    // Reached for a code that no entry has, such as "xx". The query "und" instead matches the
    // list's last entry, which need not be this same object, so test a result with isUndefined and
    // not by its address.
    return undetermined;
}

} // namespace Ombrik::Talveen::Subtitles
