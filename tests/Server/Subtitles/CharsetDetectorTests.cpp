/*
 * Compares the detector's answers with those of the uchardet command and checks that the loader
 * turns the same files back into the original text. samples() supplies UTF-8 text and a target
 * encoding, the fixture has iconv write that text to a file, and the first test runs detection,
 * renaming and loading on the result. The other two tests need neither command: they pin the
 * renames, the byte score and the way a byte limit cuts the input.
 */
#include "Server/Subtitles/CharsetDetectorImpl.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "Server/Foundation/String.h"
#include "SubtitleTestSupport.h"
#include "tests/support/CommandOutput.h"

using namespace Ombrik::Talveen::Subtitles;
using Ombrik::Foundation::String;
using Ombrik::TestSupport::commandOutput;

namespace {

// Subtitle-like lines in one language, long enough for the detector.
struct Sample
{
    const char* name;
    const char* encoding;
    std::string text;
    bool byteOrderMark;
};

std::string repeated(const std::string& line, int times)
{
    std::string text;
    // With i = 0 the cue is number 1 and runs from 00:00:00,000 to 00:00:00,900. The remainder
    // keeps the seconds to the single digit that the "00:00:0" prefix leaves room for.
    for (int i = 0; i < times; ++i)
        text += std::to_string(i + 1) + "\n00:00:0" + std::to_string(i % 10) + ",000 --> 00:00:0" +
                std::to_string(i % 10) + ",900\n" + line + "\n\n";
    return text;
}

std::vector<Sample> samples()
{
    // Each text has to be expressible in its encoding, or iconv fails: the euro sign and the œ
    // appear in the CP1252 sample but not in the ISO-8859-1 one, which has no codes for them.
    return {
        {"ru", "CP1251", repeated("Привет, как дела? Это тестовый субтитр на русском языке, мы проверяем кодировку.", 8), false},
        {"fr-1252", "CP1252", repeated("Voilà, c'est déjà l'été! Où êtes-vous? « Ça va très bien », merci… L'œuvre coûte 5 €.", 8), false},
        {"fr-latin1", "ISO-8859-1", repeated("Voilà, c'est déjà l'été! Où êtes-vous? Ça va très bien, merci. Naïve façade.", 8), false},
        {"el", "ISO-8859-7", repeated("Καλημέρα σας, τι κάνετε; Αυτό είναι ένα δοκιμαστικό κείμενο στα ελληνικά.", 8), false},
        {"cs", "CP1250", repeated("Příliš žluťoučký kůň úpěl ďábelské ódy. Čeština je krásný jazyk, řekl dědeček.", 8), false},
        {"ja", "SHIFT_JIS", repeated("こんにちは、元気ですか？これは日本語のテスト字幕です。文字コードの判定を確認します。", 8), false},
        {"zh", "GB18030", repeated("你好，你今天怎么样？这是一个中文字幕测试，我们正在检查字符编码的检测。", 8), false},
        {"tw", "BIG5", repeated("你好，你今天怎麼樣？這是一個中文字幕測試，我們正在檢查字符編碼的檢測。", 8), false},
        {"ko", "EUC-KR", repeated("안녕하세요, 오늘 어떻게 지내세요? 이것은 한국어 자막 테스트입니다. 문자 인코딩 감지를 확인합니다.", 8), false},
        {"utf16", "UTF-16LE", repeated("Voilà, c'est déjà l'été! Où êtes-vous? Ça va très bien.", 8), true},
        {"utf8", "UTF-8", repeated("Voilà, c'est déjà l'été! Привет, как дела? こんにちは", 8), false},
        {"utf8-bom", "UTF-8", repeated("Voilà, c'est déjà l'été! Où êtes-vous? Ça va très bien.", 8), true},
    };
}

class CharsetDetectorTest : public SubtitleFilesTest
{
protected:
    // The sample in its encoding, made by the iconv command.
    std::string encoded(const Sample& sample)
    {
        const std::string source = write(std::string(sample.name) + ".utf8", sample.text);
        const std::string target = folder + "/" + sample.name + ".srt";
        std::string bom;
        // The doubled backslashes leave the octal escapes to the shell's printf: EF BB BF for
        // UTF-8, FF FE for anything else. A marked sample must therefore be UTF-8 or little-endian
        // UTF-16.
        if (sample.byteOrderMark)
            bom = std::string(sample.encoding) == "UTF-8" ? "printf '\\357\\273\\277'" : "printf '\\377\\376'";
        // The braces send the mark and the converted text into one redirection. An empty command
        // before the semicolon would be a shell syntax error, so "true" stands in when there is no
        // mark. The group's status is that of iconv, its last command.
        const std::string command = "{ " + (bom.empty() ? std::string("true") : bom) + "; iconv -f UTF-8 -t " +
                                    sample.encoding + " '" + source + "'; } > '" + target + "'";
        int status = -1;
        commandOutput(command, &status);
        EXPECT_EQ(0, status) << command;
        return target;
    }
};

} // namespace

// The detector gives the uchardet command's answer after the renames, and the text loaded in
// that encoding is the original.
TEST_F(CharsetDetectorTest, SamplesMatchTheUchardetCommand)
{
    if (commandOutput("command -v uchardet").empty() || commandOutput("command -v iconv").empty())
        GTEST_SKIP() << "the uchardet and iconv commands are needed (packages uchardet, libc-bin)";
    for (const Sample& sample : samples())
    {
        SCOPED_TRACE(sample.name);
        const std::string path = encoded(sample);
        std::string reference = commandOutput("uchardet '" + path + "'");
        while (!reference.empty() && (reference.back() == '\n' || reference.back() == '\r'))
            reference.pop_back();
        ASSERT_FALSE(reference.empty());
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The score is taken over the raw bytes of the file, cue numbers and times included,
        // because adjustName() needs it to choose between WINDOWS-1250 and WINDOWS-1252.
        const std::int64_t score = CharsetDetectorImpl::score(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        const String detected = CharsetDetectorImpl::detect(path, -1);
        EXPECT_EQ(CharsetDetectorImpl::adjustName(reference, score), detected) << "uchardet said " << reference;
        // sample.text holds no byte order mark, so for the marked samples this also requires that
        // the mark is gone after loading.
        EXPECT_EQ(sample.text, SubtitleLoader::readText(path, "").str()) << detected;
    }
}

TEST_F(CharsetDetectorTest, RenamesAndScore)
{
    // A score of 1 keeps WINDOWS-1250, while 0 or less turns it into WINDOWS-1252 with the letter
    // case of the prefix kept. The other renames hold whatever the score, and unlisted names pass
    // through unchanged.
    const struct
    {
        const char* name;
        std::int64_t score;
        const char* adjusted;
    } cases[] = {
        {"WINDOWS-1250", 1, "WINDOWS-1250"}, {"WINDOWS-1250", 0, "WINDOWS-1252"}, {"windows-1250", -5, "windows-1252"},
        {"windows-1250", 5, "windows-1250"}, {"BIG5", 0, "CP950"},               {"Big5", 0, "CP950"},
        {"EUC-KR", 0, "CP949"},              {"UHC", -9, "CP949"},                {"WINDOWS-1251", -9, "WINDOWS-1251"},
        {"ISO-8859-2", -9, "ISO-8859-2"},    {"", 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.score));
        EXPECT_EQ(c.adjusted, CharsetDetectorImpl::adjustName(c.name, c.score));
    }
    // The length is passed along, so the zero byte is part of the input and no terminator. The
    // expected total is 15364.
    const unsigned char bytes[] = {0xE1, 0xEC, 0xED, 0x41, 0x65, 0x00, 0x20};
    EXPECT_EQ(6477 + 5665 + 6755 + 1000 - 4533, CharsetDetectorImpl::score(bytes, sizeof(bytes)));
}

// Only whole blocks before the one that reaches the maximum are fed.
TEST_F(CharsetDetectorTest, ByteLimitAndMissingFiles)
{
    EXPECT_EQ("", CharsetDetectorImpl::detect(folder + "/missing.srt", -1));
    EXPECT_EQ("", CharsetDetectorImpl::detect(write("empty.srt", ""), -1));

    // ASCII for the first 61440 bytes, Cyrillic windows-1251 after them.
    std::string cyrillic;
    // One line is 28 bytes, so 400 of them make 11200, more than two blocks of 4096.
    for (int i = 0; i < 400; ++i)
        cyrillic += "\xcf\xf0\xe8\xe2\xe5\xf2, \xea\xe0\xea \xe4\xe5\xeb\xe0? \xdd\xf2\xee \xf2\xe5\xf1\xf2.\n";
    // 61440 is 15 blocks of 4096. With a limit of 65536 the 16th block would reach the maximum and
    // is left out, so the detector sees nothing but ASCII; -1 lifts the limit.
    const std::string late = write("late.srt", std::string(61440, 'a') + cyrillic);
    EXPECT_EQ("ASCII", CharsetDetectorImpl::detect(late, 65536));
    EXPECT_EQ("WINDOWS-1251", CharsetDetectorImpl::detect(late, -1));
    // 57344 is 14 blocks, so the 15th, still below the limit, already brings Cyrillic.
    const std::string early = write("early.srt", std::string(57344, 'a') + cyrillic);
    EXPECT_EQ("WINDOWS-1251", CharsetDetectorImpl::detect(early, 65536));

    // A file of 4096 bytes or more probed with 4096 feeds nothing; a short one is read whole.
    EXPECT_EQ("", CharsetDetectorImpl::detect(write("block.srt", cyrillic.substr(0, 4096)), 4096));
    // One byte less than the limit is enough: 4095 bytes end before the maximum is reached, so
    // they are fed.
    EXPECT_EQ("WINDOWS-1251", CharsetDetectorImpl::detect(write("short.srt", cyrillic.substr(0, 4095)), 4096));
}
