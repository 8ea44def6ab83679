// The CSS reader behind parseStyleSheet: one pass over the text, character by character,
// calling the named actions of ParserState that build the model. Declarations it cannot read
// are skipped with a warning; a rule set whose selectors cannot be read (or that is followed
// by a stray character) is read again once as a declaration outside any rule set.

#include "Server/Subtitles/StyleSheet.h"

#include "Server/Core/Logging/EscapedText.h"
#include "Server/Core/Logging/Logging.h"

#include <cmath>
#include <cstring>
#include <string>

OMBRIK_DEFINE_FILE_LOGGER("subtitle.parser")

namespace Ombrik::Talveen::Subtitles {

namespace {

using Foundation::String;

// Tokens come from the sheet and can hold control characters, for instance the line feed that
// readEscape stores for "\n"; unescaped they would break up a log line.
std::string escaped(const std::string& text)
{
    return Logging::escapeControlCharacters(text);
}

bool isSpace(char c)
{
    // False for the '\0' that peek gives at the end of the text, so loops that skip white space
    // stop there.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isNameStart(char c)
{
    // Bytes from 128 up count as name characters, which keeps multi-byte UTF-8 letters whole. The
    // cast is needed because char may be signed.
    const unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || u >= 128;
}

bool isNameChar(char c)
{
    return isNameStart(c) || isDigit(c);
}

// Characters at which a rule set (its first selector segment) may begin.
bool isSegmentStart(char c)
{
    return c == '#' || c == '*' || c == '.' || c == ':' || c == '[' || c == '\\' || isNameStart(c);
}

// Turns one colour argument into 0 to 255, rounding to nearest and clamping: "50%" is 127.5 and
// gives 128, "300" gives 255, "-5" gives 0, and text that is no number gives 0.
std::uint8_t colourByte(const String& part)
{
    String number = part;
    bool percent = false;
    if (number.endsWith("%"))
    {
        number = number.substr(0, number.length() - 1);
        percent = true;
    }
    double x = number.trim().toDouble(0);
    if (percent)
        x = x * 255 / 100;
    // NaN would pass both comparisons below as false, and converting it to an integer is
    // undefined.
    if (std::isnan(x))
        return 0;
    x = std::floor(x + 0.5);
    return static_cast<std::uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x);
}

} // namespace

// The state of one parse and the actions that fill the style sheet.
class ParserState
{
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    explicit ParserState(StyleSheet& sheet) : styleSheet(sheet) {}

    // Remembers where the rule set starts, so that giveUp can go back there. Clearing ruleSet
    // matters on that second reading too: with no selectors left, endProperty files the
    // declaration under the sheet itself.
    void beginRuleSet(std::size_t position)
    {
        OMBRIK_LOG(Debug, "beginRuleSet");
        ruleStart = position;
        ruleSet = StyleSheet::RuleSet();
    }

    // Moves the finished rule set into the sheet. Until this call nothing of its selectors is
    // visible there, so a rule set that is given up or cut off by the end of the text leaves no
    // entry.
    void endRuleSet()
    {
        ruleStart = kNone;
        if (ruleSet.selectors.isEmpty() && ruleSet.properties.isEmpty())
        {
            OMBRIK_LOG(Debug, "endRuleSet (empty - ignoring)");
            return;
        }
        OMBRIK_LOG(Debug, "endRuleSet");
        styleSheet.ruleSets->push_back(ruleSet);
        ruleSet = StyleSheet::RuleSet();
    }

    void beginSelector()
    {
        OMBRIK_LOG(Debug, "beginSelector");
        selector = StyleSheet::Selector();
    }

    // Runs at "," or "{", after the last segment has been added; the selector is copied, and
    // beginSelector then clears it for the next one.
    void endSelector()
    {
        if (selector.segments.isEmpty())
        {
            OMBRIK_LOG(Debug, "endSelector (empty - ignoring");
            return;
        }
        OMBRIK_LOG(Debug, "endSelector");
        ruleSet.selectors->push_back(selector);
    }

    void beginSelectorSegment()
    {
        OMBRIK_LOG(Debug, "beginSelectorSegment");
        segment = StyleSheet::SelectorSegment();
    }

    void endSelectorSegment()
    {
        if (segment.name.isEmpty() && segment.id.isEmpty() && segment.classes.isEmpty()
            && segment.pseudoClasses.isEmpty())
        {
            OMBRIK_LOG(Debug, "endSelectorSegment (empty - ignoring)");
            return;
        }
        OMBRIK_LOG(Debug, "endSelectorSegment");
        selector.segments->push_back(segment);
    }

    // Like the other actions that use the token, this must run before the next read, which
    // overwrites it.
    void setSelectorSegmentName()
    {
        OMBRIK_LOG(Debug, "setSelectorSegmentName ('%s')", escaped(token).c_str());
        segment.name = token;
    }

    void setSelectorSegmentId()
    {
        OMBRIK_LOG(Debug, "setSelectorSegmentId ('%s')", escaped(token).c_str());
        segment.id = token;
    }

    void addSelectorSegmentClass()
    {
        OMBRIK_LOG(Debug, "addSelectorSegmentClass ('%s')", escaped(token).c_str());
        segment.classes->push_back(token);
    }

    void addSelectorSegmentPseudoClass()
    {
        OMBRIK_LOG(Debug, "addSelectorSegmentPseudoClass ('%s')", escaped(token).c_str());
        segment.pseudoClasses->push_back(token);
    }

    void addSelectorSegmentAttribute()
    {
        OMBRIK_LOG(Debug, "addSelectorSegmentAttribute ('%s')", escaped(token).c_str());
        segment.attributes->push_back(token);
    }

    void beginProperty()
    {
        OMBRIK_LOG(Debug, "beginProperty");
        property = StyleSheet::Property();
    }

    void setPropertyName()
    {
        OMBRIK_LOG(Debug, "setPropertyName ('%s')", escaped(token).c_str());
        property.name = token;
    }

    // Decides where a declaration goes: nowhere without a name or a value, to the sheet when the
    // current rule set has no selectors, otherwise to the rule set. It also runs after an error
    // inside a block, so values read before the error are kept.
    void endProperty()
    {
        if (property.name.isEmpty() || property.values.isEmpty())
        {
            OMBRIK_LOG(Debug, "endProperty (empty - ignoring)");
        }
        else if (ruleSet.selectors.isEmpty())
        {
            OMBRIK_LOG(Debug, "endProperty (adding root property)");
            styleSheet.properties->push_back(property);
        }
        else
        {
            OMBRIK_LOG(Debug, "endProperty");
            ruleSet.properties->push_back(property);
        }
        property = StyleSheet::Property();
    }

    void addStringPropertyValue()
    {
        // An empty string adds no value, so a declaration whose single value is "" ends up without
        // values and is dropped by endProperty. A name made up of numeric escapes also arrives
        // here empty.
        if (token.empty())
            return;
        OMBRIK_LOG(Debug, "addStringPropertyValue ('%s')", escaped(token).c_str());
        StyleSheet::Value value;
        value.reset(StyleSheet::Value::Text);
        value.text = token;
        property.values->push_back(value);
    }

    // Expects the number in its own field and the unit, or nothing, in the token: "12px" arrives
    // as 12 and "px".
    void addNumberPropertyValue()
    {
        OMBRIK_LOG(Debug, "addNumberPropertyValue (%f, unit: '%s')", number, escaped(token).c_str());
        StyleSheet::Value value;
        value.reset(StyleSheet::Value::Number);
        value.number = number;
        value.unit = token;
        property.values->push_back(value);
        token.clear();
    }

    void addPercentagePropertyValue()
    {
        OMBRIK_LOG(Debug, "addPercentagePropertyValue (%f)", number);
        StyleSheet::Value value;
        value.reset(StyleSheet::Value::Percentage);
        value.percentage = number;
        property.values->push_back(value);
    }

    // Needs exactly 3 or 6 hex digits in the token, which readValue has checked; the indexing
    // relies on it. Three digits are doubled one by one, so "#f80" becomes "ff8800", that is 255,
    // 136, 0, with full alpha.
    void addHexPropertyValue()
    {
        OMBRIK_LOG(Debug, "addHexPropertyValue (#%s)", escaped(token).c_str());
        std::string digits = token;
        if (digits.size() == 3)
            digits = {token[0], token[0], token[1], token[1], token[2], token[2]};
        StyleSheet::Value value;
        value.reset(StyleSheet::Value::RGBA);
        value.red = static_cast<std::uint8_t>(String(digits.substr(0, 2)).hexToUInt(0));
        value.green = static_cast<std::uint8_t>(String(digits.substr(2, 2)).hexToUInt(0));
        value.blue = static_cast<std::uint8_t>(String(digits.substr(4, 2)).hexToUInt(0));
        value.alpha = 255;
        property.values->push_back(value);
    }

    void endBraceValue()
    {
        // The lower-case copy serves the comparison; a function that is no colour keeps its name
        // as written.
        const String name = String(functionName).toLowerCase();
        StyleSheet::Value value;
        if (name == "rgb" || name == "rgba" || name == "hsv" || name == "hsva")
        {
            // Defaults for arguments that are left out: black and opaque. "rgb(255, 50%)" gives
            // 255, 128, 0 with alpha 255; arguments after the fourth are ignored.
            std::uint8_t bytes[4] = {0, 0, 0, 255};
            const Foundation::Vector<String> parts = String(token).split(',', -1, String::kSplitTrim);
            for (std::size_t i = 0; i < parts.size() && i < 4; ++i)
                bytes[i] = colourByte(parts[i]);
            if (name.startsWith("rgb"))
            {
                value.reset(StyleSheet::Value::RGBA);
                value.red = bytes[0];
                value.green = bytes[1];
                value.blue = bytes[2];
                OMBRIK_LOG(Debug, "Have RGB Value (%i,%i,%i,%i)", bytes[0], bytes[1], bytes[2], bytes[3]);
            }
            else
            {
                value.reset(StyleSheet::Value::HSVA);
                value.hue = bytes[0];
                value.saturation = bytes[1];
                value.value = bytes[2];
                OMBRIK_LOG(Debug, "Have HSV Value (%i,%i,%i,%i)", bytes[0], bytes[1], bytes[2], bytes[3]);
            }
            // Must follow the reset calls, which clear every field. It applies to all four names,
            // so "rgb" takes a fourth argument as well.
            value.alpha = bytes[3];
        }
        else
        {
            value.reset(StyleSheet::Value::Text);
            value.text = String(token).trim();
            value.functionName = functionName;
            OMBRIK_LOG(Debug, "Have Brace Value: %s(%s)", escaped(functionName).c_str(), escaped(value.text.str()).c_str());
        }
        property.values->push_back(value);
        token.clear();
    }

    void logPropertyError()
    {
        OMBRIK_LOG(Warning, "Error parsing CSS property; will try to skip to next property.");
    }

    // Belongs to the caller of parseStyleSheet and is filled in place, so what was stored before
    // the parse ended remains.
    StyleSheet& styleSheet;
    StyleSheet::RuleSet ruleSet;
    StyleSheet::Selector selector;
    StyleSheet::SelectorSegment segment;
    StyleSheet::Property property;
    // Offset of the first character of the rule set being read, or kNone between rule sets.
    std::size_t ruleStart = kNone;
    // The text just read by the Reader, shared by names, strings, units, colours and function
    // arguments; the readers clear it before filling it.
    std::string token;
    // Kept apart from the token because reading a unit overwrites the digits.
    double number = 0;
    // Holds the name of the call while the token collects its arguments.
    std::string functionName;
};

namespace {

// How a declaration ended.
enum class End
{
    Semicolon, // at ";", not consumed
    Brace,     // at "}", not consumed
    Error,     // at the character that does not fit, not consumed
    Text,      // at the end of the text
    // At the end of the text inside a function's arguments. It differs from Text for a declaration
    // outside any rule set: Text stores the values read so far, this one drops the declaration.
    TextInFunction
};

// Recursive-descent reader over the text, with position as its single cursor. The read functions
// advance it past what they accept; on failure they leave the cursor for the caller, which either
// skips on to the next ";" or "}", goes back through giveUp, or ends the parse.
class Reader
{
public:
    Reader(StyleSheet& sheet, const char* text) : state(sheet), text(text), length(std::strlen(text)) {}

    void run()
    {
        while (true)
        {
            if (!skipSpaceAndComments())
                return;
            const char c = peek();
            // A stray character outside any rule set ends the parse.
            if (c == '\0' || !isSegmentStart(c))
                return;
            if (!readRuleSet())
                return;
        }
    }

private:
    // Gives '\0' past the end, so callers test one character instead of the length too. The length
    // comes from strlen, so the text itself holds no '\0' that could be mistaken for the end.
    char peek() const { return position < length ? text[position] : '\0'; }
    char peekAt(std::size_t offset) const { return position + offset < length ? text[position + offset] : '\0'; }

    bool atCommentStart() const { return peek() == '/' && peekAt(1) == '*'; }

    // Skips one comment; false when the text ends inside it.
    bool skipComment()
    {
        const char* close = position + 2 <= length ? std::strstr(text + position + 2, "*/") : nullptr;
        if (!close)
        {
            position = length;
            return false;
        }
        position = static_cast<std::size_t>(close - text) + 2;
        return true;
    }

    // Skips white space and comments; false when the text ends inside a comment. A "/" that
    // starts no comment stays for the caller.
    bool skipSpaceAndComments()
    {
        while (true)
        {
            if (isSpace(peek()))
                ++position;
            else if (atCommentStart())
            {
                if (!skipComment())
                    return false;
            }
            else
                return true;
        }
    }

    // A rule set from its first character; false when the parse ends.
    bool readRuleSet()
    {
        // Selectors are tried first even for a plain declaration, since "color:red" looks like an
        // element with a pseudo-class until the ";" arrives. readSelectors then fails and giveUp
        // reads the same text as a declaration.
        state.beginRuleSet(position);
        if (!readSelectors())
            return giveUp();
        ++position;  // "{"
        if (!readBlock())
            return false;
        // The rule set is stored once the character after its "}" is known to fit. A "/" passes
        // because it may begin a comment; run ends the parse if it does not.
        const char c = peek();
        if (c == '\0' || isSpace(c) || c == '/' || isSegmentStart(c))
        {
            state.endRuleSet();
            return true;
        }
        return giveUp();
    }

    // The rule set cannot be read as one: read its text once more as a declaration outside
    // any rule set. Its start is forgotten once that declaration has ended, so a later stray
    // character ends the parse instead of leading back here.
    bool giveUp()
    {
        // Has to be added up before position goes back, as it measures how far the failed reading
        // got.
        rereadLength += position - state.ruleStart;
        if (rereadLength > length + 4096)
            return false;  // re-reads nested in one another: stop rather than go quadratic
        position = state.ruleStart;
        // Discards the selectors and declarations gathered so far, so the declaration read next
        // lands in the sheet.
        state.beginRuleSet(position);
        const bool goOn = readRootDeclaration();
        state.ruleStart = ParserState::kNone;
        return goOn;
    }

    // Reads one declaration up to its ";"; true when the parse goes on. At the end of the text a
    // final declaration without ";" is still stored. After an error the declaration is dropped,
    // values included, and reading resumes behind the next ";" or "}".
    bool readRootDeclaration()
    {
        state.beginProperty();
        const End end = readDeclaration(true);
        if (end == End::Semicolon)
        {
            state.endProperty();
            ++position;
            return true;
        }
        if (end == End::Text)
        {
            state.endProperty();
            return false;
        }
        state.logPropertyError();
        while (position < length && text[position] != ';' && text[position] != '}')
            ++position;
        if (position >= length)
            return false;
        ++position;
        return true;
    }

    // Selectors up to the "{" of the block (left unread); false at anything else.
    bool readSelectors()
    {
        // The outer loop runs once per selector, the inner one once per segment: "a.b c, d {"
        // gives a selector of two segments and one of a single segment.
        while (true)
        {
            state.beginSelector();
            while (true)
            {
                state.beginSelectorSegment();
                if (!readSegment())
                    return false;
                state.endSelectorSegment();
                if (!skipSpaceAndComments())
                    return false;
                const char c = peek();
                if (c == '{')
                {
                    state.endSelector();
                    return true;
                }
                if (c == ',')
                {
                    state.endSelector();
                    ++position;
                    // A comma promises another selector, so "a, {" is refused.
                    if (!skipSpaceAndComments() || !isSegmentStart(peek()))
                        return false;
                    break;
                }
                // White space or a comment separates segments. Other characters, such as the ">"
                // in "a > b", make the reading fail.
                if (!isSegmentStart(c))
                    return false;
            }
        }
    }

    // One compound selector, up to white space, ",", "/" or "{" (left unread).
    bool readSegment()
    {
        // The element name can stand only at the front; the loop further down accepts "#", ".",
        // ":" and "[" parts in any order and number.
        if (peek() == '*')
        {
            ++position;
            state.token = "*";
            state.setSelectorSegmentName();
        }
        else if (isNameStart(peek()) || peek() == '\\')
        {
            if (!readName(false))
                return false;
            state.setSelectorSegmentName();
        }
        while (true)
        {
            const char c = peek();
            if (isSpace(c) || c == ',' || c == '/' || c == '{')
                return true;
            // Steps over the marker, so that the readers below begin at the first character of
            // their name.
            ++position;
            if (c == '#')
            {
                if (!readName(false))
                    return false;
                state.setSelectorSegmentId();
            }
            else if (c == '.')
            {
                if (!readName(true))
                    return false;
                state.addSelectorSegmentClass();
            }
            else if (c == ':')
            {
                const bool twice = peek() == ':';
                if (twice)
                    ++position;
                if (!readName(true))
                    return false;
                // The extra colon keeps the two forms apart: "::cue" is stored as ":cue", while
                // ":cue" is stored as "cue".
                if (twice)
                    state.token.insert(0, ":");
                state.addSelectorSegmentPseudoClass();
            }
            else if (c == '[')
            {
                if (!readAttribute())
                    return false;
                state.addSelectorSegmentAttribute();
            }
            else
                return false;
        }
    }

    // The text up to the first "]" (consumed), less comments.
    bool readAttribute()
    {
        state.token.clear();
        while (true)
        {
            if (atCommentStart())
            {
                if (!skipComment())
                    return false;
                continue;
            }
            const char c = peek();
            if (c == '\0')
                return false;
            ++position;
            if (c == ']')
                return true;
            state.token += c;
        }
    }

    // A name into the token; with bang, it may begin with "!". False when none begins here
    // or an escape is broken.
    bool readName(bool bang)
    {
        state.token.clear();
        if (bang && peek() == '!')
        {
            state.token += '!';
            ++position;
        }
        // Also applies after a "!", which is no name by itself.
        if (!isNameStart(peek()) && peek() != '\\')
            return false;
        while (true)
        {
            const char c = peek();
            // True does not promise a token with text in it, since an escape such as "\41" is read
            // without adding anything.
            if (c == '\\')
            {
                if (!readEscape())
                    return false;
            }
            else if (isNameChar(c) && c != '\0')
            {
                state.token += c;
                ++position;
            }
            else
                return true;
        }
    }

    // A backslash escape of a name or string; false before a line break or the end.
    bool readEscape()
    {
        // Steps over the backslash first, so on failure position is at the character that broke
        // the escape and endAt can tell the end of the text from an error.
        ++position;
        const char c = peek();
        if (isHexDigit(c))
        {
            // A code point by number is read and dropped, with one white-space character.
            for (int digits = 0; digits < 6 && isHexDigit(peek()); ++digits)
                ++position;
            // CR LF counts as one white-space character, so both go; a single step would leave the
            // line feed to end the name.
            if (peek() == '\r' && peekAt(1) == '\n')
                position += 2;
            else if (isSpace(peek()))
                ++position;
            return true;
        }
        switch (c)
        {
        case '\0':
        case '\n':
        case '\f':
        case '\r':
            return false;
        case 'n':
            state.token += '\n';
            break;
        case 'r':
            state.token += '\r';
            break;
        case 't':
            state.token += '\t';
            break;
        case '"':
        case '\'':
            state.token += c;
            break;
        default:
            state.token += '?';
            // The whole of a multi-byte character goes.
            if (static_cast<unsigned char>(c) >= 0xC0)
                while ((static_cast<unsigned char>(peekAt(1)) & 0xC0) == 0x80)
                    ++position;
            break;
        }
        // Passes the last byte of the escaped character. For a two-byte letter the loop above has
        // moved by one and this moves by one more, leaving a single "?" in the token.
        ++position;
        return true;
    }

    // The declarations of a block after its "{", up to its "}" (consumed); false when the
    // text ends inside, dropping the rule set.
    bool readBlock()
    {
        while (true)
        {
            // Surplus semicolons are skipped here, so ";;" makes no empty declaration.
            while (isSpace(peek()) || peek() == ';' || atCommentStart())
            {
                if (atCommentStart())
                {
                    if (!skipComment())
                    {
                        state.logPropertyError();
                        return false;
                    }
                }
                else
                    ++position;
            }
            const char c = peek();
            if (c == '\0')
            {
                state.logPropertyError();
                return false;
            }
            if (c == '}')
            {
                ++position;
                return true;
            }
            state.beginProperty();
            End end = readDeclaration(false);
            // Unlike at the top level, a block cut off by the end of the text is incomplete:
            // returning false keeps endRuleSet from being called.
            if (end == End::Text)
            {
                state.logPropertyError();
                return false;
            }
            if (end == End::TextInFunction)
                return false;
            if (end == End::Error)
            {
                state.logPropertyError();
                while (position < length && text[position] != ';' && text[position] != '}')
                    ++position;
                if (position >= length)
                    return false;
                // After skipping, the declaration counts as ended by the character found. The
                // values before the error are then stored: "color: red !important;" logs a warning
                // and keeps red. One that failed before its name was read has no name and is
                // ignored.
                end = text[position] == ';' ? End::Semicolon : End::Brace;
            }
            state.endProperty();
            ++position;
            // The "}" just consumed closes the block as well, so the last declaration needs no
            // ";".
            if (end == End::Brace)
                return true;
        }
    }

    // A name, ":" and values. In a block "}" ends it too; outside one only ";" does.
    End readDeclaration(bool root)
    {
        if (!isNameStart(peek()) && peek() != '\\')
            return endAt();
        // On failure the cursor stays at the broken escape, from where the caller skips on.
        if (!readName(false))
            return endAt();
        // The name must be stored now, because reading the first value replaces the token.
        state.setPropertyName();
        if (!skipSpaceAndComments())
            return End::Text;
        if (peek() != ':')
            return endAt();
        ++position;
        while (true)
        {
            // Commas separate values just as blanks do and are not recorded: "a, b c" gives three
            // values.
            while (isSpace(peek()) || peek() == ',' || atCommentStart())
            {
                if (atCommentStart())
                {
                    if (!skipComment())
                        return End::Text;
                }
                else
                    ++position;
            }
            const char c = peek();
            if (c == ';')
                return End::Semicolon;
            if (c == '}')
                return root ? End::Error : End::Brace;
            if (c == '\0')
                return End::Text;
            End failed = End::Error;
            if (!readValue(failed))
                return failed;
            // A value has to be followed by a separator or an end. In "12px/14px" the "/" starts
            // no comment, so the declaration fails there, after 12px has been added.
            const char next = peek();
            if (!(isSpace(next) || next == ',' || next == ';' || next == '}' || next == '\0' || atCommentStart()))
                return End::Error;
        }
    }

    // Tells a declaration cut off by the end of the text from one stopped by a character that does
    // not fit; the callers treat the two differently.
    End endAt() const { return peek() == '\0' ? End::Text : End::Error; }

    // One value; false with how the declaration ended when it is no value.
    bool readValue(End& failed)
    {
        const char c = peek();
        if (c == '"' || c == '\'')
            return readString(c, failed);
        if (c == '#')
        {
            ++position;
            state.token.clear();
            while (isHexDigit(peek()))
            {
                state.token += peek();
                ++position;
            }
            // Other lengths are no colour: "#12345" fails, and so does "#ffg", where two digits
            // are read before the "g".
            if (state.token.size() != 3 && state.token.size() != 6)
            {
                failed = endAt();
                return false;
            }
            state.addHexPropertyValue();
            return true;
        }
        // Must come before the name test, because "-" may also start a name: "-5" and "-.5" are
        // numbers, "-x" is a name.
        if (isDigit(c) || c == '.' || (c == '-' && (isDigit(peekAt(1)) || peekAt(1) == '.')))
            return readNumber(failed);
        if (isNameStart(c) || c == '\\')
        {
            if (!readName(false))
            {
                failed = endAt();
                return false;
            }
            // The "(" has to follow the name directly; after a blank the name is a value of its
            // own and the "(" then fails.
            if (peek() == '(')
                return readFunction(failed);
            state.addStringPropertyValue();
            return true;
        }
        failed = End::Error;
        return false;
    }

    // Reads up to the same quote character that opened the string. The other quote, comment marks
    // and plain line breaks are ordinary text; a line break after a backslash is an error.
    bool readString(char quote, End& failed)
    {
        ++position;
        state.token.clear();
        while (true)
        {
            const char c = peek();
            if (c == '\0')
            {
                failed = End::Text;
                return false;
            }
            if (c == quote)
            {
                ++position;
                state.addStringPropertyValue();
                return true;
            }
            if (c == '\\')
            {
                if (!readEscape())
                {
                    failed = endAt();
                    return false;
                }
            }
            else
            {
                state.token += c;
                ++position;
            }
        }
    }

    // Collects sign, digits and fraction in the token and converts them there. ".5" is accepted,
    // while "5." fails because a point needs a digit after it. There is no exponent: "1e3" reads
    // as 1 with the unit "e3".
    bool readNumber(End& failed)
    {
        state.token.clear();
        if (peek() == '-')
        {
            state.token += '-';
            ++position;
        }
        while (isDigit(peek()))
        {
            state.token += peek();
            ++position;
        }
        if (peek() == '.')
        {
            state.token += '.';
            ++position;
            if (!isDigit(peek()))
            {
                failed = endAt();
                return false;
            }
            while (isDigit(peek()))
            {
                state.token += peek();
                ++position;
            }
        }
        // The conversion must come before the unit is read, since readName clears the token.
        state.number = String(state.token).toDouble(0);
        if (peek() == '%')
        {
            ++position;
            state.addPercentagePropertyValue();
            return true;
        }
        if (isNameStart(peek()) || peek() == '\\')
        {
            if (!readName(false))
            {
                failed = endAt();
                return false;
            }
        }
        else
            state.token.clear();
        // By now the token holds the unit or has been emptied; otherwise "12" would be stored with
        // its own digits as the unit.
        state.addNumberPropertyValue();
        return true;
    }

    // A function call from its "(": the argument text up to the matching ")", white space
    // and comments as one blank where a blank separates anything.
    bool readFunction(End& failed)
    {
        // Saves the name before the token is reused for the arguments.
        state.functionName = state.token;
        state.token.clear();
        ++position;
        // Counts open parentheses, so that in "f(a(b))" the first ")" is kept as text and the
        // second ends the call, giving "a(b)".
        int depth = 1;
        bool blank = false;
        while (true)
        {
            const char c = peek();
            if (c == '\0')
            {
                failed = End::TextInFunction;
                return false;
            }
            if (atCommentStart() || isSpace(c))
            {
                if (isSpace(c))
                    ++position;
                else if (!skipComment())
                {
                    failed = End::TextInFunction;
                    return false;
                }
                blank = true;
                continue;
            }
            // A blank is written when the next character arrives, and not at the start or after a
            // space, parenthesis, comma, colon or semicolon. "f( a  b, c )" collects "a b,c " and
            // endBraceValue trims the last blank.
            if (blank && !state.token.empty() && !std::strchr(" (),:;", state.token.back()))
                state.token += ' ';
            blank = false;
            ++position;
            // The depth is lowered by each ")", but the call ends at the one that brings it to 0;
            // others fall through and are copied.
            if (c == ')' && --depth == 0)
            {
                state.endBraceValue();
                return true;
            }
            if (c == '(')
                ++depth;
            state.token += c;
            // Quoted arguments are copied whole, so parentheses, blanks and comment marks inside
            // them have no effect on the depth or the spacing.
            if (c == '"' || c == '\'')
            {
                // Quoted text stays as written, backslashes included.
                while (peek() != c)
                {
                    if (peek() == '\0')
                    {
                        failed = End::TextInFunction;
                        return false;
                    }
                    // Copies the backslash here and the character behind it below, so an escaped
                    // quote does not close the string.
                    if (peek() == '\\' && peekAt(1) != '\0')
                        state.token += text[position++];
                    state.token += text[position++];
                }
                // Copies the closing quote, which the loop has left unread.
                state.token += text[position++];
            }
        }
    }

    ParserState state;
    const char* text;
    std::size_t length;
    std::size_t position = 0;
    // Characters read a second time by rule sets given up.
    std::size_t rereadLength = 0;
};

} // namespace

void parseStyleSheet(StyleSheet& styleSheet, const char* text)
{
    if (!text)
        return;
    // The Reader keeps the pointer and the reference without copying, so both must stay valid
    // until run returns.
    Reader(styleSheet, text).run();
}

} // namespace Ombrik::Talveen::Subtitles
