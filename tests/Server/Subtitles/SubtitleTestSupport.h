#pragma once

#include "GStreamerForTests.h"
#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/SubtitleData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The calling thread's processor time in seconds: bounds on work that a busy machine does not
// stretch.
inline double threadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One item of subtitle data as a test sees it: times and the text of its runs, each run
// written "[b i u #RRGGBB]text" when it carries those attributes.
struct SubtitleItem
{
    GstClockTime pts;
    GstClockTime duration;
    std::string text;
    bool operator==(const SubtitleItem& other) const
    {
        return pts == other.pts && duration == other.duration && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& out, const SubtitleItem& item)
{
    return out << "{" << item.pts << ", " << item.duration << ", \"" << item.text << "\"}";
}

inline std::string runsText(GstBuffer* buffer)
{
    using Ombrik::Talveen::Subtitles::TextAttributes;
    std::string text;
    for (const auto& run : Ombrik::Talveen::Subtitles::AttributedText::fromBuffer(buffer))
    {
        const TextAttributes attributes = run.getAttributes();
        std::string marks;
        if (attributes.hasFlags(TextAttributes::FONT_WEIGHT))
            marks += "b";
        if (attributes.hasFlags(TextAttributes::FONT_STYLE))
            marks += "i";
        if (attributes.hasFlags(TextAttributes::UNDERLINE))
            marks += "u";
        if (attributes.hasFlags(TextAttributes::FOREGROUND_COLOR))
            marks += attributes.getForegroundColor().toString().str();
        text += (marks.empty() ? "" : "[" + marks + "]") + run.getText().str();
    }
    return text;
}

inline std::string bytesText(GstBuffer* buffer)
{
    std::string text(gst_buffer_get_size(buffer), '\0');
    gst_buffer_extract(buffer, 0, text.data(), text.size());
    return text;
}

// The items of attributed-text data, or of ASS data with their event text as it is.
inline std::vector<SubtitleItem> itemsOf(const Ombrik::Talveen::Subtitles::SubtitleData& data)
{
    const bool attributed = data.getMediaType() == Ombrik::Talveen::Subtitles::AttributedText::kMediaType;
    std::vector<SubtitleItem> items;
    for (GstBuffer* buffer : data.getBuffers())
        items.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), attributed ? runsText(buffer) : bytesText(buffer)});
    return items;
}

// A temporary folder for the files of one test, removed with it.
class SubtitleFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initGStreamerForTests();
        char pattern[] = "/tmp/ombrik-subtitles-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        folder = pattern;
    }

    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string folder;
};
