/*
 * Turns subtitle text of several formats into runs, each a piece of text with its own attributes,
 * and turns runs back into WebVTT cue text. ASS lines are rewritten as tagged text and handed to
 * parseMarkup, while Pango markup is read node by node with a stack holding the merged attributes
 * of the open style elements. Text gathers in one string and becomes a run when a style tag begins
 * or ends. For WebVTT, each run's attributes are compared with those of the run before, and only
 * the differences become tags.
 */
#include "Server/Subtitles/MarkupConverter.h"

#include "Server/Foundation/XMLReader.h"
#include "Server/Subtitles/SubtitleMarkup.h"
#include "Server/Subtitles/TextAttributeWords.h"

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>

#include <vector>

namespace Ombrik::Talveen::Subtitles {

using Foundation::String;
using Runs = Foundation::List<AttributedText::Run>;

namespace {

// Matches from a "{" to the next "}", line breaks included, so text between two blocks is never
// swallowed. An opening brace without a closing one does not match and stays in the text.
const Poco::RegularExpression kOverrideBlock(R"(\{[^\}]*\})", Poco::RegularExpression::RE_UTF8, true);

// Parse option for runsFromPangoMarkup, whose loop takes text only from text nodes: an entity left
// as a reference node of its own would be missing from the cue.
constexpr int kSubstituteEntities = 2;

// Elements outside this list, the added root among them, leave the attribute stack alone, but the
// text inside them is still collected.
bool isStyleElement(const String& name)
{
    for (const char* known : {"span", "b", "big", "i", "s", "sub", "sup", "small", "tt", "u"})
    {
        if (name == known)
            return true;
    }
    return false;
}

// Relative sizes are steps from -3 to 3, counted from the parent's step, or from 0 when the parent
// has none. Three nested "larger" give 1, 2 and 3; a fourth sets nothing, so merging keeps the
// inherited 3.
void applySize(TextAttributes& attributes, const TextAttributes& parent, const String& value)
{
    // A non-zero number is an absolute size. Zero is also what toInt gives here for text that is
    // no number, so such values go on to the words below.
    const int absolute = value.toInt(0);
    if (absolute != 0)
    {
        attributes.setFontSizeAbsolute(absolute, true);
        return;
    }
    const String word = value.toLowerCase();
    const int step = parent.hasFlags(TextAttributes::FONT_SIZE_RELATIVE) ? parent.getFontSizeRelative() : 0;
    if (word == "smaller")
    {
        if (step > -3)
            attributes.setFontSizeRelative(step - 1, true);
    }
    else if (word == "larger")
    {
        if (step < 3)
            attributes.setFontSizeRelative(step + 1, true);
    }
    else
        attributes.setFontSizeRelative(parseFontSize(word), true);
}

// The setter comes as a member pointer, so one function serves text, background and underline
// colours. A colour that cannot be parsed sets nothing, and the inherited one stays in force.
void applyColour(const String& value, TextAttributes& attributes, void (TextAttributes::*set)(const Color&, bool))
{
    Color colour;
    if (colour.parse(value))
        (attributes.*set)(colour, true);
}

// The attributes the element sets of its own.
TextAttributes elementAttributes(const Foundation::XMLReader& reader, const String& name, const TextAttributes& parent)
{
    // Starts empty rather than as a copy of the parent, which is read only for relative sizes; the
    // caller merges the result over the inherited attributes.
    TextAttributes attributes;
    if (name == "b")
        attributes.setFontWeight(700, true);
    else if (name == "big")
        applySize(attributes, parent, "larger");
    else if (name == "i")
        attributes.setFontStyle(2, true);
    else if (name == "s")
        attributes.setStrikeThrough(true, true);
    else if (name == "sub" || name == "sup")
    {
        // Subscript and superscript are one size step smaller than their parent as well as
        // shifted, so nested ones shrink further until the step reaches -3.
        applySize(attributes, parent, "smaller");
        attributes.setRise(name == "sub" ? -5000 : 5000, true);
    }
    else if (name == "small")
        applySize(attributes, parent, "smaller");
    else if (name == "tt")
        attributes.setFontFamily("Monospace", true);
    else if (name == "u")
        attributes.setUnderline(1, true);
    else if (name == "span")
    {
        // Applies every listed spelling that is present, in list order, so the last one wins: with
        // both "foreground" and "color" given, a valid "color" decides.
        const auto each = [&](std::initializer_list<const char*> names, auto apply) {
            for (const char* attribute : names)
            {
                if (reader.hasAttribute(attribute))
                    apply(reader.getAttribute(attribute));
            }
        };
        each({"font", "font_desc"}, [&](const String& v) { attributes.setFontDescription(v, true); });
        each({"font_family", "face"}, [&](const String& v) { attributes.setFontFamily(v, true); });
        each({"font_size", "size"}, [&](const String& v) { applySize(attributes, parent, v); });
        each({"font_style", "style"}, [&](const String& v) { attributes.setFontStyle(parseFontStyle(v), true); });
        each({"font_weight", "weight"}, [&](const String& v) { attributes.setFontWeight(parseFontWeight(v), true); });
        each({"font_variant", "variant"}, [&](const String& v) { attributes.setFontVariant(parseFontVariant(v), true); });
        each({"font_stretch", "stretch"}, [&](const String& v) { attributes.setFontStretch(parseFontStretch(v), true); });
        each({"foreground", "fgcolor", "color"},
             [&](const String& v) { applyColour(v, attributes, &TextAttributes::setForegroundColor); });
        each({"background", "bgcolor"}, [&](const String& v) { applyColour(v, attributes, &TextAttributes::setBackgroundColor); });
        each({"underline"}, [&](const String& v) { attributes.setUnderline(parseUnderline(v), true); });
        each({"underline_color"}, [&](const String& v) { applyColour(v, attributes, &TextAttributes::setUnderlineColor); });
        each({"rise"}, [&](const String& v) { attributes.setRise(v.toInt(0), true); });
        each({"strikethrough"}, [&](const String& v) { attributes.setStrikeThrough(v.toBool(), true); });
        each({"fallback"}, [&](const String& v) { attributes.setFallback(v.toBool(), true); });
        each({"lang"}, [&](const String& v) { attributes.setLanguage(v, true); });
        each({"letter_spacing"}, [&](const String& v) { attributes.setLetterSpacing(v.toInt(0), true); });
        each({"gravity"}, [&](const String& v) { attributes.setGravity(parseGravity(v), true); });
        each({"gravity_hint"}, [&](const String& v) { attributes.setGravityHint(parseGravityHint(v), true); });
    }
    return attributes;
}

// Closes the text collected so far as one run and empties the string for the next. Adjacent tags
// such as "<b><i>" leave no text between them and so produce no empty run.
void appendRun(Runs& runs, const TextAttributes& attributes, std::string& text)
{
    if (text.empty())
        return;
    AttributedText::Run run;
    run.setAttributes(attributes);
    run.setText(text);
    runs.append(run);
    text.clear();
}

// Makes one line fit for WebVTT cue text, where an empty line would end the cue: such a line
// becomes a no-break space and leaves here as "&nbsp;".
String escapeLine(String line)
{
    if (line.isEmpty())
        line = "\xC2\xA0";
    // The ampersand has to go first. Were it replaced after "<", the new "&lt;" would turn into
    // "&amp;lt;" and show as literal text.
    line.replaceAll("&", "&amp;");
    line.replaceAll("<", "&lt;");
    line.replaceAll(">", "&gt;");
    line.replaceAll("\xE2\x80\x8E", "&lrm;");
    line.replaceAll("\xE2\x80\x8F", "&rlm;");
    line.replaceAll("\xC2\xA0", "&nbsp;");
    return line;
}

} // namespace

Runs MarkupConverter::runsFromASS(const String& line)
{
    // The Text field is the ninth, at index 8, so a shorter result has nothing to show.
    const Foundation::Vector<String> fields = line.split(',', 9);
    if (fields.size() < 9)
        return Runs();
    String text = fields[8];
    if (text.contains("\\p1"))
        return Runs();
    // These blocks must become tags before the remaining override blocks are cut, or their styling
    // would be lost with them. "{\an8}{\i1}Hi{\i0}" turns into "{\an8}<i>Hi</i>" here and into
    // "<i>Hi</i>" after the cut. Only blocks holding exactly one of these overrides match.
    const char* const replacements[][2] = {
        {"\\n", "\n"},       {"\\N", "\n"},       {"\\h", "\xC2\xA0"}, {"{\\i1}", "<i>"},    {"{\\i0}", "</i>"},
        {"{\\b800}", "<b>"}, {"{\\b700}", "<b>"}, {"{\\b600}", "<b>"}, {"{\\b500}", "<b>"},  {"{\\b400}", "</b>"},
        {"{\\b300}", "</b>"}, {"{\\b200}", "</b>"}, {"{\\b100}", "</b>"}, {"{\\b0}", "</b>"}, {"{\\u1}", "<u>"},
        {"{\\u0}", "</u>"},  {"{\\s1}", "<s>"},   {"{\\s0}", "</s>"},
    };
    for (const auto& replacement : replacements)
        text.replaceAll(replacement[0], replacement[1]);
    std::string plain = text.str();
    try
    {
        kOverrideBlock.subst(plain, "", Poco::RegularExpression::RE_GLOBAL);
    }
    catch (const Poco::RegularExpressionException&)
    {
        // Not UTF-8: override blocks are cut out by hand.
        std::string kept;
        for (std::size_t at = 0; at < plain.size(); ++at)
        {
            // Follows the same rule as the expression. In "a{x}b" the brace at 1 closes at 3, the
            // loop goes on at 4 and "ab" is left; an unclosed brace is copied.
            const std::size_t close = plain[at] == '{' ? plain.find('}', at) : std::string::npos;
            if (close != std::string::npos)
                at = close;
            else
                kept += plain[at];
        }
        plain = kept;
    }
    return parseMarkup(plain);
}

Runs MarkupConverter::runsFromPangoMarkup(const String& markup)
{
    // XML needs a single root element, while markup may be bare text or several elements side by
    // side.
    String wrapped = "<root>" + markup + "</root>";
    wrapped.replaceAll("\r\n", "\n");
    Runs runs;
    bool failed = false;
    try
    {
        Foundation::XMLReader reader = Foundation::XMLReader::fromMemory(wrapped, String(), "UTF-8", kSubstituteEntities);
        // The effective attributes of each open element: its own over its parent's.
        std::vector<TextAttributes> stack;
        TextAttributes effective;
        std::string text;
        while (reader.read(false))
        {
            const int type = reader.nodeType();
            if (type == 1 || type == 15)
            {
                const String name = reader.getName();
                if (!isStyleElement(name))
                    continue;
                if (type == 1)
                {
                    // The reader reports no end for an element such as "<b/>". Pushing it would
                    // leave an entry that nothing pops, and its style would spread over the text
                    // that follows.
                    if (reader.isEmptyElement())
                        continue;
                    TextAttributes next = effective;
                    // Deeper elements add nothing of their own.
                    if (stack.size() < kMaximumDepth)
                        next.merge(elementAttributes(reader, name.toLowerCase(), effective));
                    // Pushed even beyond the depth limit, where it is a plain copy of the
                    // inherited attributes, so that each end tag still pops its own entry.
                    stack.push_back(next);
                }
                else if (!stack.empty())
                    stack.pop_back();
                // The collected text came before this tag, so it is stored with the old attributes
                // before they change. "a<b>b</b>" gives "a" unstyled, then "b" with weight 700.
                appendRun(runs, effective, text);
                effective = stack.empty() ? TextAttributes() : stack.back();
            }
            else if (type == 3)
                text += reader.getValue().str();
        }
        appendRun(runs, effective, text);
        failed = reader.hasError();
    }
    catch (const Poco::Exception&)
    {
        failed = true;
    }
    // Runs read before the error are discarded and the markup is parsed anew from the start,
    // without the added root, so no text appears twice.
    if (failed)
        return parseMarkup(markup);
    return runs;
}

Runs MarkupConverter::runsFromPlainText(const String& text)
{
    // Unlike the markup path, this gives a run even for empty text.
    AttributedText::Run run;
    run.setText(text);
    Runs runs;
    runs.append(run);
    return runs;
}

String MarkupConverter::runsToWebVTT(const Runs& runs)
{
    // The leading line feed also serves as the mark for "nothing written" in the last line of the
    // method.
    std::string result = "\n";
    TextAttributes previous;
    for (const AttributedText::Run& run : runs)
    {
        // The first part holds attributes that are new or different, the second those the run no
        // longer has. The first run is compared with default attributes. A first run "Hi" of
        // weight 700 gives "<b>&lrm;Hi" after the line feed.
        const auto difference = TextAttributes::difference(previous, run.getAttributes());
        previous = run.getAttributes();
        const TextAttributes& changed = difference.first;
        const TextAttributes& removed = difference.second;
        // A weight of 400 or less counts as not bold, so a change from 700 to 400 closes the tag
        // just as dropping the weight does.
        if (changed.hasFlags(TextAttributes::FONT_WEIGHT))
            result += changed.getFontWeight() > 400 ? "<b>" : "</b>";
        if (removed.hasFlags(TextAttributes::FONT_WEIGHT))
            result += "</b>";
        if (changed.hasFlags(TextAttributes::FONT_STYLE))
            result += changed.getFontStyle() != 0 ? "<i>" : "</i>";
        if (removed.hasFlags(TextAttributes::FONT_STYLE))
            result += "</i>";
        if (changed.hasFlags(TextAttributes::UNDERLINE))
            result += changed.getUnderline() != 0 ? "<u>" : "</u>";
        if (removed.hasFlags(TextAttributes::UNDERLINE))
            result += "</u>";
        const Foundation::Vector<String> lines = run.getText().split('\n');
        bool first = true;
        for (const String& line : lines)
        {
            if (!first)
                result += '\n';
            first = false;
            result += "&lrm;" + escapeLine(line).str();
        }
    }
    return result == "\n" ? String() : String(result);
}

} // namespace Ombrik::Talveen::Subtitles
