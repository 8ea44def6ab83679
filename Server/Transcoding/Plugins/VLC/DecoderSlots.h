#pragma once

// The VLC decoder an element decodes with and the spare one its sink pad opened to answer an
// accept-caps query, so that the caps that follow find it ready. Every call is made under the
// element's object lock.

#include "Server/Transcoding/Plugins/VLC/Instance.h"

#include <gst/gst.h>

namespace VLC {

template <typename Decoder>
struct DecoderSlots
{
    Instance* instance;
    Decoder* spare;
    Decoder* current;

    Instance* getInstance()
    {
        if (!instance)
            instance = Instance::getInstance(nullptr);
        return instance;
    }

    void release()
    {
        delete current;
        current = nullptr;
        delete spare;
        spare = nullptr;
        if (instance)
        {
            Instance::scheduleRelease();
            instance = nullptr;
        }
    }

    // Whether a decoder opens for `caps`; a new one, made by `open(instance)`, is kept as the spare.
    template <typename Open>
    bool accepts(GstCaps* caps, Open open)
    {
        if (!getInstance())
            return false;
        if (spare && spare->acceptsCaps(caps))
            return spare->isInitialized();
        if (current && current->acceptsCaps(caps))
            return current->isInitialized();
        delete spare;
        spare = open(instance);
        return spare && spare->isInitialized();
    }

    // Makes a decoder for `caps` current: the one in use if it takes them, else the spare, else a new one.
    template <typename Open>
    bool select(GstCaps* caps, Open open)
    {
        if (!current || !current->acceptsCaps(caps))
        {
            delete current;
            current = nullptr;
            if (spare && spare->acceptsCaps(caps))
            {
                current = spare;
                spare = nullptr;
            }
            else if (getInstance())
            {
                current = open(instance);
            }
        }
        return current && current->isInitialized();
    }
};

} // namespace VLC
