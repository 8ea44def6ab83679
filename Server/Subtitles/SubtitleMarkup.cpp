/*
 * Turns tagged cue text into runs of uniformly styled text in one forward pass, without going
 * back. parseMarkup copies plain text in bulk and, from a "<" on, tracks every tag form that is
 * still possible as one bit of a set. At a ">" it hands the completed forms to MarkupRunBuilder,
 * which holds the collected bytes and the stack of open styles. The builder must emit the
 * collected bytes before a style changes, since a run takes the styles in force at the moment it
 * is emitted.
 */
#include "Server/Subtitles/SubtitleMarkup.h"

#include "Server/Subtitles/TextStyleStack.h"

#include <glib.h>

#include <cstring>
#include <string>

namespace Ombrik::Talveen::Subtitles {

namespace {

// States of the tag scanner, one bit each: the scanner follows every tag form that can
// still match, so its state is a set of these.
enum State : std::uint32_t
{
    Text = 1u << 0,
    AfterOpen = 1u << 1,    // "<" directly before: "/" may follow
    OpenSpace = 1u << 2,    // "<" WS*
    Unknown = 1u << 3,      // "<" and bytes other than ">" and LF
    OpenB = 1u << 4,        // "<" WS* "b" WS*
    OpenI = 1u << 5,
    OpenU = 1u << 6,
    FontF = 1u << 7,        // "<" WS* "f"
    FontO = 1u << 8,
    FontN = 1u << 9,
    FontSpace = 1u << 10,   // ... "font" WS*
    ColorC = 1u << 11,
    ColorO = 1u << 12,
    ColorL = 1u << 13,
    ColorO2 = 1u << 14,
    ColorSpace = 1u << 15,  // ... "color" WS*
    EqualsSpace = 1u << 16, // ... "=" WS*
    QuoteOpened = 1u << 17, // ... '"', the value still empty
    Value = 1u << 18,       // ... '"' and value bytes
    QuoteClosed = 1u << 19, // ... the closing '"' WS*
    CloseSpace = 1u << 20,  // "</" WS*
    CloseB = 1u << 21,      // "</" WS* "b" WS*
    CloseI = 1u << 22,
    CloseU = 1u << 23
};

// What a ">" completes, as bits because one byte can complete several forms: "<b>" raises both
// DoOpenBold and DoDrop. DoDrop has no branch of its own; it only makes the set non-zero, so that
// scanning returns to Text.
enum Action : std::uint32_t
{
    DoOpenBold = 1u << 0,
    DoOpenItalic = 1u << 1,
    DoOpenUnderline = 1u << 2,
    DoOpenColor = 1u << 3,
    DoCloseBold = 1u << 4,
    DoCloseItalic = 1u << 5,
    DoCloseUnderline = 1u << 6,
    DoDrop = 1u << 7
};

// Fixed ASCII bytes, whatever the locale. LF is among them, so "<b", a line break and ">" still
// open bold.
bool isSpace(unsigned char c)
{
    return (c >= 9 && c <= 13) || c == 32;
}

// The working state of one parse: the run being collected, the open styles and the output.
class MarkupRunBuilder
{
public:
    explicit MarkupRunBuilder(Foundation::List<AttributedText::Run>& output) : output(output) {}

    void appendChar(char c) { pending.push_back(c); }
    void appendText(const char* bytes, std::size_t count) { pending.append(bytes, count); }

    // Emits the collected bytes as one run under the current styles, or nothing when there are
    // none, so adjacent tags make no empty runs. UTF-8 is checked on the whole run; runs are split
    // only at tags, whose ends are ASCII, so no valid character is cut in two.
    void flush()
    {
        if (pending.empty())
            return;
        AttributedText::Run run;
        run.setAttributes(styles.merged());
        if (g_utf8_validate(pending.data(), static_cast<gssize>(pending.size()), nullptr))
        {
            run.setText(Foundation::String(std::move(pending)));
        }
        else
        {
            gchar* valid = g_utf8_make_valid(pending.data(), static_cast<gssize>(pending.size()));
            run.setText(Foundation::String(valid));
            g_free(valid);
        }
        output.append(run);
        // A moved-from string has an unspecified value, so it is cleared before the next run is
        // collected.
        pending.clear();
    }

    // Opens a layer; false, doing nothing, when the stack is full.
    bool open(const TextAttributes& layer)
    {
        // Tested before the flush, so a refused tag does not split the run.
        if (styles.depth() >= TextStyleStack::kMaximumDepth)
            return false;
        flush();
        styles.push(layer);
        return true;
    }

    void openBold()
    {
        TextAttributes layer;
        layer.setFontWeight(700, true);
        openOrKeep(layer);
    }

    void openItalic()
    {
        TextAttributes layer;
        layer.setFontStyle(2, true);
        openOrKeep(layer);
    }

    void openUnderline()
    {
        TextAttributes layer;
        layer.setUnderline(1, true);
        openOrKeep(layer);
    }

    // Flushes even when no layer follows, so a colour tag with an unreadable value still ends the
    // run. When the stack is full the tag is dropped, not kept as text as the other opening tags
    // are.
    void openColor(const char* input)
    {
        flush();
        Color color;
        // The end can lie before the start when two tags overlap. In <font color="a><font color=">
        // the last quote, at 27, ends the first value, and the ">" at 28 is taken as the start of
        // a second one before the action runs. The comparison keeps the unsigned difference from
        // wrapping.
        if (valueEnd > valueStart && color.parse(Foundation::String(input + valueStart, valueEnd - valueStart)))
        {
            TextAttributes layer;
            layer.setForegroundColor(color, true);
            open(layer);
        }
    }

    // Closing goes by attribute, not by the layer opened last, so tags need not be nested
    // properly.
    void close(std::uint32_t flag)
    {
        flush();
        styles.removeFlags(flag);
    }

    // Must be called before the open methods, which fall back on these bounds when the stack is
    // full.
    void setTag(const char* begin, const char* end)
    {
        tagBegin = begin;
        tagEnd = end;
    }
    void setValueStart(std::size_t position) { valueStart = position; }
    void setValueEnd(std::size_t position) { valueEnd = position; }

private:
    // A refused tag's own bytes, from "<" to ">", join the text being collected.
    void openOrKeep(const TextAttributes& layer)
    {
        if (!open(layer))
            appendText(tagBegin, static_cast<std::size_t>(tagEnd - tagBegin));
    }

    Foundation::List<AttributedText::Run>& output;
    std::string pending;
    TextStyleStack styles;
    // Offsets into the parsed text; the end is that of the closing quote, so it is exclusive.
    std::size_t valueStart = 0;
    std::size_t valueEnd = 0;
    // Pointers into the parsed text, which must outlive the builder.
    const char* tagBegin = nullptr;
    const char* tagEnd = nullptr;
};

} // namespace

// For "a<b>c", "a" is collected, "<" starts three forms, "b" leaves OpenB and Unknown, and ">"
// emits "a" and opens bold; the final flush emits "c" in bold.
Foundation::List<AttributedText::Run> parseMarkup(const Foundation::String& text)
{
    Foundation::List<AttributedText::Run> runs;
    MarkupRunBuilder builder(runs);
    const char* input = text.c_str();
    const std::size_t length = std::strlen(input);
    const char* tagStart = input;
    std::uint32_t state = Text;
    std::size_t position = 0;
    while (position < length)
    {
        // Equality, not a bit test: Text can be live beside an unfinished form. After <font
        // color="a> the ">" has ended the unknown tag, yet the quoted value is still open, so each
        // further byte must go through both below.
        if (state == Text)
        {
            // Plain text up to the next tag in one step.
            const void* found = std::memchr(input + position, '<', length - position);
            const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - input) : length;
            builder.appendText(input + position, end - position);
            if (!found)
                break;
            tagStart = input + end;
            state = AfterOpen | OpenSpace | Unknown;
            position = end + 1;
            continue;
        }

        const unsigned char c = static_cast<unsigned char>(input[position]);
        const bool space = isSpace(c);
        std::uint32_t next = 0;
        std::uint32_t actions = 0;
        // Keeps a form alive across white space. AfterOpen is never passed here, so "/" must
        // directly follow "<", while OpenSpace allows blanks before a letter.
        const auto stay = [&](State s) {
            if ((state & s) && space)
                next |= s;
        };
        // Compares the exact byte, so "<B>" matches only Unknown and is dropped.
        const auto letter = [&](State from, char expected, State to) {
            if ((state & from) && c == static_cast<unsigned char>(expected))
                next |= to;
        };
        const auto accept = [&](State from, std::uint32_t action) {
            if ((state & from) && c == '>')
                actions |= action;
        };

        // Reached only when Text is live together with another form. The byte is collected before
        // any action of the same byte, so a ">" that is text here falls into the run before the
        // style change.
        if (state & Text)
        {
            if (c == '<')
            {
                next |= AfterOpen | OpenSpace | Unknown;
                tagStart = input + position;
            }
            else
            {
                builder.appendChar(static_cast<char>(c));
                next |= Text;
            }
        }
        letter(AfterOpen, '/', CloseSpace);
        // Runs beside the known forms and swallows any tag up to its ">". A second "<" is just
        // another byte of it, so "<<b>" is dropped whole. "</font>" fits no closing form and ends
        // here too.
        if (state & Unknown)
        {
            if (c == '>')
                actions |= DoDrop;
            else if (c != '\n')
                next |= Unknown;
        }
        stay(OpenSpace);
        letter(OpenSpace, 'b', OpenB);
        letter(OpenSpace, 'i', OpenI);
        letter(OpenSpace, 'u', OpenU);
        letter(OpenSpace, 'f', FontF);
        stay(OpenB);
        stay(OpenI);
        stay(OpenU);
        accept(OpenB, DoOpenBold);
        accept(OpenI, DoOpenItalic);
        accept(OpenU, DoOpenUnderline);
        letter(FontF, 'o', FontO);
        letter(FontO, 'n', FontN);
        letter(FontN, 't', FontSpace);
        stay(FontSpace);
        letter(FontSpace, 'c', ColorC);
        letter(ColorC, 'o', ColorO);
        letter(ColorO, 'l', ColorL);
        letter(ColorL, 'o', ColorO2);
        letter(ColorO2, 'r', ColorSpace);
        stay(ColorSpace);
        letter(ColorSpace, '=', EqualsSpace);
        stay(EqualsSpace);
        letter(EqualsSpace, '"', QuoteOpened);
        // An empty value has no transition, so a tag with color="" is left to Unknown and dropped.
        if ((state & QuoteOpened) && c != '"')
        {
            next |= Value;
            builder.setValueStart(position);
        }
        if (state & Value)
        {
            if (c != '"')
            {
                next |= Value;
            }
            else
            {
                next |= QuoteClosed;
                builder.setValueEnd(position);
            }
        }
        stay(QuoteClosed);
        accept(QuoteClosed, DoOpenColor);
        stay(CloseSpace);
        letter(CloseSpace, 'b', CloseB);
        letter(CloseSpace, 'i', CloseI);
        letter(CloseSpace, 'u', CloseU);
        stay(CloseB);
        stay(CloseI);
        stay(CloseU);
        accept(CloseB, DoCloseBold);
        accept(CloseI, DoCloseItalic);
        accept(CloseU, DoCloseUnderline);

        if (actions)
        {
            next |= Text;
            // The end is one past the ">", so a tag kept as text is complete.
            builder.setTag(tagStart, input + position + 1);
            if (actions & DoOpenColor)
                builder.openColor(input);
            if (actions & DoOpenBold)
                builder.openBold();
            if (actions & DoOpenItalic)
                builder.openItalic();
            if (actions & DoOpenUnderline)
                builder.openUnderline();
            if (actions & DoCloseBold)
                builder.close(TextAttributes::FONT_WEIGHT);
            if (actions & DoCloseItalic)
                builder.close(TextAttributes::FONT_STYLE);
            if (actions & DoCloseUnderline)
            {
                // The second call finds nothing left to emit, so the two closings split the text
                // only once.
                builder.close(TextAttributes::UNDERLINE);
                builder.close(TextAttributes::FOREGROUND_COLOR);
            }
        }
        // No tag form can match any more: the rest of the input is lost.
        if (next == 0)
            break;
        state = next;
        ++position;
    }
    // Emits the text since the last style change. A tag still open at the end is lost: "a<b" gives
    // just "a".
    builder.flush();
    return runs;
}

} // namespace Ombrik::Talveen::Subtitles
