/*
 * Checks how a decoder filter is chosen for a codec row, how a graph is built from it and how data
 * moves through it, without real decoder filters. GraphTest installs a ScriptedStore whose filters
 * behave as their Script says and write what happens to them into one shared Journal. TestState
 * supplies the parts specific to a media format and counts the calls it receives. Tests fill the
 * store's lists first, then call the search through found() or build a state with set_caps(), and
 * finally read the journal. States are locals, so they are gone before TearDown puts the real
 * store back.
 */
#include "Server/Transcoding/Plugins/DirectShow/Decoders/DShowUtil.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace DirectShow;
using DirectShowDecoder::BaseDShowState;
using DirectShowDecoder::dshow_decoder_find_filter_for_codec_entry;

namespace {

// Only the first field varies, so found() can turn a class identifier back into the script's
// number by reading data1.
constexpr Guid guid(uint32_t n)
{
    return Guid{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
}

const Guid subtypeA = Guid::fromFourcc(0x41414141);
const Guid subtypeB = Guid::fromFourcc(0x42424242);

// What the scripted filters saw.
struct Journal
{
    // Numbers of the filters whose input was connected, in order of attempt, including attempts
    // that failed.
    std::vector<uint32_t> connected;
    // Filled together with timed, one entry per received sample: its size here, and there whether
    // it carried a time.
    std::vector<std::size_t> received;
    std::vector<bool> timed;
    int segments = 0;
    int flushes = 0;
    int searches = 0;
    uint32_t minimumMerit = 0;
};

// A decoder filter that accepts some subtypes and fails where it is told to.
struct Script
{
    // The tests fill these fields by position, so their order matters: {201, merit, {subtypeA},
    // false, true} connects but fails to run. An empty accepts list makes a filter that refuses
    // every type.
    uint32_t id;
    uint32_t merit = MERIT_NORMAL;
    std::vector<Guid> accepts = {subtypeA};
    bool failConnect = false;
    bool failRun = false;
    std::vector<Guid> outputs = {MEDIASUBTYPE_PCM};
};

class ScriptedFilter : public Filter
{
public:
    // The script is copied, so a test may replace the store's lists while a filter lives. The
    // journal is held by reference and has to outlive the filter.
    ScriptedFilter(const Script& script, Journal& journal) : script(script), journal(journal) {}
    Guid classId() const override { return guid(script.id); }
    HRESULT queryAccept(const MediaType& type) override
    {
        // Refusal is S_FALSE, which is a success code, so a caller has to compare with S_OK and
        // cannot rely on a test for failure.
        return std::find(script.accepts.begin(), script.accepts.end(), type.subtype) != script.accepts.end() ? S_OK : S_FALSE;
    }
    HRESULT connectInput(const MediaType&) override
    {
        // Recorded before the result is decided, so the journal counts failed attempts too.
        journal.connected.push_back(script.id);
        return script.failConnect ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
    }
    HRESULT connectOutput(Renderer& target) override
    {
        // Offers the output types in order and keeps the renderer at the first one it accepts. The
        // pointer is not owned, and disconnect() clears it.
        for (const Guid& subtype : script.outputs)
        {
            MediaTypePtr type(media_type_new(0));
            type->majortype = MEDIATYPE_Audio;
            type->subtype = subtype;
            if (target.checkMediaType(type.get()) == S_OK)
            {
                renderer = &target;
                return S_OK;
            }
        }
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    void disconnect() override { renderer = nullptr; }
    HRESULT run() override { return script.failRun ? E_FAIL : S_OK; }
    HRESULT stop() override { return S_OK; }
    HRESULT newSegment(ReferenceTime start, ReferenceTime stop, double rate) override
    {
        // Each new segment is expected to start at 0, have no end (-1) and run at normal rate.
        EXPECT_EQ(0, start);
        EXPECT_EQ(-1, stop);
        EXPECT_EQ(1.0, rate);
        ++journal.segments;
        return S_OK;
    }
    HRESULT receive(const MediaSample& sample) override
    {
        journal.received.push_back(sample.actualDataLength());
        ReferenceTime start, stop;
        // A negative result from getTime means the sample has no timestamps; the times themselves
        // are not used.
        journal.timed.push_back(sample.getTime(&start, &stop) >= 0);
        // Each input produces one output of four bytes within the same call, so a test can count
        // output as soon as push_input returns.
        MediaSample out(4);
        out.setActualDataLength(4);
        return renderer ? renderer->render(out) : S_OK;
    }
    HRESULT beginFlush() override { return S_OK; }
    HRESULT endFlush() override
    {
        ++journal.flushes;
        return S_OK;
    }
    HRESULT endOfStream() override { return S_OK; }
    Allocator& inputAllocator() override { return allocator; }

    Allocator allocator;

private:
    Script script;
    Journal& journal;
    Renderer* renderer = nullptr;
};

class ScriptedMoniker : public FilterMoniker
{
public:
    ScriptedMoniker(const Script& script, Journal& journal) : script(script), journal(journal) {}
    bool readClassId(Guid* clsid) const override
    {
        *clsid = guid(script.id);
        return true;
    }
    // Each call makes a new filter, so a moniker can be bound again without carrying over an
    // earlier connection.
    std::unique_ptr<Filter> bind() override { return std::make_unique<ScriptedFilter>(script, journal); }

private:
    Script script;
    Journal& journal;
};

// Filters made directly, media objects (only those the wrapper can load), and the registered
// ones that the search finds by merit.
class ScriptedStore : public FilterStore
{
public:
    // Looks only in the direct list, and null stands for a filter that is not installed. Media
    // objects have their own list, so one number can be missing there and still be found here.
    std::unique_ptr<Filter> create(const Guid& clsid) override
    {
        for (const Script& script : direct)
            if (guid(script.id) == clsid)
                return std::make_unique<ScriptedFilter>(script, journal);
        return nullptr;
    }
    std::unique_ptr<Filter> createMediaObject(const Guid& clsid, const Guid&) override
    {
        for (const Script& script : mediaObjects)
            if (guid(script.id) == clsid)
                return std::make_unique<ScriptedFilter>(script, journal);
        return nullptr;
    }
    bool findMatching(uint32_t minimumMerit, const std::vector<TypePair>&, const std::vector<TypePair>& outputs,
                      std::vector<std::unique_ptr<FilterMoniker>>* found) override
    {
        ++journal.searches;
        journal.minimumMerit = minimumMerit;
        // The input types are ignored, so filters that refuse them are returned as well and the
        // caller has to ask each one. Exactly one output pair is expected.
        EXPECT_EQ(1u, outputs.size());
        // Sorting a copy leaves the test's list as written, and the stable sort keeps that order
        // among equal merits. The minimum is inclusive: a filter with exactly that merit is
        // returned.
        std::vector<Script> sorted = registered;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Script& a, const Script& b) { return a.merit > b.merit; });
        found->clear();
        for (const Script& script : sorted)
            if (script.merit >= minimumMerit)
                found->push_back(std::make_unique<ScriptedMoniker>(script, journal));
        return true;
    }

    std::vector<Script> direct, mediaObjects, registered;
    Journal journal;
};

// A state whose media types carry only a subtype; every output type of PCM is accepted.
class TestState : public BaseDShowState
{
public:
    using BaseDShowState::BaseDShowState;
    bool set_output_format(const MediaType* type) override
    {
        ++formatsApplied;
        return type != nullptr;
    }
    MediaType* create_media_type(const Guid& subtype, uint32_t format_code) override
    {
        // Noted before a possible refusal, so codes lists each request and not only those that
        // gave a type.
        codes.push_back(format_code);
        if (subtype == subtypeB && refuseB)
            return nullptr;
        MediaType* type = media_type_new(0);
        type->majortype = MEDIATYPE_Audio;
        type->subtype = subtype;
        // This size becomes the first buffer size of the source pin, which the delivery test reads
        // back as 100.
        type->lSampleSize = 100;
        return type;
    }
    bool accepts_output_type(const MediaType* type) override { return type->subtype == MEDIASUBTYPE_PCM; }
    void handle_output_sample(MediaSample&) override { ++samples; }

    int formatsApplied = 0;
    int samples = 0;
    bool refuseB = false;
    std::vector<uint32_t> codes;
};

const Guid preferredDmo = guid(1), preferredMissing = guid(2), preferredRefusing = guid(3), preferredGood = guid(4);
// The filters have the numbers 1 to 4 in order of preference, and the pair of nulls ends the list.
// Rows keep pointers into these arrays, so they live at namespace scope.
const CodecFilter preferred[] = {{&preferredDmo, &subtypeA}, {&preferredMissing, nullptr}, {&preferredRefusing, nullptr},
                                 {&preferredGood, nullptr}, {nullptr, nullptr}};
const Guid excludedId = guid(20);
const Guid* const excluded[] = {&excludedId, nullptr};

CodecEntry row(const CodecFilter* filters, const Guid* const* excludedFilters)
{
    // Starts with all fields zero, so what is not set below stays empty. A format code of 0 means
    // the code comes from the subtype, while 0x1234 is passed on as given.
    CodecEntry entry{};
    entry.kind = CODEC_KIND_AUDIO;
    entry.name = "scripted";
    entry.caps = "audio/x-scripted";
    entry.dshow_subtypes[0] = {&subtypeA, 0};
    entry.dshow_subtypes[1] = {&subtypeB, 0x1234};
    entry.preferred_filters = filters;
    entry.excluded_filters = excludedFilters;
    return entry;
}

class GraphTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    void SetUp() override
    {
        // The previous store is saved before the scripted one replaces it, because other tests in
        // this program may use it.
        installed = FilterStore::installed();
        FilterStore::setInstalledForTesting(&store);
        element = gst_element_factory_make("identity", nullptr);
        // A new element has a floating reference; sinking it makes the fixture the owner, which
        // the unref in TearDown needs.
        gst_object_ref_sink(element);
    }
    void TearDown() override
    {
        FilterStore::setInstalledForTesting(installed);
        gst_object_unref(element);
    }

    // The class identifier found for the row, or 0.
    uint32_t found(const CodecEntry& entry, const std::vector<Guid>* failed = nullptr)
    {
        // Both types stay owned here. The search only points chosen at one of them, which the
        // check below confirms, so it must not be freed. Scripts must not use the number 0, since
        // it means nothing was found.
        MediaTypePtr a(media_type_new(0)), b(media_type_new(0));
        a->subtype = subtypeA;
        b->subtype = subtypeB;
        MediaType* chosen = nullptr;
        std::unique_ptr<Filter> filter =
            dshow_decoder_find_filter_for_codec_entry(&entry, {a.get(), b.get()}, &chosen, failed);
        if (!filter)
            return 0;
        EXPECT_TRUE(chosen == a.get() || chosen == b.get());
        return filter->classId().data1;
    }

    FilterStore* installed = nullptr;
    ScriptedStore store;
    GstElement* element = nullptr;
};

TEST_F(GraphTest, PreferredFiltersThenTheSearchByMerit)
{
    // The media object cannot be wrapped, so its identifier is made directly, and refuses;
    // the second is not installed; the third refuses every type; the fourth takes B.
    store.direct = {{1, MERIT_NORMAL, {}}, {3, MERIT_NORMAL, {}}, {4, MERIT_NORMAL, {subtypeB}}};
    store.registered = {{10, MERIT_NORMAL}, {11, MERIT_NORMAL + 1}};
    const CodecEntry entry = row(preferred, nullptr);
    EXPECT_EQ(4u, found(entry));
    EXPECT_EQ(0, store.journal.searches) << "a preferred filter ends the search";

    // A wrapped media object comes first.
    store.mediaObjects = {{1, MERIT_NORMAL, {subtypeA}}};
    EXPECT_EQ(1u, found(entry));

    // Failed preferred filters are skipped; the search takes the highest merit above unlikely.
    const std::vector<Guid> failed = {guid(1), guid(4)};
    // Filters 1 and 4 are listed as failed, 2 is not installed and 3 refuses, so the preferred
    // list runs out. The search then prefers 11 to 10 because its merit is one higher.
    EXPECT_EQ(11u, found(entry, &failed));
    EXPECT_EQ(MERIT_UNLIKELY + 1, store.journal.minimumMerit);

    const CodecEntry plain = row(nullptr, excluded);
    // Filter 20 has the highest merit but is excluded, 21 lies just below the minimum and 22
    // accepts nothing, which leaves 23 despite its lower merit.
    store.registered = {{20, MERIT_NORMAL + 5}, {21, MERIT_UNLIKELY}, {22, MERIT_NORMAL, {}}, {23, MERIT_NORMAL - 1}};
    EXPECT_EQ(23u, found(plain)) << "excluded, unlikely and refusing filters are passed over";
    const std::vector<Guid> failed23 = {guid(23)};
    EXPECT_EQ(0u, found(plain, &failed23));

    CodecEntry none = row(nullptr, nullptr);
    // With no first subtype the row counts as empty. The result is 0 without a search, even though
    // found() still passes two media types.
    none.dshow_subtypes[0] = {nullptr, 0};
    const int searches = store.journal.searches;
    EXPECT_EQ(0u, found(none));
    EXPECT_EQ(searches, store.journal.searches);
}

TEST_F(GraphTest, FailedGraphsAreNotTriedAgain)
{
    // Thirty filters that accept a type but cannot be connected: 21 attempts, then the end.
    for (uint32_t id = 100; id < 130; ++id)
        store.registered.push_back({id, MERIT_NORMAL + (130 - id), {subtypeA}, true});
    const CodecEntry entry = row(nullptr, nullptr);
    {
        TestState state(element, &entry);
        GstCaps* caps = gst_caps_from_string("audio/x-scripted");
        state.set_caps(caps);
        EXPECT_FALSE(state.ready);
        // Merits fall from 100 to 129, so the filters are tried in number order. Each failure
        // moves on to the next one until 120, the 21st, and the last nine are left untried.
        EXPECT_EQ(21u, store.journal.connected.size());
        EXPECT_EQ(100u, store.journal.connected.front());
        EXPECT_EQ(120u, store.journal.connected.back());
        // Two entries after 21 attempts show that the media types are made once per set_caps call
        // and reused for each attempt.
        EXPECT_EQ((std::vector<uint32_t>{0x41414141, 0x1234}), state.codes) << "format codes from the row or the subtype";
        gst_caps_unref(caps);
    }

    // One that runs after two that do not connect.
    store.registered = {{200, MERIT_NORMAL + 3, {subtypeA}, true}, {201, MERIT_NORMAL + 2, {subtypeA}, false, true},
                        {202, MERIT_NORMAL + 1}};
    // Assigning resets the journal in place, so references held by filters remain valid.
    store.journal = Journal();
    TestState state(element, &entry);
    GstCaps* caps = gst_caps_from_string("audio/x-scripted");
    state.set_caps(caps);
    EXPECT_TRUE(state.ready);
    // Filter 200 fails to connect, 201 connects but fails to run, and 202 works. A failure to run
    // also has to move the search on to the next filter.
    EXPECT_EQ((std::vector<uint32_t>{200, 201, 202}), store.journal.connected);
    const int searches = store.journal.searches;
    state.set_caps(caps);
    EXPECT_EQ(searches, store.journal.searches) << "equal caps leave the graph as it is";
    GstCaps* other = gst_caps_from_string("audio/x-scripted,rate=1");
    state.set_caps(other);
    EXPECT_GT(store.journal.searches, searches);
    gst_caps_unref(caps);
    gst_caps_unref(other);

    // A row whose subtypes give no media type gets no graph.
    store.journal = Journal();
    CodecEntry onlyB = entry;
    onlyB.dshow_subtypes[0] = {&subtypeB, 0};
    onlyB.dshow_subtypes[1] = {nullptr, 0};
    TestState refusing(element, &onlyB);
    refusing.refuseB = true;
    GstCaps* plain = gst_caps_from_string("audio/x-scripted");
    refusing.set_caps(plain);
    gst_caps_unref(plain);
    EXPECT_FALSE(refusing.ready);
    EXPECT_EQ(0, store.journal.searches);
}

TEST_F(GraphTest, DeliveryGrowsBuffersAndStartsSegments)
{
    store.registered = {{300}};
    const CodecEntry entry = row(nullptr, nullptr);
    TestState state(element, &entry);
    GstCaps* caps = gst_caps_from_string("audio/x-scripted");
    state.set_caps(caps);
    gst_caps_unref(caps);
    ASSERT_TRUE(state.ready);
    EXPECT_EQ(100u, state.source->GetPin(0)->bufferSize());
    EXPECT_TRUE(state.start_output());
    EXPECT_EQ(1, state.formatsApplied);

    const std::vector<uint8_t> data(1000, 7);
    EXPECT_EQ(S_OK, state.push_input(data.data(), 10, 20, 50, false));
    // Times of -1 mean unknown, so this sample arrives without timestamps. Its 1000 bytes exceed
    // the 100 of the buffer, which grows to 1000 * 3 / 2 = 1500; the 50 bytes before it fitted.
    EXPECT_EQ(S_OK, state.push_input(data.data(), -1, -1, 1000, false));
    EXPECT_EQ(1500u, state.source->GetPin(0)->bufferSize()) << "one and a half times the larger input";
    EXPECT_EQ((std::vector<std::size_t>{50, 1000}), store.journal.received);
    EXPECT_EQ((std::vector<bool>{true, false}), store.journal.timed);
    EXPECT_EQ(1, store.journal.segments);
    EXPECT_EQ(2, state.samples);
    state.flush();
    EXPECT_EQ(1, store.journal.flushes);
    state.push_input(data.data(), 30, 40, 10, true);
    EXPECT_EQ(2, store.journal.segments) << "a flush starts a new segment";

    // The accepted type again does not apply the format again.
    MediaTypePtr pcm(media_type_new(0));
    // Built field by field to equal the type the filter offered when it connected, so the sink
    // recognises it as the current one.
    pcm->majortype = MEDIATYPE_Audio;
    pcm->subtype = MEDIASUBTYPE_PCM;
    EXPECT_EQ(S_OK, state.sink->checkMediaType(pcm.get()));
    EXPECT_EQ(1, state.formatsApplied);
    // Changing one field is enough to make this a different type, so the format is applied a
    // second time.
    pcm->lSampleSize = 4;
    EXPECT_EQ(S_OK, state.sink->checkMediaType(pcm.get()));
    EXPECT_EQ(2, state.formatsApplied) << "a new type applies at once once output has started";
    pcm->subtype = subtypeA;
    EXPECT_EQ(S_FALSE, state.sink->checkMediaType(pcm.get()));
    EXPECT_EQ(S_FALSE, state.sink->checkMediaType(nullptr));

    MediaType* offered = nullptr;
    // The pin offers a single type, so index 1 is already past the end.
    EXPECT_EQ(VFW_S_NO_MORE_ITEMS, state.source->GetPin(0)->GetMediaType(1, &offered));
    EXPECT_EQ(S_OK, state.source->GetPin(0)->GetMediaType(0, &offered));
    EXPECT_EQ(S_OK, state.source->GetPin(0)->CheckMediaType(offered));
    // The pin accepts only its exact type, so changing the size from 100 to 1 is refused. That
    // also shows the offered type is a copy, which the caller has to free.
    offered->lSampleSize = 1;
    EXPECT_EQ(S_FALSE, state.source->GetPin(0)->CheckMediaType(offered));
    media_type_free(offered);
}

} // namespace
