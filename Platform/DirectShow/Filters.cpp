/*
 * Implements media-type records that own their format block, samples with optional times, an
 * allocator that makes a new sample for each request, and the choice of filter store. The
 * allocator needs a buffer count before commit() succeeds, and hands out samples only until
 * decommit().
 */
#include "Platform/DirectShow/Filters.h"

#include <glib.h>

#include <cstring>

namespace DirectShow {

MediaType* media_type_new(uint32_t format_size)
{
    auto* type = static_cast<MediaType*>(g_malloc0(sizeof(MediaType)));
    if (format_size)
    {
        type->pbFormat = static_cast<uint8_t*>(g_malloc0(format_size));
        type->cbFormat = format_size;
    }
    return type;
}

MediaType* media_type_copy(const MediaType* type)
{
    if (!type)
        return nullptr;
    MediaType* copy = media_type_new(0);
    *copy = *type;
    // The assignment above also copied the source's pbFormat pointer; without this reset, both
    // records could free the same block.
    copy->pbFormat = nullptr;
    copy->cbFormat = 0;
    if (type->pbFormat && type->cbFormat)
    {
        copy->pbFormat = static_cast<uint8_t*>(g_memdup2(type->pbFormat, type->cbFormat));
        copy->cbFormat = type->cbFormat;
    }
    return copy;
}

void media_type_free(MediaType* type)
{
    if (!type)
        return;
    g_free(type->pbFormat);
    g_free(type);
}

bool media_type_equal(const MediaType* a, const MediaType* b)
{
    if (!a || !b)
        return a == b;
    if (!(a->majortype == b->majortype) || !(a->subtype == b->subtype) || !(a->formattype == b->formattype) ||
        a->bFixedSizeSamples != b->bFixedSizeSamples || a->bTemporalCompression != b->bTemporalCompression ||
        a->lSampleSize != b->lSampleSize || a->cbFormat != b->cbFormat)
        return false;
    // Sizes are equal here, so one length serves both blocks; size 0 skips memcmp because the
    // pointers may be null.
    return a->cbFormat == 0 || std::memcmp(a->pbFormat, b->pbFormat, a->cbFormat) == 0;
}

HRESULT MediaSample::setActualDataLength(std::size_t value)
{
    // The full capacity is allowed: with 1000 bytes, 1000 succeeds, while 1001 fails and keeps the
    // old length.
    if (value > bytes.size())
        return E_FAIL;
    length = value;
    return S_OK;
}

HRESULT MediaSample::getTime(ReferenceTime* start, ReferenceTime* stop) const
{
    // At state 0 the outputs stay unwritten, so callers must check the result first.
    if (timeState == 0)
        return VFW_E_NOT_CONNECTED;
    *start = startTime;
    *stop = stopTime;
    return timeState == 2 ? S_OK : S_FALSE;
}

void MediaSample::setTime(ReferenceTime start, ReferenceTime stop)
{
    // For example, setTime(500, -1) stores 501 as the stop, and getTime then gives 500 and 501
    // with S_FALSE.
    startTime = start;
    // A stop time of -1 marks a sample with a start only.
    stopTime = stop == -1 ? start + 1 : stop;
    timeState = stop == -1 ? 1 : 2;
}

bool MediaSample::typeSpecificFlags(uint32_t* value) const
{
    if (!hasFlags)
        return false;
    *value = flags;
    return true;
}

void MediaSample::setTypeSpecificFlags(uint32_t value)
{
    flags = value;
    hasFlags = true;
}

HRESULT Allocator::setProperties(int wanted, std::size_t size)
{
    // At least one buffer, of at most 2^30 bytes; a refusal keeps the former values.
    if (wanted < 1 || size > (std::size_t(1) << 30))
        return E_FAIL;
    count = wanted;
    bufferSize = size;
    return S_OK;
}

void Allocator::properties(int* wanted, std::size_t* size) const
{
    *wanted = count;
    *size = bufferSize;
}

HRESULT Allocator::commit()
{
    if (count < 1)
        return VFW_E_NOT_COMMITTED;
    committed = true;
    return S_OK;
}

HRESULT Allocator::decommit()
{
    committed = false;
    return S_OK;
}

HRESULT Allocator::getBuffer(std::unique_ptr<MediaSample>* sample)
{
    if (!committed)
        return VFW_E_NOT_COMMITTED;
    *sample = std::make_unique<MediaSample>(bufferSize);
    return S_OK;
}

namespace {

FilterStore* testStore = nullptr;
bool testStoreSet = false;

} // namespace

FilterStore* installedAvcodecStore();

FilterStore* FilterStore::installed()
{
    // The flag decides, not the pointer, so a null test store is returned as null.
    if (testStoreSet)
        return testStore;
    return installedAvcodecStore();
}

void FilterStore::setInstalledForTesting(FilterStore* store)
{
    testStore = store;
    testStoreSet = true;
}

} // namespace DirectShow
