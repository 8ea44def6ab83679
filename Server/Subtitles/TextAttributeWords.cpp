/*
 * Turns attribute words of subtitle markup into numbers. The parse functions share one linear
 * search over a small table written at the call, where two spellings may map to one value. Font
 * weight adds a second stage: text that is no known word is read as a number and snapped to a
 * step. No state is kept between calls.
 */
#include "Server/Subtitles/TextAttributeWords.h"

#include <cstring>
#include <initializer_list>

namespace Ombrik::Talveen::Subtitles {

namespace {

struct Word
{
    const char* word;
    std::int32_t value;
};

// Case is folded on the input alone, so a table word must be lower case to match. Empty text
// matches no entry and gives otherwise.
std::int32_t lookUp(const Foundation::String& text, std::initializer_list<Word> words, std::int32_t otherwise)
{
    const Foundation::String lower = text.toLowerCase();
    for (const Word& entry : words)
    {
        if (lower == entry.word)
            return entry.value;
    }
    return otherwise;
}

} // namespace

std::int32_t parseFontSize(const Foundation::String& word)
{
    return lookUp(word,
                  {{"xx-small", -3}, {"xxsmall", -3}, {"x-small", -2}, {"xsmall", -2}, {"small", -1}, {"medium", 0},
                   {"large", 1}, {"x-large", 2}, {"xlarge", 2}, {"xx-large", 3}, {"xxlarge", 3}},
                  0);
}

std::int32_t parseFontStretch(const Foundation::String& word)
{
    return lookUp(word,
                  {{"ultracondensed", -4}, {"ultra-condensed", -4}, {"extracondensed", -3}, {"extra-condensed", -3},
                   {"condensed", -2}, {"semicondensed", -1}, {"semi-condensed", -1}, {"normal", 0},
                   {"semiexpanded", 1}, {"semi-expanded", 1}, {"expanded", 2}, {"extraexpanded", 3},
                   {"extra-expanded", 3}, {"ultraexpanded", 4}, {"ultra-expanded", 4}},
                  0);
}

std::int32_t parseFontStyle(const Foundation::String& word)
{
    return lookUp(word, {{"oblique", 1}, {"italic", 2}}, 0);
}

std::int32_t parseFontVariant(const Foundation::String& word)
{
    return lookUp(word, {{"smallcaps", 1}, {"small-caps", 1}}, 0);
}

std::int32_t parseGravity(const Foundation::String& word)
{
    return lookUp(word, {{"auto", 0}, {"south", 1}, {"east", 2}, {"north", 3}, {"west", 4}}, 0);
}

std::int32_t parseGravityHint(const Foundation::String& word)
{
    return lookUp(word, {{"natural", 0}, {"strong", 1}, {"line", 2}}, 0);
}

std::int32_t parseUnderline(const Foundation::String& word)
{
    return lookUp(word, {{"none", 0}, {"single", 1}, {"double", 2}, {"low", 3}, {"error", 4}}, 0);
}

std::int32_t parseFontWeight(const Foundation::String& word)
{
    // No named weight is negative, so -1 marks text that still has to be tried as a number.
    const std::int32_t named = lookUp(word,
                                      {{"ultralight", 200}, {"light", 300}, {"normal", 400}, {"bold", 700},
                                       {"ultrabold", 800}, {"heavy", 900}},
                                      -1);
    if (named >= 0)
        return named;
    const int n = word.toInt(400);
    // Exclusive upper bounds in ascending order: the first one above n decides, so the order must
    // stay. "349" passes 340 and stops at 390, giving 380; "450" is not below 450 and gives 500.
    // Negative numbers give 100, and 950 or more gives 1000.
    const struct
    {
        int below;
        std::int32_t weight;
    } steps[] = {{150, 100}, {250, 200}, {340, 300}, {390, 380}, {450, 400},
                 {550, 500}, {650, 600}, {750, 700}, {850, 800}, {950, 900}};
    for (const auto& step : steps)
    {
        if (n < step.below)
            return step.weight;
    }
    return 1000;
}

} // namespace Ombrik::Talveen::Subtitles
