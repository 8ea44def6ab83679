/*
 * Exercises image scaling, aspect correction, pixel sharing and JPEG encoding and decoding on
 * pictures made in memory. The scaling tests paint colour bars, run them through the code and look
 * up the colours again at known points. The JPEG tests compare by PSNR and use the command line
 * programs djpeg, cjpeg and file as independent judges, so these must be on the path. The fixture
 * starts GStreamer before the first test and gives each test its own temporary folder for the
 * files that those programs read.
 */
#include "Server/Transcoding/BufferImage.h"
#include "Server/Transcoding/ImageScaling.h"
#include "Server/Transcoding/ImageScaler.h"

#include "ImageTestUtil.h"
#include "tests/support/CommandOutput.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace Ombrik::Talveen::Transcoding;
using Ombrik::Foundation::Buffer;
using Ombrik::TestSupport::commandOutput;
using TranscodingTests::RawImage;

namespace {

class ImageTest : public ::testing::Test
{
protected:
    // GStreamer has to be initialised before any element or pipeline is created. Once for the
    // suite is enough, since its state belongs to the process.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable array
        // and not a pointer to a literal. The folder name is taken from it only after the call has
        // succeeded.
        char pattern[] = "/tmp/image-test-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder = pattern;
    }
    void TearDown() override
    {
        // The overload with an error code does not report failures by exception, so a folder that
        // cannot be removed does not disturb the test's result.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }
    // Returns the full path, ready to be put into a shell command.
    std::string writeJpeg(const std::string& name, const Buffer& jpeg) const
    {
        TranscodingTests::writeFile(path(name), jpeg.getBytes()->data(), jpeg.getSize());
        return path(name);
    }
    // What djpeg makes of the file, as BGRx.
    BufferImage djpeg(const std::string& file) const
    {
        // The picture arrives on standard output, so warnings on standard error are dropped lest
        // they mix with it. The quotes keep the path a single shell word.
        return TranscodingTests::readPpm(commandOutput("djpeg -pnm '" + file + "' 2>/dev/null"));
    }

    std::string folder;
};

// Checks that an image of any size still shows the bars in their order. Callers check the size of
// the image first, since the sample points are computed from its own width and height.
void expectBars(const Image& image)
{
    const auto& colours = TranscodingTests::barColours();
    for (std::size_t bar = 0; bar < colours.size(); ++bar)
    {
        // The middle of each bar, away from the blended edges.
        const int x = static_cast<int>((2 * bar + 1) * std::size_t(image.width()) / 16);
        // The first and last rows are included because a wrong row count or stride shows there
        // first. A difference of 3 per channel leaves room for rounding in the scaler.
        for (int y : {0, image.height() / 2, image.height() - 1})
        {
            const TranscodingTests::Bgr c = TranscodingTests::pixelAt(image, x, y);
            EXPECT_NEAR(c.b, colours[bar].b, 3) << "bar " << bar << " row " << y;
            EXPECT_NEAR(c.g, colours[bar].g, 3) << "bar " << bar << " row " << y;
            EXPECT_NEAR(c.r, colours[bar].r, 3) << "bar " << bar << " row " << y;
        }
    }
}

TEST_F(ImageTest, ScaleToWidthGivesEvenHeightsAndKeepsTheBars)
{
    struct Case
    {
        int width, height, maxWidth, expectedWidth, expectedHeight;
    };
    // The width is a maximum and never enlarges: 320 stays 320 when 640 is allowed. Heights follow
    // the aspect ratio and come out even: 720 * 500 / 1280 is 281.25 and gives 282, and the odd
    // 241 gives 242 even though the width does not change.
    const Case cases[] = {{1920, 1080, 640, 640, 360}, {1280, 720, 500, 500, 282}, {320, 241, 640, 320, 242},
                          {640, 480, 640, 640, 480}};
    for (const Case& c : cases)
    {
        auto pixels = TranscodingTests::colourBars(c.width, c.height);
        RawImage source(kImageFormatBGRx, c.width, c.height, c.width * 4, pixels.data());
        BufferImage scaled = scaleImageToWidth(source, c.maxWidth);
        // Names the case in failures that are reported from inside expectBars.
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.maxWidth));
        EXPECT_EQ(scaled.width(), c.expectedWidth);
        EXPECT_EQ(scaled.height(), c.expectedHeight);
        EXPECT_EQ(scaled.bytesPerLine(), c.expectedWidth * 4);
        EXPECT_EQ(scaled.format(), kImageFormatBGRx);
        // An assertion, not an expectation, because expectBars goes on to read pixels up to the
        // last row.
        ASSERT_EQ(scaled.buffer().getSize(), std::size_t(c.expectedWidth) * 4 * c.expectedHeight);
        expectBars(scaled);
    }
}

// With no width, no height or neither there is nothing to scale, and dividing by such a size must
// not happen. The result keeps the size and format of the source, and the null pixel pointer must
// not be read.
TEST_F(ImageTest, ScaleToWidthOfAnImageWithoutPixelsIsACopy)
{
    for (auto [width, height] : {std::pair{0, 100}, std::pair{100, 0}, std::pair{0, 0}})
    {
        RawImage source(kImageFormatRGBA, width, height, width * 4, nullptr);
        BufferImage copy = scaleImageToWidth(source, 64);
        EXPECT_EQ(copy.width(), width);
        EXPECT_EQ(copy.height(), height);
        EXPECT_EQ(copy.format(), kImageFormatRGBA);
        EXPECT_EQ(copy.buffer().getSize(), 0u);
    }
}

// Rows may be further apart than their pixels need. A reader that takes the pixels as one block
// would begin the second row with padding and drift further with every row.
TEST_F(ImageTest, PaddedRowsAreReadRowByRow)
{
    // The stride is 896 bytes, 800 of pixels and 96 of padding.
    const int width = 200, height = 100, stride = width * 4 + 96;
    auto padded = TranscodingTests::colourBars(width, height, stride);
    auto tight = TranscodingTests::colourBars(width, height);
    RawImage paddedSource(kImageFormatBGRx, width, height, stride, padded.data());
    RawImage tightSource(kImageFormatBGRx, width, height, width * 4, tight.data());

    // Copying drops the padding: the new rows are 800 bytes apart. The comparison value 99.0 is
    // what these tests expect of pictures that agree.
    BufferImage copy(paddedSource);
    EXPECT_EQ(copy.bytesPerLine(), width * 4);
    EXPECT_EQ(TranscodingTests::psnr(copy, tightSource), 99.0);

    // The same picture with and without padding must scale to the same result, which also has
    // tight rows of 100 * 4 = 400 bytes.
    BufferImage fromPadded = scaleImageToWidth(paddedSource, 100);
    BufferImage fromTight = scaleImageToWidth(tightSource, 100);
    EXPECT_EQ(fromPadded.bytesPerLine(), 400);
    EXPECT_EQ(TranscodingTests::psnr(fromPadded, fromTight), 99.0);
    expectBars(fromPadded);
}

// Neither way of scaling converts between formats; both throw before any work is done. Their
// messages differ in wording, so each is checked on its own.
TEST_F(ImageTest, FormatMismatchIsRefused)
{
    auto pixels = TranscodingTests::colourBars(16, 16);
    RawImage source(kImageFormatRGBx, 16, 16, 64, pixels.data());
    BufferImage destination(kImageFormatBGRx, 8, 8);
    // The exception is caught by hand because its message is checked as well as its type. FAIL
    // covers the case where nothing is thrown.
    try
    {
        scaleImage(source, destination);
        FAIL() << "no exception";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Source and destination image formats must be same");
    }
    ImageScaler holder;
    try
    {
        holder.scale(source, destination);
        FAIL() << "no exception";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Source and destination image formats must match");
    }
    // The refused call has not built a pipeline, so the count is still at its start.
    EXPECT_EQ(holder.pipelinesBuilt(), 0);
}

// Building a pipeline is the costly part of scaling, so ImageScaler keeps one and reuses it as
// long as the formats and sizes stay the same. pipelinesBuilt makes that visible.
TEST_F(ImageTest, ImageScalerRebuildsOnlyWhenSomethingChanges)
{
    auto big = TranscodingTests::colourBars(320, 240);
    auto other = TranscodingTests::colourBars(160, 120);
    RawImage bgrx(kImageFormatBGRx, 320, 240, 1280, big.data());
    // Uses the same bytes as bgrx under another format, so the format is all that differs between
    // the two sources.
    RawImage rgbx(kImageFormatRGBx, 320, 240, 1280, big.data());
    RawImage smaller(kImageFormatBGRx, 160, 120, 640, other.data());
    BufferImage small(kImageFormatBGRx, 64, 48);
    BufferImage smallRgbx(kImageFormatRGBx, 64, 48);
    BufferImage wider(kImageFormatBGRx, 96, 48);
    BufferImage taller(kImageFormatBGRx, 64, 72);

    ImageScaler holder;
    // Five equal calls share the pipeline that the first one builds.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(holder.scale(bgrx, small));
    EXPECT_EQ(holder.pipelinesBuilt(), 1);
    expectBars(small);

    struct Step
    {
        const Image* source;
        BufferImage* destination;
    };
    // Each step differs from the one before it, starting from bgrx to small: first in format, then
    // in the size of the source, then in the size of the destination. Going back to an earlier
    // combination counts as a change too, since only the latest pipeline is kept.
    const Step changes[] = {{&rgbx, &smallRgbx}, {&bgrx, &small}, {&smaller, &small},
                            {&bgrx, &small},     {&bgrx, &wider}, {&bgrx, &taller}};
    int expected = 1;
    for (const Step& step : changes)
    {
        // The first call has to rebuild and the second has to reuse, so the two together raise the
        // count by exactly one. It goes from 1 to 7 over the six steps.
        ASSERT_TRUE(holder.scale(*step.source, *step.destination));
        ASSERT_TRUE(holder.scale(*step.source, *step.destination));
        EXPECT_EQ(holder.pipelinesBuilt(), ++expected);
        expectBars(*step.destination);
    }
}

TEST_F(ImageTest, FailedScaleGivesAnImageWithoutPixels)
{
    // Claims pixels it does not have: nothing can be pushed and nothing comes back.
    RawImage broken(kImageFormatBGRx, 64, 64, 256, nullptr);
    // Failure is reported by an empty image and not by an exception, so callers have to test
    // isEmpty. The format is still that of the source.
    BufferImage scaled = scaleImageToWidth(broken, 32);
    EXPECT_TRUE(scaled.isEmpty());
    EXPECT_EQ(scaled.buffer().getSize(), 0u);
    EXPECT_EQ(scaled.format(), kImageFormatBGRx);
    // The constructor that corrects the pixel aspect reports failure in the same way.
    BufferImage corrected(broken, 32, 27, -1);
    EXPECT_TRUE(corrected.isEmpty());
}

TEST_F(ImageTest, PixelAspectCorrection)
{
    auto pixels = TranscodingTests::colourBars(720, 480);
    RawImage anamorphic(kImageFormatBGRx, 720, 480, 720 * 4, pixels.data());
    // The width is kept and the height is corrected: 480 * 27 / 32 = 405. The odd result shows
    // that heights are not made even here, unlike in scaleImageToWidth.
    BufferImage square(anamorphic, 32, 27, -1);
    EXPECT_EQ(square.width(), 720);
    EXPECT_EQ(square.height(), 405);
    expectBars(square);

    // A ratio of 0 to 1 gives no usable aspect, so the picture is copied with its height
    // unchanged.
    BufferImage unchanged(anamorphic, 0, 1, -1);
    EXPECT_EQ(unchanged.height(), 480);
    EXPECT_EQ(TranscodingTests::psnr(unchanged, anamorphic), 99.0);
}

// Copying an image is cheap because the pixels are shared. Asking for writable access through data
// separates the copy first, while constData leaves the sharing in place.
TEST_F(ImageTest, CopiesSharePixelsUntilOneWrites)
{
    BufferImage first(kImageFormatBGRx, 4, 4);
    BufferImage second(first);
    EXPECT_EQ(first.constData(), second.constData());
    second.data()[0] = 7;
    EXPECT_NE(first.constData(), second.constData());
    // Relies on a new image starting out with zero bytes.
    EXPECT_EQ(first.constData()[0], 0);
    EXPECT_EQ(second.constData()[0], 7);
}

TEST_F(ImageTest, EncodedJpegDecodesWithDjpegCloseToTheSource)
{
    const int width = 320, height = 240;
    auto pixels = TranscodingTests::smoothPicture(width, height);
    // The same bytes are encoded under all four formats, so a mistake in the channel order of one
    // of them shows up as a low PSNR.
    for (int format : {kImageFormatBGRx, kImageFormatRGBx, kImageFormatBGRA, kImageFormatRGBA})
    {
        RawImage source(format, width, height, width * 4, pixels.data());
        for (int quality : {75, 97})
        {
            Buffer jpeg = encodeJpeg(source, quality);
            // The next two checks read bytes 0 and 1, the marker FF D8 that opens every JPEG.
            ASSERT_GT(jpeg.getSize(), 2u);
            EXPECT_EQ(jpeg.getBytes()[0], 0xff);
            EXPECT_EQ(jpeg.getBytes()[1], 0xd8);
            const std::string file = writeJpeg("out.jpg", jpeg);
            // Searching backwards from position 0 can match only at the very start, so this means
            // that the text begins with the words.
            EXPECT_EQ(commandOutput("file -b '" + file + "'").rfind("JPEG image data", 0), 0u);
            BufferImage decoded = djpeg(file);
            // djpeg gives RGB; as BGRx it matches the source's byte order only for BGR formats.
            if (format == kImageFormatBGRx || format == kImageFormatBGRA)
                EXPECT_GT(TranscodingTests::psnr(decoded, source), 35.0) << format << " q" << quality;
            else
            {
                // Decoding into RGBx restores the byte order of the RGB sources, which makes the
                // comparison byte for byte.
                BufferImage ours(jpeg, kImageFormatRGBx);
                EXPECT_GT(TranscodingTests::psnr(ours, source), 35.0) << format << " q" << quality;
            }
        }
    }
    // Chroma is 4:2:0 (2x2 sampling of the first component).
    RawImage source(kImageFormatBGRx, width, height, width * 4, pixels.data());
    const std::string file = writeJpeg("sub.jpg", encodeJpeg(source, 90));
    EXPECT_NE(commandOutput("file -b '" + file + "'").find("components 3"), std::string::npos);
    // The order of the redirections matters: standard error is first sent to where the output is
    // read, and only then is the picture on standard output thrown away. The other way round both
    // would be lost.
    EXPECT_NE(commandOutput("djpeg -verbose -verbose '" + file + "' 2>&1 >/dev/null").find("Component 1: 2hx2v"),
              std::string::npos);
}

// Each row has 400 bytes of pixels and 32 of padding. The files must be equal byte for byte, which
// fails as soon as padding reaches the encoder.
TEST_F(ImageTest, PaddedSourceEncodesLikeATightOne)
{
    auto padded = TranscodingTests::colourBars(100, 60, 100 * 4 + 32);
    auto tight = TranscodingTests::colourBars(100, 60);
    RawImage paddedSource(kImageFormatBGRx, 100, 60, 432, padded.data());
    RawImage tightSource(kImageFormatBGRx, 100, 60, 400, tight.data());
    EXPECT_EQ(encodeJpeg(paddedSource, 90).getBytes(), encodeJpeg(tightSource, 90).getBytes());
}

// The first image has valid pixels and fails by its format alone, the second has a valid format
// but no pixels. Both give an empty buffer and no exception.
TEST_F(ImageTest, UnencodableImagesGiveNoBytes)
{
    auto pixels = TranscodingTests::colourBars(16, 16);
    RawImage unsupported(kImageFormatUnsupported, 16, 16, 64, pixels.data());
    RawImage empty(kImageFormatBGRx, 0, 0, 0, nullptr);
    EXPECT_EQ(encodeJpeg(unsupported, 80).getSize(), 0u);
    EXPECT_EQ(encodeJpeg(empty, 80).getSize(), 0u);
}

TEST_F(ImageTest, CjpegFileDecodesAsDjpegDoes)
{
    auto pixels = TranscodingTests::smoothPicture(256, 144);
    RawImage source(kImageFormatBGRx, 256, 144, 1024, pixels.data());
    TranscodingTests::writePpm(path("source.ppm"), source);
    // Covers plain files, files without chroma subsampling and progressive ones, none of which has
    // to come from the encoder tested above.
    for (const char* options : {"-quality 90", "-quality 60 -sample 1x1", "-quality 85 -progressive"})
    {
        // A zero status is required before going on, because the output file would otherwise be
        // empty or left over from the previous options.
        ASSERT_EQ(std::system(("cjpeg " + std::string(options) + " '" + path("source.ppm") + "' > '"
                               + path("cjpeg.jpg") + "'")
                                  .c_str()),
                  0);
        const std::string bytes = TranscodingTests::readFile(path("cjpeg.jpg"));
        BufferImage ours(Buffer::fromRange(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()),
                         kImageFormatBGRx);
        BufferImage reference = djpeg(path("cjpeg.jpg"));
        ASSERT_EQ(ours.width(), 256) << options;
        ASSERT_EQ(ours.height(), 144) << options;
        EXPECT_EQ(ours.bytesPerLine(), 1024);
        // The limit is higher than the 35 used for encoding, because both decoders read the same
        // file and the loss from compression is in both pictures.
        EXPECT_GT(TranscodingTests::psnr(ours, reference), 50.0) << options;
    }
}

// Takes the length from the string and not from a terminator, so zero bytes inside JPEG data are
// kept.
Buffer bytesOf(const std::string& text)
{
    return Buffer::fromRange(reinterpret_cast<const unsigned char*>(text.data()),
                             reinterpret_cast<const unsigned char*>(text.data()) + text.size());
}

// Whatever the reason for the failure, a decoded image must come out with no size and no pixels,
// and never with a partly filled picture.
TEST_F(ImageTest, UndecodableJpegGivesAnImageWithoutPixels)
{
    auto pixels = TranscodingTests::smoothPicture(64, 48);
    RawImage source(kImageFormatBGRx, 64, 48, 256, pixels.data());
    Buffer good = encodeJpeg(source, 90);
    // The explicit length is needed because JPEG data contains zero bytes.
    std::string jpeg(reinterpret_cast<const char*>(good.getBytes()->data()), good.getSize());
    // Start of frame: FF C0, length, precision, then height and width in two bytes each.
    const std::size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);

    std::string huge = jpeg;
    // Marker, length and precision take 2 + 2 + 1 bytes, so the height begins at offset 5 and the
    // width at offset 7. Four bytes of FF set both to 65535.
    huge.replace(sof + 5, 4, "\xff\xff\xff\xff");
    std::string wide = jpeg;
    // Changes the width alone, to 0x7FFF = 32767, and leaves the height at 48.
    wide.replace(sof + 7, 2, "\x7f\xff");
    // A second frame header after the scan is a fatal error once the header has been read.
    std::string badBody = jpeg.substr(0, jpeg.size() - 2) + jpeg.substr(sof, 19) + "\xff\xd9";

    struct Case
    {
        const char* name;
        Buffer bytes;
        int format;
    };
    // The two cases named after a format use the good bytes, so the requested format is the reason
    // for their failure. The others keep a valid format and have missing or damaged bytes.
    const Case cases[] = {{"empty", Buffer(), kImageFormatBGRx},      {"format 5", good, 5},
                          {"format 0", good, 0},                      {"not a JPEG", bytesOf("hello, world"), 3},
                          {"65535 x 65535", bytesOf(huge), 3},        {"32767 wide", bytesOf(wide), 3},
                          {"fatal error in the body", bytesOf(badBody), 3}};
    for (const Case& c : cases)
    {
        BufferImage image(c.bytes, c.format);
        EXPECT_EQ(image.width(), 0) << c.name;
        EXPECT_EQ(image.height(), 0) << c.name;
        EXPECT_EQ(image.bytesPerLine(), 0) << c.name;
        // The requested format is kept even when it is the very thing that was refused.
        EXPECT_EQ(image.format(), c.format) << c.name;
        EXPECT_EQ(image.buffer().getSize(), 0u) << c.name;
    }
    // The undamaged bytes do decode, so the failures above come from the changes made to them.
    BufferImage decoded(good, kImageFormatBGRx);
    EXPECT_EQ(decoded.width(), 64);
    EXPECT_GT(TranscodingTests::psnr(decoded, source), 35.0);
}

} // namespace
