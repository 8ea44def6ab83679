/*
 * Reads SAMI text by feeding it in pieces to libxml2's HTML push parser, whose callbacks arrive at
 * static functions and go on to the object's own handlers. A sync tag sets the start time, a
 * paragraph of the wanted class then opens the way for text, and the text becomes runs and finally
 * one buffer per cue. In language mode no buffers are made; style sheet rules and paragraph
 * classes are collected and joined by languageEntries instead. The class filter has to be set
 * before parsing, and results are fetched afterwards.
 */
#include "Server/Subtitles/SMILoader.h"

#include "Server/Core/Logging/Logging.h"
#include "Server/Subtitles/Language.h"
#include "Server/Subtitles/SubtitleLoader.h"

#include <libxml/HTMLparser.h>
#include <libxml/xmlerror.h>

#include <cstring>

OMBRIK_DEFINE_FILE_LOGGER("subtitles.sami")

namespace Ombrik::Talveen::Subtitles {

using Foundation::String;

namespace {

// The text goes to libxml2 in pieces of this size, so that the search cost of each piece's
// end tags is known before libxml2 takes it.
constexpr std::size_t kPieceSize = 1024;
// How far from the innermost open element an end tag is looked for when its cost is counted;
// a tag found no nearer counts as a search through every open element.
constexpr int kNearSearch = 64;

// Removes every occurrence in one pass and in place: the write position never passes the read
// position. Removing "-->" from "a-->b" leaves "ab". The searched text must not be empty, since an
// empty match would never move the loop forward.
void removeAll(std::string& text, const char* what)
{
    const std::size_t length = std::strlen(what);
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size();)
    {
        if (text.compare(at, length, what) == 0)
        {
            at += length;
            continue;
        }
        text[kept++] = text[at++];
    }
    text.resize(kept);
}

// Has to cover the same elements as flagOf: startElement pushes what this returns, and endElement
// takes it off the stack again by the flag.
TextAttributes styleOf(const String& element)
{
    TextAttributes attributes;
    if (element == "b")
        attributes.setFontWeight(700, true);
    else if (element == "i")
        attributes.setFontStyle(2, true);
    else if (element == "u")
        attributes.setUnderline(1, true);
    else if (element == "s")
        attributes.setStrikeThrough(true, true);
    return attributes;
}

// Zero means the element is no style element, which startElement and endElement use as their test.
std::uint32_t flagOf(const String& element)
{
    if (element == "b")
        return TextAttributes::FONT_WEIGHT;
    if (element == "i")
        return TextAttributes::FONT_STYLE;
    if (element == "u")
        return TextAttributes::UNDERLINE;
    if (element == "s")
        return TextAttributes::STRIKE_THROUGH;
    return 0;
}

// The first value of the property as text when it is a text value.
String propertyText(const StyleSheet::Property& property)
{
    // A property without values, or one whose first value is of another kind, counts as not given.
    if (property.values.isEmpty() || property.values[0].kind != StyleSheet::Value::Text)
        return String();
    return property.values[0].text;
}

bool isTagNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

SMILoader::SMILoader(bool languageMode) : languageMode(languageMode) {}

// Releases only cues nobody has taken, since takeCues leaves the list empty.
SMILoader::~SMILoader()
{
    for (GstBuffer* buffer : cues)
        gst_buffer_unref(buffer);
}

// Lower-cased because startElement lower-cases the class of each paragraph before comparing.
// Paragraphs already parsed are not filtered again.
void SMILoader::setClassFilter(const String& className)
{
    classFilter = className.toLowerCase();
}

void SMILoader::parseFile(const String& path, const String& encoding)
{
    parseText(SubtitleLoader::readText(path, encoding));
}

// Estimates the cost from the elements open before the piece is parsed. With html, body, sync and
// p open, "</sync>" is found second from the inside and costs 2 steps, while "</b>" is not found
// and costs 4 + 1 = 5.
std::uint64_t SMILoader::searchSteps(void* parser, const char* piece, std::size_t length)
{
    const htmlParserCtxtPtr context = static_cast<htmlParserCtxtPtr>(parser);
    const int open = context->nameNr;
    std::uint64_t steps = 0;
    for (std::size_t at = 0; at + 1 < length; ++at)
    {
        if (piece[at] != '<')
            continue;
        const bool end = piece[at + 1] == '/';
        std::size_t nameStart = at + (end ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < length && nameEnd - nameStart < 32 && isTagNameChar(piece[nameEnd]))
            ++nameEnd;
        // Lower case, because libxml2's HTML parser keeps the names of its open elements that way.
        const std::string name = String(std::string(piece + nameStart, nameEnd - nameStart)).toLowerCaseAscii().str();
        if (!end)
        {
            // A misplaced <body> is looked for among the open elements.
            if (name == "body")
                steps += static_cast<std::uint64_t>(open);
            continue;
        }
        int distance = 0;
        bool near = false;
        // Looking only at the nearest 64 elements keeps this count from becoming the very
        // quadratic search it is meant to prevent.
        for (int i = open - 1; i >= 0 && distance < kNearSearch; --i, ++distance)
        {
            if (context->nameTab[i] && name == reinterpret_cast<const char*>(context->nameTab[i]))
            {
                near = true;
                break;
            }
        }
        // A tag further out is charged in full: with 100 elements open and the match 70 levels
        // out, 101 steps are counted. The estimate then errs on the high side.
        steps += near ? static_cast<std::uint64_t>(distance + 1) : static_cast<std::uint64_t>(open) + 1;
    }
    return steps;
}

void SMILoader::parseText(const String& text)
{
    htmlSAXHandler handler;
    // Callbacks left null are skipped by libxml2, so comments and other events are not reported.
    // Without a CDATA callback, the content of a style element arrives through onCharacters.
    std::memset(&handler, 0, sizeof(handler));
    handler.startElement = &SMILoader::onStartElement;
    handler.endElement = &SMILoader::onEndElement;
    handler.characters = &SMILoader::onCharacters;
    // The object is passed as user data and comes back as the context of each callback. If no
    // parser can be created, the object simply stays without results.
    htmlParserCtxtPtr context = htmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
    if (!context)
        return;
    htmlCtxtUseOptions(context, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    const char* bytes = text.c_str();
    const std::size_t length = text.length();
    std::uint64_t steps = 0;
    for (std::size_t at = 0; at < length; at += kPieceSize)
    {
        const std::size_t piece = std::min(kPieceSize, length - at);
        // The cost is added before the piece is handed over, so the piece that breaks the limit is
        // never parsed. A text of 2500 bytes goes in as pieces of 1024, 1024 and 452.
        steps += searchSteps(context, bytes + at, piece);
        if (steps > kMaximumSearchSteps)
        {
            OMBRIK_LOG(Warning, "SAMI markup nested too deeply; the file is read only up to byte %zu", at);
            break;
        }
        htmlParseChunk(context, bytes + at, static_cast<int>(piece), 0);
    }
    // Also needed after an early stop: the final call lets libxml2 end the elements still open,
    // and the end of an open sync stores the last cue.
    htmlParseChunk(context, nullptr, 0, 1);
    htmlFreeParserCtxt(context);
    // libxml2 keeps its last error per thread, where later users of the library would otherwise
    // find it.
    xmlResetLastError();
    // Covers a style element whose end was never reported, so its rules are not lost.
    if (inStyle)
        endStyle();
}

void SMILoader::onStartElement(void* context, const unsigned char* name, const unsigned char** attributes)
{
    Foundation::Map<String, String> values;
    // The array alternates names and values and ends with a null name; for an element without
    // attributes libxml2 passes null instead of an array.
    for (int i = 0; attributes && attributes[i]; i += 2)
    {
        const char* value = reinterpret_cast<const char*>(attributes[i + 1]);
        values->emplace(String(reinterpret_cast<const char*>(attributes[i])).toLowerCase(), String(value));
        // Attributes after one without value are not read.
        if (!value)
            break;
    }
    static_cast<SMILoader*>(context)->startElement(String(reinterpret_cast<const char*>(name)).toLowerCase(), values);
}

void SMILoader::onEndElement(void* context, const unsigned char* name)
{
    static_cast<SMILoader*>(context)->endElement(String(reinterpret_cast<const char*>(name)).toLowerCase());
}

void SMILoader::onCharacters(void* context, const unsigned char* text, int length)
{
    if (length > 0)
        static_cast<SMILoader*>(context)->characters(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

void SMILoader::startElement(const String& name, const Foundation::Map<String, String>& attributes)
{
    if (name == "style")
    {
        if (languageMode)
        {
            inStyle = true;
            styleText.clear();
        }
    }
    else if (name == "p")
    {
        String className;
        const auto found = attributes->find("class");
        if (found != attributes->end())
            className = found->second.toLowerCase();
        if (!className.isEmpty())
        {
            // Classes are noted in both modes and before filtering, whether or not the paragraph
            // is used. At the limit, a class already listed is accepted silently.
            if (paragraphClasses.size() < kMaximumClasses)
                paragraphClasses->insert(className);
            else if (!paragraphClasses->count(className))
                OMBRIK_LOG(Debug, "More than %zu paragraph classes; not listing another", kMaximumClasses);
        }
        // Text counts only after a sync with a valid time. With a filter set, a paragraph without
        // a class is left out too.
        paragraphActive = start != -1 && (classFilter.isEmpty() || classFilter == className);
        // A further paragraph in the same cue starts on a new line. Paragraphs of other classes
        // add no break, because they are not active.
        if (paragraphActive && (!currentText.empty() || !runs.isEmpty()))
        {
            currentText += '\n';
            endParagraph();
        }
    }
    else if (name == "sync")
    {
        // Many files never close their sync tags, so the next one ends the cue. This must come
        // before the new time is read, as flushCue resets start.
        flushCue();
        const auto found = attributes->find("start");
        if (found != attributes->end())
        {
            const int milliseconds = found->second.toInt(-1);
            // Milliseconds to nanoseconds: 1500 becomes 1500000000. Widening first avoids an
            // overflow of int, and even the largest int fits. A missing or negative time leaves
            // start at -1, so the paragraphs that follow are ignored.
            if (milliseconds >= 0)
                start = static_cast<std::int64_t>(milliseconds) * 1000000000 / 1000;
        }
    }
    else if (paragraphActive)
    {
        if (flagOf(name))
        {
            // Text before the tag still belongs to the old style, so it is stored before the
            // attributes change.
            flushRun();
            styleStack.push(styleOf(name));
            currentAttributes = styleStack.merged();
        }
        else if (name == "br")
        {
            currentText += '\n';
        }
    }
}

void SMILoader::endElement(const String& name)
{
    if (name == "style")
    {
        if (inStyle)
            endStyle();
    }
    else if (name == "sync")
    {
        flushCue();
    }
    else if (paragraphActive)
    {
        if (name == "p")
        {
            endParagraph();
            // Text between this paragraph and the next one is ignored.
            paragraphActive = false;
        }
        else if (const std::uint32_t flag = flagOf(name))
        {
            // Removing the flag changes only the stack; the collected text is still stored with
            // currentAttributes, which include the style being closed. The merge has to come last
            // because flushRun resets them.
            styleStack.removeFlags(flag);
            flushRun();
            currentAttributes = styleStack.merged();
        }
    }
}

void SMILoader::characters(const char* text, std::size_t length)
{
    if (inStyle)
    {
        // libxml2 hands the style sheet over in pieces; it is parsed whole at its end tag.
        styleText.append(text, length);
        return;
    }
    if (!paragraphActive)
        return;
    // Line breaks of the source are dropped, since br elements and new paragraphs make the lines
    // of a cue. "a\tb\r\n" becomes "a b".
    for (std::size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (c == '\n' || c == '\r')
            continue;
        currentText += c == '\t' ? ' ' : c;
    }
}

void SMILoader::endStyle()
{
    inStyle = false;
    // Style sheets in SAMI are commonly wrapped in HTML comment marks, which arrive here as plain
    // text and would get in the way of the rules.
    removeAll(styleText, "<!--");
    removeAll(styleText, "-->");
    removeAll(styleText, "Generated by KMPlayer");
    StyleSheet sheet;
    parseStyleSheet(sheet, styleText.c_str());
    parseLanguageStyles(sheet);
    // A later style element starts afresh, while the classes already found stay in styleClasses.
    styleText.clear();
}

// Does nothing without text. Otherwise the attributes are reset along with it, so a caller that
// goes on within the paragraph must merge them again from the stack.
void SMILoader::flushRun()
{
    if (currentText.empty())
        return;
    AttributedText::Run run;
    run.setAttributes(currentAttributes);
    run.setText(currentText);
    runs.append(run);
    currentAttributes = TextAttributes();
    currentText.clear();
}

// Styles left open end with their paragraph and do not reach into the next.
void SMILoader::endParagraph()
{
    flushRun();
    styleStack.clear();
}

void SMILoader::flushCue()
{
    // Runs at both the start and the end of a sync; the second call finds -1 and stores nothing
    // twice.
    if (start == -1)
        return;
    endParagraph();
    GstBuffer* buffer = nullptr;
    // Language mode reads only the classes: its cues would be thrown away.
    if (!languageMode && runs.size() == 1)
    {
        // A lone blank run is SAMI's usual way to clear the screen. It becomes a buffer without
        // content but with a time, while a cue with no runs at all gives no buffer.
        String text = runs->front().getText().trim();
        text.replaceAll("\xC2\xA0", "");
        // The form with the semicolon goes first, or a stray ";" would remain and the cue would
        // not count as blank.
        text.replaceAll("&nbsp;", "");
        text.replaceAll("&nbsp", "");
        if (text.isEmpty())
            buffer = gst_buffer_new();
    }
    if (!languageMode && !buffer && !runs.isEmpty())
        buffer = AttributedText::toBuffer(runs);
    if (buffer)
    {
        GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(start);
        cues.append(buffer);
    }
    start = -1;
    runs->clear();
}

void SMILoader::parseLanguageStyles(const StyleSheet& styleSheet)
{
    for (const StyleSheet::RuleSet& ruleSet : styleSheet.ruleSets)
    {
        String className;
        for (const StyleSheet::Selector& selector : ruleSet.selectors)
        {
            for (const StyleSheet::SelectorSegment& segment : selector.segments)
            {
                if (!segment.classes.isEmpty())
                {
                    className = segment.classes[0];
                    break;
                }
            }
        }
        // Rules for plain elements or ids name no language class and are passed over.
        if (className.isEmpty())
            continue;
        // A later rule set for the same class replaces this entry whole.
        LanguageEntry entry;
        entry.className = className.toLowerCase();
        for (const StyleSheet::Property& property : ruleSet.properties)
        {
            const String name = property.name.toLowerCase();
            if (name == "name")
                entry.languageName = propertyText(property);
            else if (name == "lang")
                entry.languageCode = propertyText(property);
        }
        // The language table is searched by the part before the dash: "en-US" is looked up as
        // "en".
        const String::size_type dash = entry.languageCode.find('-');
        if (dash != String::npos)
            entry.languageCode = entry.languageCode.substr(0, dash);
        // Keeps just one of the two: a known code drops the name, while an unknown code is dropped
        // and stands in as the name if none was given.
        if (Language::forCode(entry.languageCode).isUndefined())
        {
            if (entry.languageName.isEmpty())
                entry.languageName = entry.languageCode;
            entry.languageCode = String();
        }
        else
        {
            entry.languageName = String();
        }
        (*styleClasses)[entry.className] = entry;
    }
}

Foundation::List<SMILoader::LanguageEntry> SMILoader::languageEntries() const
{
    Foundation::List<LanguageEntry> entries;
    // Classes that only the style sheet mentions are left out, as no paragraph uses them. A used
    // class "encc" without a rule is listed under the name "ENCC".
    for (const String& className : paragraphClasses)
    {
        const auto found = styleClasses->find(className);
        if (found != styleClasses->end())
        {
            entries.append(found->second);
            continue;
        }
        LanguageEntry entry;
        entry.className = className;
        entry.languageName = className.toUpperCase();
        entries.append(entry);
    }
    return entries;
}

Foundation::List<GstBuffer*> SMILoader::takeCues()
{
    Foundation::List<GstBuffer*> taken;
    // Swapping leaves the member empty, so the destructor does not release these buffers and a
    // second call returns none of them.
    taken.swap(cues);
    return taken;
}

} // namespace Ombrik::Talveen::Subtitles
